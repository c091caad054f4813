// The result, template and method operations that share their names with
// the line-laser mode. No weld detection runs on a structured-light head, so
// they answer with fixed values and keep nothing: a client written for both
// modes reads "no result" rather than an error.
#include "structured_light_3D_weld_impl.h"

namespace {

// Six points of six values each, all zero: the shape a line-laser client
// expects of a point list.
std::vector<std::vector<double>> sixByZeros() {
    return std::vector<std::vector<double>>(6, std::vector<double>(6, 0.0));
}

}  // namespace

std::vector<std::vector<double>> VisionStructLightImpl::getPointCloud() {
    return sixByZeros();
}

std::vector<std::vector<double>> VisionStructLightImpl::getCentralPointCloud() {
    return sixByZeros();
}

std::vector<std::vector<double>> VisionStructLightImpl::getWeldTarget() {
    return sixByZeros();
}

int VisionStructLightImpl::setWeldTemplate(int /*index*/) {
    return 0;
}

int VisionStructLightImpl::getWeldTemplate() {
    return 0;
}

int VisionStructLightImpl::getDetectIsOk() {
    return detect_ok_ ? 1 : 0;
}

std::vector<std::string> VisionStructLightImpl::getWeldDetectMethods() {
    return std::vector<std::string>(6);
}

int VisionStructLightImpl::setWeldDetectMethod(const std::string& /*method*/) {
    return 0;
}

std::string VisionStructLightImpl::getWeldDetectMethod() {
    return {};
}
