// The line-laser calibrations: camera intrinsics from chessboard views, the
// laser plane from board-and-stripe pairs, the hand-eye transform from a
// taught point and four robot poses. Results go to the work space's "config"
// files, which the runtime reads back at its next construction.
#include <chrono>
#include <filesystem>
#include <list>
#include <thread>

#include <spdlog/fmt/ranges.h>

#include "core/core.h"
#include "global/calibration_file.h"
#include "global/global.h"
#include "runtime/line_laser_weld_impl.h"

namespace {

constexpr const char* kLogger = "Brontal";
// Rows and columns of the chessboard, shared by the board description and the corner drawings so
// that the grid drawn on a saved image is the grid the calibrator was told to find.
constexpr int kBoardRows = 8;
constexpr int kBoardCols = 11;
// Interval between checks while waiting for a fresh frame or detection; against the 3000 ms
// time-out a wait makes at most about 600 checks.
constexpr int kPollMillis = 5;

tamo_vision::BoardDescribe calibrationBoard() {
    return tamo_vision::BoardDescribe{tamo_vision::CheckerBlackWhite, kBoardRows, kBoardCols, 5, 5};
}

// Removes the files listFiles reports for the directory, so the images of an earlier sequence
// cannot be mixed with the new one.
void clearDirectory(const std::string& directory) {
    std::list<std::string> files;
    listFiles(directory, files);
    removeFiles(files);
}

// Sleeps CalibrateSettleMicros, half a second, after a laser or exposure switch so that the camera
// settles before the fresh-frame wait starts.
void settle() {
    std::this_thread::sleep_for(std::chrono::microseconds(VisionLineLaserImpl::CalibrateSettleMicros));
}

}  // namespace

// ---------------------------------------------------------------------------
// Fresh frames

tamo_vision::Bitmap VisionLineLaserImpl::waitFreshFrame(double since) {
    // The queue can hold a hundred frames older than the switch; the newest
    // captured frame is taken, whether or not the detection thread has got
    // to it yet.
    const double deadline = monotonicSeconds() + FreshFrameTimeoutMillis / 1000.0;
    // Polls every kPollMillis. Each pass checks the newest queued frame first, then the current
    // frame, both under mtx_.
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            // The newest queued frame counts only while every queued frame has a stamp, so back()
            // of both lists belongs to the same frame, and only if that stamp is at or after
            // since.
            if (!image_buffer_.empty() && image_stamps_.size() == image_buffer_.size() &&
                image_stamps_.back() >= since) {
                // The clone gives the caller its own copy that stays valid after the lock is
                // released.
                return image_buffer_.back().clone();
            }
            // Falls back to the current frame when the detection thread has already taken the
            // fresh frame out of the queue.
            if (image_now_stamp_ >= since && !image_now_.empty()) {
                return image_now_.clone();
            }
        }
        if (monotonicSeconds() > deadline) {
            LOG_ERROR(kLogger, "No camera frame captured after the calibration switch within {} ms",
                      FreshFrameTimeoutMillis);
            // An empty bitmap is the signal that the triggers turn into NoFreshFrame.
            return tamo_vision::Bitmap();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
    }
}

// Returns true as soon as plane_target_stamp_ is at or after since; after 3 s it returns false,
// and unlike the frame wait it logs nothing.
bool VisionLineLaserImpl::waitFreshDetection(double since) {
    const double deadline = monotonicSeconds() + FreshFrameTimeoutMillis / 1000.0;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(plane_target_mtx_);
            if (plane_target_stamp_ >= since) {
                return true;
            }
        }
        if (monotonicSeconds() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
    }
}

// ---------------------------------------------------------------------------
// Camera calibration

