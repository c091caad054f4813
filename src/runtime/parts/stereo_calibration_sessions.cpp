#include "parts/stereo_calibration_sessions.h"

#include <cstdio>
#include <list>
#include <utility>

#include "core/core.h"
#include "global/calibration_file.h"
#include "global/global.h"
#include "parts/image_file.h"

namespace {

constexpr int kBoardRows = 8;
constexpr int kBoardCols = 11;
// Square sides (mm): the stereo board, and the smaller board the robot
// carries for hand-eye views.
constexpr int kStereoSpacing = 10;
constexpr int kHandEyeSpacing = 5;

tamo_vision::BoardDescribe board(int spacing) {
    return tamo_vision::BoardDescribe{tamo_vision::CheckerBlackWhite, kBoardRows, kBoardCols, spacing, spacing};
}

// Hand-eye view images live apart from data/, which holds the point clouds.
const char* const kStereoLeft = "/save_left";
const char* const kStereoRight = "/save_right";
const char* const kHandEyeLeft = "/save_handeye_left";
const char* const kHandEyeRight = "/save_handeye_right";

std::string imageName(int index) {
    return "/" + std::to_string(index) + ".bmp";
}

// Creates the directory when missing and empties it: existDir logs the
// creation or its refusal; emptying goes on either way and leaves a
// subdirectory that holds anything.
void prepareViewDirectory(const std::string& directory) {
    existDir(directory);
    std::list<std::string> files;
    listFiles(directory, files);
    removeFiles(files);
}

bool stopping(const StereoRig& rig) {
    return rig.stopping && rig.stopping();
}

std::string frameOf(bool came, uint64_t number) {
    return came ? std::to_string(number) : "none";
}

void logPair(int index, const StereoPair& pair) {
    LOG_INFO(kMainLogger, "Calibration view {}: left frame {}, right frame {}", index,
             frameOf(pair.outcome == StereoPair::Taken || pair.left_came, pair.left_number),
             frameOf(pair.outcome == StereoPair::Taken || pair.right_came, pair.right_number));
}

std::string percent(double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", 100.0 * share);
    return text;
}

std::string sizeOf(const tamo_vision::Bitmap& image) {
    return std::to_string(image.cols()) + " x " + std::to_string(image.rows());
}

// Why a view was not taken, in the words the log gives the user.
std::string refusalReason(const StereoPair& pair, const tamo_vision::BoardViewRefusal& why) {
    using R = tamo_vision::BoardViewRefusal;
    if (pair.outcome == StereoPair::NotInTime) {
        return "no image pair captured after the trigger within " + std::to_string(pair.waited_ms) + " ms (left " +
               frameOf(pair.left_came, pair.left_number) + ", right " + frameOf(pair.right_came, pair.right_number) +
               "); check both cameras";
    }
    switch (why.reason) {
    case R::EmptyImage:
        return "an image of the pair is empty";
    case R::SizesDiffer:
        return "the images differ in size: left " + sizeOf(pair.left) + ", right " + sizeOf(pair.right);
    case R::SizeChanged:
        return "the images (" + sizeOf(pair.left) + ") differ in size from the views taken since the start";
    case R::NotCalibrated:
        return "no stereo calibration to find the corners in 3-D with; calibrate the stereo pair first";
    case R::BoardNotFound:
        return std::string("the whole board is not in ") +
               (!why.found_left && !why.found_right ? "either image"
                : !why.found_left                  ? "the left image"
                                                    : "the right image");
    case R::OverExposed:
        return "the board is over-exposed: " + percent(why.clipped_left) + " (left) and " +
               percent(why.clipped_right) + " (right) of its pixels at full scale, at most " +
               percent(R::kMaxClippedShare) + "; light it less";
    case R::BoardReplaced:
        return "a new start replaced the board meanwhile";
    case R::None:
        break;
    }
    return "refused by the calibrator";
}

}  // namespace

// ---------------------------------------------------------------------------
// Stereo

StereoCalibrationSession::StereoCalibrationSession(std::shared_ptr<tamo_vision::StereoStripeCalibrator> calibrator,
                                                   std::string workspace)
    : calibrator_(std::move(calibrator)), workspace_(std::move(workspace)) {}

int StereoCalibrationSession::start() {
    std::lock_guard<std::mutex> lock(mtx_);
    prepareViewDirectory(workspace_ + kStereoLeft);
    prepareViewDirectory(workspace_ + kStereoRight);
    calibrator_->setBoard(board(kStereoSpacing));
    return 0;
}

int StereoCalibrationSession::trigger(int index, const StereoRig& rig) {
    std::lock_guard<std::mutex> lock(mtx_);
    const StereoPair pair = rig.freshPair();
    if (pair.outcome == StereoPair::Stopping) {
        LOG_ERROR(kMainLogger, "Stereo calibration view {} not taken: the runtime is stopping", index);
        return -1;
    }
    logPair(index, pair);
    // A pair that did not come is handed over empty: the calibrator's
    // answer for it is the trigger's.
    tamo_vision::BoardViewRefusal why;
    const int code = calibrator_->appendBoardImage(pair.left, pair.right, &why);
    // A stop during the search answers as one during the wait: the runtime
    // ends, and what the calibrator took with it.
    if (stopping(rig)) {
        LOG_ERROR(kMainLogger, "Stereo calibration view {} not taken: the runtime is stopping", index);
        return -1;
    }
    if (code != 0) {
        LOG_WARNING(kMainLogger, "Stereo calibration view {} not taken, code {}: {}", index, code,
                    refusalReason(pair, why));
    }
    saveImage(workspace_ + kStereoLeft + imageName(index), pair.left);
    saveImage(workspace_ + kStereoRight + imageName(index), pair.right);
    return code;
}

