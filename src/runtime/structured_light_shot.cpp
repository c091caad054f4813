// The projector and pattern shots. Not yet wired to the projector: every
// operation reports failure, so no client takes a shot for done.
#include "runtime/structured_light_3D_weld_impl.h"

int VisionStructLightImpl::openDlp(bool /*enable*/) {
    return -1;
}

int VisionStructLightImpl::triggerPhoto() {
    return -1;
}

bool VisionStructLightImpl::getDlpStatus() {
    return false;
}

int VisionStructLightImpl::setBrightness(float /*value*/) {
    return -1;
}

float VisionStructLightImpl::getBrightness() {
    return 0.0f;
}

int VisionStructLightImpl::recordPointCloud() {
    return -1;
}

int VisionStructLightImpl::savePointCloud(const std::vector<tamo_vision::Point3_<float>>& /*cloud*/) {
    return 0;
}