int VisionLineLaserImpl::startCameraCalibrate() {
    // The lock is held through the clearing and the reset, so a trigger cannot add a view half-way
    // through.
    std::lock_guard<std::mutex> lock(camera_calib_mtx_);
    const std::string directory = getWorkspace() + "/data/camera";
    // A missing directory fails the start with -1; the laser-plane start creates its directory
    // instead.
    if (!existDir(directory)) {
        return -1;
    }
    clearDirectory(directory);
    // Views of an earlier sequence must not enter this one; the results of
    // the last calibration stay until a new one succeeds.
    alg_line_calibrator_->CameraCalibrator::reset();
    alg_line_calibrator_->setBoard(calibrationBoard());
    return 0;
}

int VisionLineLaserImpl::triggerCameraCalibrateSeq(int index) {
    std::lock_guard<std::mutex> lock(camera_calib_mtx_);
    // Taking since as the time of the call means only a frame captured after the trigger counts.
    // The session lock stays held across the wait of up to 3 s.
    const tamo_vision::Bitmap image = waitFreshFrame(monotonicSeconds());
    if (image.empty()) {
        return NoFreshFrame;
    }
    std::vector<tamo_vision::Point2_<float>> corners;
    std::vector<tamo_vision::Point3_<float>> object_points;
    // The images are written whatever code the append returns, and the caller gets that code.
    const int code = alg_line_calibrator_->appendBoardImage(image, corners, object_points);
    // Index 3 gives data/camera/3_src.bmp and 3_corner.bmp.
    const std::string prefix = getWorkspace() + "/data/camera/" + std::to_string(index);
    image.write(prefix + "_src.bmp");
    image.write(prefix + "_corner.bmp", corners, kBoardRows, kBoardCols);
    return code;
}

int VisionLineLaserImpl::execCameraCalibrate() {
    // The calibrator copies its views under its own lock and computes outside
    // it; a failure keeps the previous intrinsics, and the file keeps them too.
    // A result that was not saved is lost at the next start: a failure (the
    // writer logs why).
    const int code = alg_line_calibrator_->calibrateCamera();
    // A failed calibration skips the write and returns its own code. A success that the writer
    // cannot save returns -1. So code 2 gives 2, and code 0 with a failed write gives -1.
    const bool saved =
        code != 0 || writeCameraInternalParam(getWorkspace() + "/config/camera_internal.json",
                                              alg_line_calibrator_->getIntrinsics(),
                                              alg_line_calibrator_->getDistortionCoeffs(),
                                              alg_line_calibrator_->getReprojection());
    LOG_INFO(kLogger, "CameraCalibrate reprojection errors:{}", alg_line_calibrator_->getReprojection());
    return saved ? code : -1;
}

// ---------------------------------------------------------------------------
// Laser-plane calibration

int VisionLineLaserImpl::startLineStructureCalibrate() {
    std::lock_guard<std::mutex> lock(plane_calib_mtx_);
    alg_line_calibrator_->reset();
    const std::string directory = getWorkspace() + "/data/light_plane";
    std::error_code ec;
    // A directory that cannot be created is only logged; the start still returns 0.
    if (!std::filesystem::exists(directory, ec)) {
        if (std::filesystem::create_directories(directory, ec)) {
            LOG_INFO(kLogger, "Directory created: {}", directory);
        } else {
            LOG_ERROR(kLogger, "Failed to create directory: {}", directory);
        }
    }
    clearDirectory(directory);
    alg_line_calibrator_->setBoard(calibrationBoard());
    // Stripe centres for the laser-plane sequence are extracted with "ContourCenter", set on the
    // extractor the detection pipeline uses.
    alg_center_extractor_->setMethod("ContourCenter");
    return 0;
}

