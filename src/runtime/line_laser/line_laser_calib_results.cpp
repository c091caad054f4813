// Read-outs of the three calibrations and the check of the calibrated laser
// plane against the two-sphere gauge.
#include <cmath>

#include "line_laser_weld_impl.h"

namespace {

// The gauge: two spheres of known radii at a known centre distance (mm).
constexpr double kSphere1Radius = 12.7016;
constexpr double kSphere2Radius = 12.70775;
constexpr double kSphereDistance = 40.028;

}  // namespace

int VisionLineLaserImpl::getCameraCalibrateStatus() {
    return camera_calibration_->status();
}

int VisionLineLaserImpl::getLineStructureCalibrateStatus() {
    return plane_calibration_->status();
}

int VisionLineLaserImpl::getHandeyeCalibrateStatus() {
    return hand_eye_calibration_->status();
}

// The line calibrator is changed by calibration runs on other request threads
// and used by the detection thread: its read-outs take the pipeline's lock.
std::vector<double> VisionLineLaserImpl::getCameraIntrinsics() {
    return pipeline_->withCalibrator([](LineStructureCameraCalibrator& c) { return c.getIntrinsics(); });
}

std::vector<double> VisionLineLaserImpl::getCameraDistortion() {
    return pipeline_->withCalibrator([](LineStructureCameraCalibrator& c) { return c.getDistortionCoeffs(); });
}

double VisionLineLaserImpl::getCameraCalibrateErrors() {
    return pipeline_->withCalibrator([](LineStructureCameraCalibrator& c) { return c.getReprojection(); });
}

std::vector<double> VisionLineLaserImpl::getLineStructureCalibrateResult() {
    return pipeline_->withCalibrator([](LineStructureCameraCalibrator& c) { return c.getLineStructurePlane(); });
}

double VisionLineLaserImpl::getLineStructureCalibrateErrors() {
    return pipeline_->withCalibrator([](LineStructureCameraCalibrator& c) { return c.getAnglePlaneError(); });
}

// The hand-eye calibrator is no part of the pipeline: its session guards it,
// so these per-request reads never wait for a detection pass.
std::vector<double> VisionLineLaserImpl::getHandEyeCalibrateResult() {
    return hand_eye_calibration_->pose();
}

double VisionLineLaserImpl::getHandEyeCalibrateErrors() {
    return hand_eye_calibration_->error();
}

double VisionLineLaserImpl::getLineStructureSystemErrors(double threshold) {
    tamo_vision::SphereCfg cfg;
    cfg.distance_threshold = threshold;
    cfg.sphere1_radius = kSphere1Radius;
    cfg.sphere2_radius = kSphere2Radius;
    cfg.sphere_distance = kSphereDistance;

    // One frame's centre line: the snapshot stays whole while the detection
    // thread publishes the next.
    const auto result = weld_result_.snapshot();
    double distance = 0.0;
    const int code = pipeline_->withCalibrator([&](LineStructureCameraCalibrator& c) {
        return c.calculateSphericalCenterDistance(result->pixel_center_points, cfg, distance);
    });
    if (code != 0) {
        return -1.0;
    }
    return std::fabs(distance - kSphereDistance);
}
