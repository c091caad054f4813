// Detection methods of the centre extractor and the weld detector, chosen by
// name or (for the detector) by position in its list of names, and the
// calibrated laser plane as rows of points. The pipeline guards them.
#include "core/core.h"
#include "line_laser_weld_impl.h"

namespace {

constexpr int kCloudPlaneWidth = 467;
constexpr int kCloudPlaneHeight = 1210;

std::vector<std::string> asList(const std::set<std::string>& names) {
    return {names.begin(), names.end()};
}

}  // namespace

std::vector<std::string> VisionLineLaserImpl::getCentralExtractionMethods() {
    return asList(pipeline_->centreMethods());
}

int VisionLineLaserImpl::setCentralExtractionMethod(const std::string& method) {
    return pipeline_->setCentreMethod(method);
}

std::string VisionLineLaserImpl::getCentralExtractionMethod() {
    return pipeline_->centreMethod();
}

std::vector<std::string> VisionLineLaserImpl::getWeldDetectMethods() {
    return asList(pipeline_->detectMethods());
}

int VisionLineLaserImpl::setWeldDetectMethod(const std::string& method) {
    return pipeline_->setDetectMethod(method);
}

std::string VisionLineLaserImpl::getWeldDetectMethod() {
    return pipeline_->detectMethod();
}

int VisionLineLaserImpl::setWeldTemplate(int index) {
    return pipeline_->setTemplate(index);
}

int VisionLineLaserImpl::getWeldTemplate() {
    return pipeline_->templateIndex();
}

std::vector<std::vector<double>> VisionLineLaserImpl::getCloudPlane() {
    return pipeline_->withCalibrator([](LineStructureCameraCalibrator& calibrator) {
        return calibrator.getCloudPlane(kCloudPlaneWidth, kCloudPlaneHeight);
    });
}