int VisionLineLaserImpl::triggerLineStructureCalibrateSeq(int index, double exposure1, double exposure2) {
    std::lock_guard<std::mutex> lock(plane_calib_mtx_);
    // Laser off at exposure1 for the board image, then laser on at exposure2 for the stripe image;
    // each view is taken after its own settle.
    openLaser(false);
    setExposure(static_cast<float>(exposure1));
    settle();
    // since is read after the settle, so frames captured while the camera was still settling are
    // rejected.
    const tamo_vision::Bitmap board = waitFreshFrame(monotonicSeconds());
    openLaser(true);
    setExposure(static_cast<float>(exposure2));
    settle();
    const tamo_vision::Bitmap light = waitFreshFrame(monotonicSeconds());
    // Ends as it always did: laser off, board exposure.
    openLaser(false);
    setExposure(static_cast<float>(exposure1));
    // A missing image ends the trigger before anything is appended to the calibrator or written.
    if (board.empty() || light.empty()) {
        return NoFreshFrame;
    }

    std::vector<tamo_vision::Point2_<double>> centres;
    // The stripe centres come from the lit image and are paired with the chessboard of the unlit
    // one.
    alg_center_extractor_->extract(light, centres);
    const int code = alg_line_calibrator_->appendLineStructureImage(board, centres);

    // The prefix has no separator, so index 2 gives 2board_src.bmp, 2light.bmp and so on.
    const std::string prefix = getWorkspace() + "/data/light_plane/" + std::to_string(index);
    board.write(prefix + "board_src.bmp");
    std::vector<tamo_vision::Point2_<float>> corners;
    // The caller's index is also the view index asked of the calibrator for corners and crossings.
    alg_line_calibrator_->getPixelCorner(index, corners);
    board.write(prefix + "board_corner.bmp", corners, kBoardRows, kBoardCols);
    light.write(prefix + "light.bmp");
    std::vector<tamo_vision::Point2_<double>> crossing;
    alg_line_calibrator_->getPixelIntersectingTarget(index, crossing);
    light.write(prefix + "light_cross.bmp", crossing);
    return code;
}

int VisionLineLaserImpl::execLineStructureCalibrate() {
    const int code = alg_line_calibrator_->calibrateLineStructure();
    // The plane is written only on success; a failed write turns code 0 into -1, and any other
    // code is returned unchanged.
    if (code == 0 &&
        !writeLightPlaneParam(getWorkspace() + "/config/light_plane.json", alg_line_calibrator_->getLineStructurePlane())) {
        return -1;
    }
    return code;
}

// ---------------------------------------------------------------------------
// Hand-eye calibration

int VisionLineLaserImpl::startHandEyeCalibrate() {
    std::lock_guard<std::mutex> lock(handeye_calib_mtx_);
    // Status 0 with all three collections empty starts a sequence; exec sets 1 or -1.
    hand_eye_status_ = 0;
    hand_eye_feature_point_.clear();
    hand_eye_robot_poses_.clear();
    hand_eye_laser_points_.clear();
    LOG_INFO(kLogger, "Clear hand eye calibrate origin data.");
    return 0;
}

int VisionLineLaserImpl::triggerHandeyeCalibrateSeq(int index, const std::vector<double>& pose) {
    // Index 1 carries the taught feature point: the first three values of pose are kept and any
    // further values are ignored.
    if (index == 1) {
        if (pose.size() < 3) {
            LOG_ERROR(kLogger, "Handeye Calibration index:{} feature point needs 3 values, got {}", index,
                      pose.size());
            return -1;
        }
        std::lock_guard<std::mutex> lock(handeye_calib_mtx_);
        hand_eye_feature_point_.assign(pose.begin(), pose.begin() + 3);
        LOG_INFO(kLogger, "Handeye Calibration index:{} feature point:{}", index, hand_eye_feature_point_);
        return 0;
    }
    // Indices other than 1 to 5 are accepted with 0 and store nothing.
    if (index < 2 || index > 5) {
        return 0;
    }

    // The target must come from a frame the sensor saw at this pose: with the
    // laser off the detection keeps an old result, so nothing is paired then.
    std::vector<double> laser_point;
    // The laser must be on, and a detection stamped after this call must arrive within 3 s. The
    // target is read under plane_target_mtx_ before the session lock is taken, so the session lock
    // is not held during the wait.
    if (getLaserStatus() && waitFreshDetection(monotonicSeconds())) {
        std::lock_guard<std::mutex> lock(plane_target_mtx_);
        if (!plane_target_.target_point.empty()) {
            const WeldSensorPoint& t = plane_target_.target_point.front();
            laser_point = {t.x, t.y, t.z};
        }
    }

    // The pose is stored even when no laser point was found. Its index then has a pose but no
    // point, and exec fails the count check until that index is triggered again, which replaces
    // both entries.
    std::lock_guard<std::mutex> lock(handeye_calib_mtx_);
    hand_eye_robot_poses_[index] = pose;
    if (laser_point.empty()) {
        LOG_ERROR(kLogger, "Handeye Calibration index:{}:empty", index);
        return -1;
    }
    hand_eye_laser_points_[index] = laser_point;
    LOG_INFO(kLogger, "Handeye Calibration index:{} robot pose:{}. Handeye Calibration laser point:{} ", index, pose,
             laser_point);
    return 0;
}