int StereoCalibrationSession::exec(int width, int height) {
    // The calibrator computes on a snapshot of its views without holding its
    // lock, and keeps the parameters it held before when it fails: the file
    // written after a failure holds the last good calibration (or nothing
    // when there never was one), never half a result.
    const int code = calibrator_->calibrateStereoCamera();
    if (code != 0) {
        LOG_ERROR(kMainLogger, "Calibration failed with error code: {}", code);
    }
    const auto& c = *calibrator_;
    // A result that was not saved is lost at the next start: a failure (the
    // writer logs why).
    const bool saved = writeStereoCameraInternalParam(
        workspace_ + "/config/stereo_camera_internl.json", width, height, c.getIntrinsicsLeft(),
        c.getDistortionCoeffsLeft(), c.getIntrinsicsRight(), c.getDistortionCoeffsRight(), c.getStereoRotation(),
        c.getStereoTranslation(), c.getDisparityToDepthMapping());
    return code == 0 && !saved ? -1 : code;
}

// ---------------------------------------------------------------------------
// Hand-eye

StereoHandEyeSession::StereoHandEyeSession(std::shared_ptr<tamo_vision::StereoStripeCalibrator> stereo,
                                           std::shared_ptr<tamo_vision::HandeyeCalibrator> calibrator,
                                           std::string workspace)
    : stereo_(std::move(stereo)), calibrator_(std::move(calibrator)), workspace_(std::move(workspace)) {}

int StereoHandEyeSession::start() {
    std::lock_guard<std::mutex> lock(mtx_);
    prepareViewDirectory(workspace_ + kHandEyeLeft);
    prepareViewDirectory(workspace_ + kHandEyeRight);
    hand_eye_tcp_point_.clear();
    hand_eye_robot_poses_.clear();
    hand_eye_concer_points_.clear();
    return 0;
}

int StereoHandEyeSession::trigger(int index, const std::vector<double>& pose, const StereoRig& rig) {
    if (index <= kLastTcpIndex) {
        if (pose.size() < 3) {
            LOG_ERROR(kMainLogger, "Hand-eye TCP point {} needs x, y and z, got {} values", index, pose.size());
            return -1;
        }
        std::lock_guard<std::mutex> lock(mtx_);
        hand_eye_tcp_point_.push_back({pose[0], pose[1], pose[2]});
        return 0;
    }
    if (index < kFirstView || index > kLastView) {
        return 0;
    }
    // Under the lock from the capture on: a start meanwhile would otherwise
    // receive a view found on the board before it.
    std::lock_guard<std::mutex> lock(mtx_);
    const StereoPair pair = rig.freshPair();
    if (pair.outcome == StereoPair::Stopping) {
        LOG_ERROR(kMainLogger, "Hand-eye view {} not taken: the runtime is stopping", index);
        return -1;
    }
    logPair(index, pair);
    // The board of this session, not the calibrator's: a stereo calibration
    // in progress keeps its own.
    std::vector<tamo_vision::Point3_<float>> points;
    tamo_vision::BoardViewRefusal why;
    int code = stereo_->solveRectifyCalibateConcerPoints(pair.left, pair.right, board(kHandEyeSpacing), points, &why);
    if (stopping(rig)) {
        LOG_ERROR(kMainLogger, "Hand-eye view {} not taken: the runtime is stopping", index);
        return -1;
    }
    saveImage(workspace_ + kHandEyeLeft + imageName(index), pair.left);
    saveImage(workspace_ + kHandEyeRight + imageName(index), pair.right);
    if (code == 0 && points.empty()) {
        code = tamo_vision::lvNoneDetected;
        why.reason = tamo_vision::BoardViewRefusal::BoardNotFound;
    }
    if (code != 0) {
        // Nothing of the view is kept: the client takes it again, and exec
        // counts only views with corners.
        LOG_WARNING(kMainLogger, "Hand-eye view {} not taken, code {}: {}", index, code, refusalReason(pair, why));
        return code;
    }
    std::vector<std::vector<double>> corners;
    corners.reserve(points.size());
    for (const auto& p : points) {
        corners.push_back({p.x, p.y, p.z});
    }
    hand_eye_concer_points_.push_back(std::move(corners));
    hand_eye_robot_poses_.push_back(pose);
    return 0;
}

int StereoHandEyeSession::exec() {
    std::vector<std::vector<double>> tcp_points;
    std::vector<std::vector<double>> robot_poses;
    std::vector<std::vector<std::vector<double>>> corner_sets;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        if (hand_eye_tcp_point_.size() != kTcpPoints || hand_eye_concer_points_.size() != kViews ||
            hand_eye_robot_poses_.size() != kViews) {
            LOG_ERROR(kMainLogger, "The quantity of data used for Handeye calibration is incorrect");
            return -1;
        }
        tcp_points = hand_eye_tcp_point_;
        robot_poses = hand_eye_robot_poses_;
        corner_sets = hand_eye_concer_points_;
    }
    const int code = calibrator_->CalibrateHandeyeFourTargetPoint(robot_poses, corner_sets, tcp_points);
    if (code != 0) {
        LOG_ERROR(kMainLogger, "Calibration failed with error code: {}", code);
        return code;
    }
    // Not saved, the result would be lost: a failure (the writer logs why).
    return writeHandEyeParam(workspace_ + "/config/stereo_handeye.json", calibrator_->getHandeye()) ? 0 : -1;
}

std::vector<std::vector<double>> StereoHandEyeSession::tcpPoints() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return hand_eye_tcp_point_;
}

std::vector<std::vector<double>> StereoHandEyeSession::robotPoses() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return hand_eye_robot_poses_;
}

std::vector<std::vector<std::vector<double>>> StereoHandEyeSession::cornerSets() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return hand_eye_concer_points_;
}
