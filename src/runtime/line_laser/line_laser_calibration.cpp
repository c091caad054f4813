// The line-laser calibrations: camera intrinsics from chessboard views, the
// laser plane from board-and-stripe pairs, the hand-eye transform from a
// taught point and four robot poses. Each runs as a session of its own
// (parts/calibration_sessions.h); the runtime lends them its camera, laser
// and detection.
#include <chrono>
#include <mutex>

#include <spdlog/fmt/ranges.h>

#include "core/core.h"
#include "line_laser_weld_impl.h"

// Asks the image buffer for a frame relative to the moment of this call, waiting at most
// FreshFrameTimeoutMillis. An empty bitmap is logged here and still returned as is.
tamo_vision::Bitmap VisionLineLaserImpl::waitFreshFrame() {
    const tamo_vision::Bitmap frame =
        image_buffer_.waitFresh(monotonicSeconds(), std::chrono::milliseconds(FreshFrameTimeoutMillis));
    if (frame.empty()) {
        LOG_ERROR(kMainLogger, "No camera frame captured after the calibration switch within {} ms",
                  FreshFrameTimeoutMillis);
    }
    return frame;
}

// A rig is built anew for each trigger. It bundles the runtime hooks the sessions use: lighting
// and exposure, fresh frame, fresh target and the settle time.
CalibrationRig VisionLineLaserImpl::calibrationRig() {
    CalibrationRig rig;
    // openLaser goes through the laser switch, so frames that arrived before the switch-on are not
    // taken as lit by the detection thread.
    rig.light = [this](bool laser_on, double exposure) {
        openLaser(laser_on);
        setExposure(static_cast<float>(exposure));
    };
    rig.freshFrame = [this] { return waitFreshFrame(); };
    rig.freshTarget = [this]() -> std::vector<double> {
        // With the laser off the detection keeps an old result: nothing is
        // paired then.
        if (!getLaserStatus()) {
            return {};
        }
        // Waits on the published weld results, not on raw frames, so the target comes from a
        // detection pass finished after this call started.
        const auto result =
            weld_result_.waitFresh(monotonicSeconds(), std::chrono::milliseconds(FreshFrameTimeoutMillis));
        // A null result, or one with no target point, gives the same empty answer as a dark laser.
        if (result == nullptr || result->plane_target.target_point.empty()) {
            return {};
        }
        // Only the first target point's position is paired; its rotation is dropped.
        const WeldSensorPoint& t = result->plane_target.target_point.front();
        return {t.x, t.y, t.z};
    };
    rig.settle = std::chrono::microseconds(CalibrateSettleMicros);
    return rig;
}

int VisionLineLaserImpl::startCameraCalibrate() {
    return camera_calibration_->start();
}

int VisionLineLaserImpl::triggerCameraCalibrateSeq(int index) {
    return camera_calibration_->trigger(index, calibrationRig());
}

int VisionLineLaserImpl::execCameraCalibrate() {
    return camera_calibration_->exec();
}

int VisionLineLaserImpl::startLineStructureCalibrate() {
    return plane_calibration_->start();
}

int VisionLineLaserImpl::triggerLineStructureCalibrateSeq(int index, double exposure1, double exposure2) {
    return plane_calibration_->trigger(index, exposure1, exposure2, calibrationRig());
}

int VisionLineLaserImpl::execLineStructureCalibrate() {
    // Only a successful run goes on to log the new plane, read back from the pipeline's calibrator
    // under its lock.
    const int code = plane_calibration_->exec();
    if (code != 0) {
        LOG_ERROR(kMainLogger, "Laser-plane calibration failed, code {}: the previous plane stays in use", code);
        return code;
    }
    pipeline_->withCalibrator([](LineStructureCameraCalibrator& c) {
        LOG_INFO(kMainLogger, "Laser-plane calibration: plane {} (a x + b y + c z + d = 0), fit error {} mm, saved to "
                 "config/light_plane.json", c.getLineStructurePlane(), c.getAnglePlaneError());
    });
    return 0;
}

int VisionLineLaserImpl::startHandEyeCalibrate() {
    return hand_eye_calibration_->start();
}

int VisionLineLaserImpl::triggerHandeyeCalibrateSeq(int index, const std::vector<double>& pose) {
    return hand_eye_calibration_->trigger(index, pose, calibrationRig());
}

int VisionLineLaserImpl::execHandEyeCalibrate() {
    return hand_eye_calibration_->exec();
}