int VisionLineLaserImpl::execHandEyeCalibrate() {
    std::vector<double> feature_point;
    std::vector<std::vector<double>> robot_poses;
    std::vector<std::vector<double>> laser_points;
    {
        std::lock_guard<std::mutex> lock(handeye_calib_mtx_);
        // Laser points are stored only together with a pose at the same index, and only indices 2
        // to 5 are stored. Four of each therefore means both collections hold the same four
        // indices.
        if (hand_eye_feature_point_.size() != 3 || hand_eye_robot_poses_.size() != 4 ||
            hand_eye_laser_points_.size() != 4) {
            hand_eye_status_ = -1;
            LOG_ERROR(kLogger,
                      "The quantity of data used for Handeye calibration is incorrect. feature point size: {}. robot "
                      "poses size:{}.laser point size:{}",
                      hand_eye_feature_point_.size(), hand_eye_robot_poses_.size(), hand_eye_laser_points_.size());
            for (const auto& [index, p] : hand_eye_robot_poses_) {
                LOG_ERROR(kLogger, "Compute index {} hand_eye_robot_poses: {}", index, p);
            }
            for (const auto& [index, p] : hand_eye_laser_points_) {
                LOG_ERROR(kLogger, "Compute index {} hand_eye_laser_points: {}", index, p);
            }
            for (double v : hand_eye_feature_point_) {
                LOG_ERROR(kLogger, "hand_eye_feature_point_: {}", v);
            }
            return -1;
        }
        feature_point = hand_eye_feature_point_;
        LOG_INFO(kLogger, "Compute hand_eye_feature_point: {}", feature_point);
        for (const auto& [index, p] : hand_eye_robot_poses_) {
            LOG_INFO(kLogger, "Compute index {} hand_eye_robot_poses: {}", index, p);
            robot_poses.push_back(p);
        }
        for (const auto& [index, p] : hand_eye_laser_points_) {
            LOG_INFO(kLogger, "Compute index {} hand_eye_laser_points: {}", index, p);
            laser_points.push_back(p);
        }
    }

    // The computation runs outside the session lock on the copies. On failure hand_eye_status_
    // keeps its value from before.
    const int code = alg_handeye_calibrator_->calibrateHandeyeTargetPoint(feature_point, robot_poses, laser_points);
    if (code != 0) {
        LOG_ERROR(kLogger, "Calibration failed with error code: {}", code);
        return code;
    }
    const std::vector<double> result = alg_handeye_calibrator_->getHandeye();
    if (!writeHandEyeParam(getWorkspace() + "/config/handeye.json", result)) {
        hand_eye_status_ = -1;
        return -1;
    }
    hand_eye_status_ = 1;
    LOG_INFO(kLogger, "Exec hand eye calibrate finish. Result:");
    for (size_t k = 0; k < 4 && result.size() == 16; ++k) {
        LOG_INFO(kLogger, "{} {} {} {}", result[k], result[k + 4], result[k + 8], result[k + 12]);
    }
    LOG_INFO(kLogger, "Hand eye calibrate errors:{} mm ", alg_handeye_calibrator_->getError());
    return code;
}
