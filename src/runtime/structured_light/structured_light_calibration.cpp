// Stereo and hand-eye calibration of the structured-light runtime, as
// sessions of their own (parts/stereo_calibration_sessions.h) over the pairs
// the runtime captures for them, and the single-camera calibration and
// result operations, which this mode answers with constants. Results reach
// clients only as files in <work space>/config.
#include <algorithm>
#include <chrono>
#include <utility>

#include "camera_hub/camera_hub.h"
#include "core/core.h"
#include "structured_light_3D_weld_impl.h"

namespace {

const std::vector<double> kSixZeros(6, 0.0);

}  // namespace

// ---------------------------------------------------------------------------
// The head as the calibrations see it

StereoPair VisionStructLightImpl::freshPair() {
    StereoPair pair;
    // The frames queued for the detection thread, and its current ones, may
    // be several frames behind the cameras: a board moved just before the
    // call would be seen where it was. Grabbing restarts instead, in turn
    // with shots, and only frames captured after the restart count. The
    // turn is held until the pair is taken: a shot asked for meanwhile would
    // switch the cameras to hardware trigger, and no free-run frame would
    // come. It waits its turn, as behind another shot; the wait is bounded.
    if (!shot_.beginSwitch()) {
        pair.outcome = StereoPair::Stopping;
        return pair;
    }
    struct TurnGuard {
        PatternShot& shot;
        ~TurnGuard() { shot.endSwitch(); }
    } turn{shot_};
    auto& hub = CameraHub::Instance();
    hub.allStopGrab();
    // Stopping waits for the callback in flight: every frame queued before
    // this moment was captured before the call.
    const double since = FrameQueue::now();
    hub.allStartGrab();

    // A few frame periods of the slower setting: the rate asked for, or the
    // exposure when that is longer.
    double period_s = 0.0;
    for (const char* side : {"left", "right"}) {
        const double rate = getFrameRate(side);
        period_s = std::max({period_s, rate > 0.0 ? 1.0 / rate : 0.0, getExposure(side) / 1e6});
    }
    if (period_s <= 0.0) {
        period_s = 0.1;  // no camera to ask: what a free-running camera gives at least
    }
    const auto wait = std::chrono::milliseconds(static_cast<int64_t>(FreshPairPeriods * period_s * 1000.0));
    const auto until = std::chrono::steady_clock::now() + wait;
    FrameQueue::Numbered left = image_buffer_l_.waitFreshNumbered(since, wait);
    FrameQueue::Numbered right = image_buffer_r_.waitFreshNumbered(
        since, std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
    if (image_buffer_l_.waitsEnded()) {
        pair.outcome = StereoPair::Stopping;
        return pair;
    }
    pair.left_came = !left.image.empty();
    pair.right_came = !right.image.empty();
    pair.left_number = left.number;
    pair.right_number = right.number;
    if (!pair.left_came || !pair.right_came) {
        pair.outcome = StereoPair::NotInTime;
        pair.waited_ms = wait.count();
        return pair;
    }
    pair.outcome = StereoPair::Taken;
    pair.left = std::move(left.image);
    pair.right = std::move(right.image);
    return pair;
}

StereoRig VisionStructLightImpl::calibrationRig() {
    StereoRig rig;
    rig.freshPair = [this] { return freshPair(); };
    rig.stopping = [this] { return image_buffer_l_.waitsEnded(); };
    return rig;
}

// ---------------------------------------------------------------------------
// Stereo

int VisionStructLightImpl::startBinocularCalibrate() {
    // Free run, so the views keep coming.
    switchToContinuous();
    return stereo_calibration_->start();
}

int VisionStructLightImpl::triggerBinocularCalibrateSeq(int index) {
    return stereo_calibration_->trigger(index, calibrationRig());
}

int VisionStructLightImpl::execBinocularCalibrate() {
    const tamo_vision::Bitmap now = image_buffer_l_.current();
    return stereo_calibration_->exec(now.cols(), now.rows());
}

// ---------------------------------------------------------------------------
// Hand-eye

int VisionStructLightImpl::startHandEyeCalibrate() {
    return hand_eye_calibration_->start();
}

int VisionStructLightImpl::triggerHandeyeCalibrateSeq(int index, const std::vector<double>& pose) {
    return hand_eye_calibration_->trigger(index, pose, calibrationRig());
}

int VisionStructLightImpl::execHandEyeCalibrate() {
    return hand_eye_calibration_->exec();
}

// ---------------------------------------------------------------------------
// Constant answers: this mode has no single-camera calibration, and the
// stereo and hand-eye results reach clients as files only.

int VisionStructLightImpl::startCameraCalibrate() {
    return 0;
}

int VisionStructLightImpl::triggerCameraCalibrateSeq(int /*index*/) {
    return 0;
}

int VisionStructLightImpl::execCameraCalibrate() {
    return 0;
}

int VisionStructLightImpl::getCameraCalibrateStatus() {
    return 0;
}

int VisionStructLightImpl::getBinocularCalibrateStatus() {
    return 0;
}

int VisionStructLightImpl::getHandeyeCalibrateStatus() {
    return 0;
}

std::vector<double> VisionStructLightImpl::getCameraIntrinsics() {
    return kSixZeros;
}

std::vector<double> VisionStructLightImpl::getCameraDistortion() {
    return kSixZeros;
}

std::vector<double> VisionStructLightImpl::getBinocularCalibrateResult() {
    return kSixZeros;
}

std::vector<double> VisionStructLightImpl::getHandEyeCalibrateResult() {
    return kSixZeros;
}

double VisionStructLightImpl::getCameraCalibrateErrors() {
    return 0.0;
}

double VisionStructLightImpl::getBinocularCalibrateErrors() {
    return 0.0;
}

double VisionStructLightImpl::getHandEyeCalibrateErrors() {
    return 0.0;
}
