// Detection methods of the centre extractor and the weld detector, chosen by
// name or (for the detector) by position in its list of names, and the
// calibrated laser plane as rows of points.
#include <algorithm>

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
    return asList(alg_center_extractor_->getSupportNames());
}

int VisionLineLaserImpl::setCentralExtractionMethod(const std::string& method) {
    const auto names = alg_center_extractor_->getSupportNames();
    if (names.count(method) == 0) {
        LOG_ERROR(kMainLogger, "Central extraction method {} not support", method);
        return -1;
    }
    LOG_INFO(kMainLogger, "Set central extraction method:  {}", method);
    // Not while the detection thread runs the extractor on a frame.
    std::lock_guard<std::mutex> lock(alg_mtx_);
    alg_center_extractor_->setMethod(method);
    return 0;
}

std::string VisionLineLaserImpl::getCentralExtractionMethod() {
    std::lock_guard<std::mutex> lock(alg_mtx_);
    return alg_center_extractor_->getMethod();
}

std::vector<std::string> VisionLineLaserImpl::getWeldDetectMethods() {
    return asList(alg_weld_detector_->getSupportNames());
}

int VisionLineLaserImpl::setWeldDetectMethod(const std::string& method) {
    const auto names = alg_weld_detector_->getSupportNames();
    if (names.count(method) == 0) {
        LOG_ERROR(kMainLogger, "Weld detect method {} not support", method);
        return -1;
    }
    LOG_INFO(kMainLogger, "Set weld detect method:  {}", method);
    std::lock_guard<std::mutex> lock(alg_mtx_);
    alg_weld_detector_->setMethod(method);
    return 0;
}

std::string VisionLineLaserImpl::getWeldDetectMethod() {
    std::lock_guard<std::mutex> lock(alg_mtx_);
    return alg_weld_detector_->getMethod();
}

int VisionLineLaserImpl::setWeldTemplate(int index) {
    const auto names = getWeldDetectMethods();
    if (index < 0 || static_cast<size_t>(index) >= names.size()) {
        LOG_ERROR(kMainLogger, "所设焊缝号不在可用范围");
        return -1;
    }
    std::lock_guard<std::mutex> lock(alg_mtx_);
    alg_weld_detector_->setMethod(names[static_cast<size_t>(index)]);
    return 0;
}

int VisionLineLaserImpl::getWeldTemplate() {
    const std::string active = getWeldDetectMethod();
    const auto names = getWeldDetectMethods();
    const auto at = std::find(names.begin(), names.end(), active);
    return at == names.end() ? 0 : static_cast<int>(at - names.begin());
}

std::vector<std::vector<double>> VisionLineLaserImpl::getCloudPlane() {
    std::lock_guard<std::mutex> lock(alg_mtx_);
    return alg_line_calibrator_->getCloudPlane(kCloudPlaneWidth, kCloudPlaneHeight);
}
