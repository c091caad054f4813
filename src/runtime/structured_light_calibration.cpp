// Stereo and hand-eye calibration of the structured-light runtime, and the
// single-camera calibration and result operations, which this mode answers
// with constants. Results reach clients only as files in <work space>/config.
#include <list>
#include <utility>

#include "core/core.h"
#include "global/calibration_file.h"
#include "global/global.h"
#include "runtime/structured_light_3D_weld_impl.h"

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

// Hand-eye samples by index: TCP touches up to here, board views from
// kFirstView to kLastView; other indices record nothing.
constexpr int kLastTcpIndex = 3;
constexpr int kFirstView = 5;
constexpr int kLastView = 14;
constexpr size_t kTcpPoints = 4;
constexpr size_t kViews = 10;

// Hand-eye view images live apart from data/, which holds the point clouds.
const char* const kHandEyeLeft = "/save_handeye_left";
const char* const kHandEyeRight = "/save_handeye_right";

std::string imageName(int index) {
    return "/" + std::to_string(index) + ".bmp";
}

const std::vector<double> kSixZeros(6, 0.0);

}  // namespace

void VisionStructLightImpl::copyCurrentFrames(tamo_vision::Bitmap& left, tamo_vision::Bitmap& right) {
    {
        std::lock_guard<std::mutex> lock(mtx_l_);
        left = image_buffer_l_.current().clone();
    }
    {
        std::lock_guard<std::mutex> lock(mtx_r_);
        right = image_buffer_r_.current().clone();
    }
}

void VisionStructLightImpl::prepareViewDirectory(const std::string& directory) {
    // existDir logs the creation or its refusal; emptying goes on either way
    // and leaves a subdirectory that holds anything.
    existDir(directory);
    std::list<std::string> files;
    listFiles(directory, files);
    removeFiles(files);
}

// ---------------------------------------------------------------------------
// Stereo

int VisionStructLightImpl::startBinocularCalibrate() {
    // Free run, so the current frames keep coming; a switch takes its turn
    // like every other one (no shot is armed half way).
    beginModeSwitch();
    setCameraMode(Continuous);
    endModeSwitch();
    std::lock_guard<std::mutex> lock(calib_mtx_);
    prepareViewDirectory(getWorkspace() + "/save_left");
    prepareViewDirectory(getWorkspace() + "/save_right");
    alg_stereo_calibrator_->setBoard(board(kStereoSpacing));
    return 0;
}

int VisionStructLightImpl::triggerBinocularCalibrateSeq(int index) {
    tamo_vision::Bitmap left;
    tamo_vision::Bitmap right;
    copyCurrentFrames(left, right);
    std::lock_guard<std::mutex> lock(calib_mtx_);
    const int code = alg_stereo_calibrator_->appendBoardImage(left, right);
    left.write(getWorkspace() + "/save_left" + imageName(index));
    right.write(getWorkspace() + "/save_right" + imageName(index));
    return code;
}

int VisionStructLightImpl::execBinocularCalibrate() {
    int width = 0;
    int height = 0;
    {
        std::lock_guard<std::mutex> lock(mtx_l_);
        const tamo_vision::Bitmap now = image_buffer_l_.current();
        width = now.cols();
        height = now.rows();
    }
    // The calibrator computes on a snapshot of its views without holding its
    // lock, and keeps the parameters it held before when it fails: the file
    // written after a failure holds the last good calibration (or nothing
    // when there never was one), never half a result. No runtime lock is held
    // across the computation, so shots and camera settings go on meanwhile.
    const int code = alg_stereo_calibrator_->calibrateStereoCamera();
    if (code != 0) {
        LOG_ERROR(kMainLogger, "Calibration failed with error code: {}", code);
    }
    const auto& c = *alg_stereo_calibrator_;
    // A result that was not saved is lost at the next start: a failure (the
    // writer logs why).
    const bool saved = writeStereoCameraInternalParam(getWorkspace() + "/config/stereo_camera_internl.json", width, height,
                                   c.getIntrinsicsLeft(), c.getDistortionCoeffsLeft(), c.getIntrinsicsRight(),
                                   c.getDistortionCoeffsRight(), c.getStereoRotation(), c.getStereoTranslation(),
                                   c.getDisparityToDepthMapping());
    return code == 0 && !saved ? -1 : code;
}

// ---------------------------------------------------------------------------
// Hand-eye

int VisionStructLightImpl::startHandEyeCalibrate() {
    std::lock_guard<std::mutex> lock(calib_mtx_);
    prepareViewDirectory(getWorkspace() + kHandEyeLeft);
    prepareViewDirectory(getWorkspace() + kHandEyeRight);
    alg_stereo_calibrator_->setBoard(board(kHandEyeSpacing));
    hand_eye_tcp_point_.clear();
    hand_eye_robot_poses_.clear();
    hand_eye_concer_points_.clear();
    return 0;
}

int VisionStructLightImpl::triggerHandeyeCalibrateSeq(int index, const std::vector<double>& pose) {
    if (index <= kLastTcpIndex) {
        if (pose.size() < 3) {
            LOG_ERROR(kMainLogger, "Hand-eye TCP point {} needs x, y and z, got {} values", index, pose.size());
            return -1;
        }
        std::lock_guard<std::mutex> lock(calib_mtx_);
        hand_eye_tcp_point_.push_back({pose[0], pose[1], pose[2]});
        return 0;
    }
    if (index < kFirstView || index > kLastView) {
        return 0;
    }
    tamo_vision::Bitmap left;
    tamo_vision::Bitmap right;
    copyCurrentFrames(left, right);
    std::lock_guard<std::mutex> lock(calib_mtx_);
    // Under the lock: a start meanwhile would otherwise receive a view found
    // on the board before it.
    std::vector<tamo_vision::Point3_<float>> points;
    alg_stereo_calibrator_->solveRectifyCalibateConcerPoints(left, right, points);
    std::vector<std::vector<double>> corners;
    corners.reserve(points.size());
    for (const auto& p : points) {
        corners.push_back({p.x, p.y, p.z});
    }
    hand_eye_concer_points_.push_back(std::move(corners));
    hand_eye_robot_poses_.push_back(pose);
    left.write(getWorkspace() + kHandEyeLeft + imageName(index));
    right.write(getWorkspace() + kHandEyeRight + imageName(index));
    return 0;
}

int VisionStructLightImpl::execHandEyeCalibrate() {
    std::vector<std::vector<double>> tcp_points;
    std::vector<std::vector<double>> robot_poses;
    std::vector<std::vector<std::vector<double>>> corner_sets;
    {
        std::lock_guard<std::mutex> lock(calib_mtx_);
        if (hand_eye_tcp_point_.size() != kTcpPoints || hand_eye_concer_points_.size() != kViews ||
            hand_eye_robot_poses_.size() != kViews) {
            LOG_ERROR(kMainLogger, "The quantity of data used for Handeye calibration is incorrect");
            return -1;
        }
        tcp_points = hand_eye_tcp_point_;
        robot_poses = hand_eye_robot_poses_;
        corner_sets = hand_eye_concer_points_;
    }
    const int code = alg_handeye_calibrator_->CalibrateHandeyeFourTargetPoint(robot_poses, corner_sets, tcp_points);
    if (code != 0) {
        LOG_ERROR(kMainLogger, "Calibration failed with error code: {}", code);
        return code;
    }
    // Not saved, the result would be lost: a failure (the writer logs why).
    return writeHandEyeParam(getWorkspace() + "/config/stereo_handeye.json", alg_handeye_calibrator_->getHandeye())
               ? 0
               : -1;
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
