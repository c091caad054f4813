// Job parameter sets. Not yet built: every operation reports failure and
// nothing is kept.
#include "runtime/structured_light_3D_weld_impl.h"

int VisionStructLightImpl::addJobParameter(int /*id*/, const JobStructLightParam& /*param*/) {
    return -1;
}

int VisionStructLightImpl::activeJobParameter(int /*id*/) {
    return -1;
}

int VisionStructLightImpl::removeJobParameter(int /*id*/) {
    return -1;
}

std::map<int, JobStructLightParam> VisionStructLightImpl::getJobParameters() {
    return {};
}

JobStructLightParamRange VisionStructLightImpl::getJobParametersRange() {
    return {};
}
