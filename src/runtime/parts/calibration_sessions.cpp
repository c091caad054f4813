/*
 * Runs three calibration sequences (camera intrinsics, laser plane and hand-eye), each as a
 * session driven in the order start, then one trigger per view or pose, then exec. start clears
 * the collected data, and for the image sessions it also resets the calibrator and empties the
 * image folder. Most triggers grab fresh frames or a fresh target through the rig, feed them to
 * the calibrator and save the images they used. exec runs the calibration and writes the result to
 * a JSON file under the workspace's config folder. Each session's mutex keeps start and trigger
 * from changing the collected data at the same time.
 */
#include "parts/calibration_sessions.h"

#include <list>
#include <thread>
#include <utility>

#include <spdlog/fmt/ranges.h>

#include "core/core.h"
#include "global/calibration_file.h"
#include "global/global.h"
#include "parts/image_file.h"

namespace {

// The board of every calibration: 8 x 11 inner corners, 5 mm squares.
constexpr int kBoardRows = 8;
constexpr int kBoardCols = 11;

tamo_vision::BoardDescribe calibrationBoard() {
    return tamo_vision::BoardDescribe{tamo_vision::CheckerBlackWhite, kBoardRows, kBoardCols, 5, 5};
}

void clearDirectory(const std::string& directory) {
    std::list<std::string> files;
    listFiles(directory, files);
    removeFiles(files);
}

}  // namespace

// ---------------------------------------------------------------------------
// Camera

CameraCalibrationSession::CameraCalibrationSession(std::shared_ptr<LineStructureCameraCalibrator> calibrator,
                                                   std::string workspace)
    : calibrator_(std::move(calibrator)), workspace_(std::move(workspace)) {}

int CameraCalibrationSession::start() {
    std::lock_guard<std::mutex> lock(mtx_);
    const std::string directory = workspace_ + "/data/camera";
    // Unlike the plane session, a missing folder aborts the start with -1 before anything is
    // reset.
    if (!existDir(directory)) {
        return -1;
    }
    clearDirectory(directory);
    // Views of an earlier sequence must not enter this one; the results of
    // the last calibration (and the laser plane) stay until a new one
    // succeeds.
    calibrator_->CameraCalibrator::reset();
    calibrator_->setBoard(calibrationBoard());
    return 0;
}

int CameraCalibrationSession::trigger(int index, const CalibrationRig& rig) {
    std::lock_guard<std::mutex> lock(mtx_);
    const tamo_vision::Bitmap image = rig.freshFrame();
    if (image.empty()) {
        // No frame arrived after the trigger: the calibrator is left untouched and nothing is
        // saved.
        return kNoFreshFrame;
    }
    std::vector<tamo_vision::Point2_<float>> corners;
    std::vector<tamo_vision::Point3_<float>> object_points;
    const int code = calibrator_->appendBoardImage(image, corners, object_points);
    // The source image and the drawn corners are saved whatever code the calibrator returned, so a
    // view it rejected can still be inspected; a repeated index overwrites the earlier pair of
    // files.
    const std::string prefix = workspace_ + "/data/camera/" + std::to_string(index);
    saveImage(prefix + "_src.bmp", image);
    saveImage(prefix + "_corner.bmp", image, corners, kBoardRows, kBoardCols);
    return code;
}

int CameraCalibrationSession::exec() {
    // A result that was not saved is lost at the next start: a failure (the
    // writer logs why).
    const int code = calibrator_->calibrateCamera();
    // Traced: calibration code 3 gives saved true, and exec returns 3 without writing; code 0 with
    // a writer that returns false gives -1; code 0 that is written gives 0.
    const bool saved = code != 0 || writeCameraInternalParam(workspace_ + "/config/camera_internal.json",
                                                             calibrator_->getIntrinsics(),
                                                             calibrator_->getDistortionCoeffs(),
                                                             calibrator_->getReprojection());
    LOG_INFO(kMainLogger, "CameraCalibrate reprojection errors:{}", calibrator_->getReprojection());
    return saved ? code : -1;
}

// ---------------------------------------------------------------------------
// Laser plane

PlaneCalibrationSession::PlaneCalibrationSession(std::shared_ptr<LineStructureCameraCalibrator> calibrator,
                                                 std::shared_ptr<CenterExtractor> extractor, std::string workspace)
    : calibrator_(std::move(calibrator)), extractor_(std::move(extractor)), workspace_(std::move(workspace)) {}

int PlaneCalibrationSession::start() {
    std::lock_guard<std::mutex> lock(mtx_);
    calibrator_->reset();
    // A folder that cannot be made is logged; the triggers' files then fail
    // on their own and the pairs are still collected.
    const std::string directory = workspace_ + "/data/light_plane";
    existDir(directory);
    clearDirectory(directory);
    calibrator_->setBoard(calibrationBoard());
    // The laser line of each light image is reduced to centre points by the ContourCenter method
    // before it is paired with its board view.
    extractor_->setMethod("ContourCenter");
    return 0;
}

int PlaneCalibrationSession::trigger(int index, double board_exposure, double laser_exposure,
                                     const CalibrationRig& rig) {
    std::lock_guard<std::mutex> lock(mtx_);
    // Order matters. The board is shot with the laser off at its own exposure, then the line with
    // the laser on, each after the rig's settle time so the frame reflects the new light and
    // exposure.
    rig.light(false, board_exposure);
    std::this_thread::sleep_for(rig.settle);
    const tamo_vision::Bitmap board = rig.freshFrame();
    rig.light(true, laser_exposure);
    std::this_thread::sleep_for(rig.settle);
    const tamo_vision::Bitmap light = rig.freshFrame();
    // Between triggers the board is in view with the laser off: the client
    // moves the board next, and the next trigger starts from there.
    rig.light(false, board_exposure);
    // Checked only after the laser is switched back off, so an empty frame never leaves the laser
    // on.
    if (board.empty() || light.empty()) {
        return kNoFreshFrame;
    }

    std::vector<tamo_vision::Point2_<double>> centres;
    extractor_->extract(light, centres);
    const int code = calibrator_->appendLineStructureImage(board, centres);

    const std::string prefix = workspace_ + "/data/light_plane/" + std::to_string(index);
    saveImage(prefix + "board_src.bmp", board);
    std::vector<tamo_vision::Point2_<float>> corners;
    // The corner and crossing pictures are drawn from what the calibrator holds for index after
    // this append, and they are saved even when the append failed.
    calibrator_->getPixelCorner(index, corners);
    saveImage(prefix + "board_corner.bmp", board, corners, kBoardRows, kBoardCols);
    saveImage(prefix + "light.bmp", light);
    std::vector<tamo_vision::Point2_<double>> crossing;
    calibrator_->getPixelIntersectingTarget(index, crossing);
    saveImage(prefix + "light_cross.bmp", light, crossing);
    return code;
}

int PlaneCalibrationSession::exec() {
    const int code = calibrator_->calibrateLineStructure();
    // The plane is written only after a successful fit; a failed fit returns its own code and a
    // failed write returns -1.
    if (code == 0 && !writeLightPlaneParam(workspace_ + "/config/light_plane.json", calibrator_->getLineStructurePlane())) {
        return -1;
    }
    return code;
}

// ---------------------------------------------------------------------------
// Hand-eye

HandEyeSession::HandEyeSession(std::shared_ptr<tamo_vision::HandeyeCalibrator> calibrator, std::string workspace)
    : calibrator_(std::move(calibrator)), workspace_(std::move(workspace)) {}

int HandEyeSession::start() {
    std::lock_guard<std::mutex> lock(mtx_);
    // Status 0 means not yet calibrated; exec sets -1 on missing data or a failed write and 1
    // after a saved result. The calibrator itself is not reset here.
    hand_eye_status_ = 0;
    hand_eye_feature_point_.clear();
    hand_eye_robot_poses_.clear();
    hand_eye_laser_points_.clear();
    LOG_INFO(kMainLogger, "Clear hand eye calibrate origin data.");
    return 0;
}

int HandEyeSession::trigger(int index, const std::vector<double>& pose, const CalibrationRig& rig) {
    // Index 1 carries the feature point in its first three values, with any extra values dropped;
    // indices 2 to 5 carry the four robot poses; any other index is accepted and ignored.
    if (index == 1) {
        if (pose.size() < 3) {
            LOG_ERROR(kMainLogger, "Handeye Calibration index:{} feature point needs 3 values, got {}", index,
                      pose.size());
            return -1;
        }
        std::lock_guard<std::mutex> lock(mtx_);
        hand_eye_feature_point_.assign(pose.begin(), pose.begin() + 3);
        LOG_INFO(kMainLogger, "Handeye Calibration index:{} feature point:{}", index, hand_eye_feature_point_);
        return 0;
    }
    if (index < 2 || index > 5) {
        return 0;
    }

    // Waited for outside the lock: the target must come from a frame the
    // sensor saw at this pose.
    const std::vector<double> laser_point = rig.freshTarget();

    std::lock_guard<std::mutex> lock(mtx_);
    // The pose is stored before the target is checked, so a pose without a target leaves four
    // poses but fewer points, and exec then refuses until that index is triggered again.
    hand_eye_robot_poses_[index] = pose;
    if (laser_point.empty()) {
        LOG_ERROR(kMainLogger, "Handeye Calibration index:{}:empty", index);
        return -1;
    }
    hand_eye_laser_points_[index] = laser_point;
    LOG_INFO(kMainLogger, "Handeye Calibration index:{} robot pose:{}. Handeye Calibration laser point:{} ", index,
             pose, laser_point);
    return 0;
}

int HandEyeSession::exec() {
    std::vector<double> feature_point;
    std::vector<std::vector<double>> robot_poses;
    std::vector<std::vector<double>> laser_points;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        // Only keys 2 to 5 can be stored, so four entries in each map means every pose index has
        // both a pose and a point.
        if (hand_eye_feature_point_.size() != 3 || hand_eye_robot_poses_.size() != 4 ||
            hand_eye_laser_points_.size() != 4) {
            hand_eye_status_ = -1;
            LOG_ERROR(kMainLogger,
                      "The quantity of data used for Handeye calibration is incorrect. feature point size: {}. robot "
                      "poses size:{}.laser point size:{}",
                      hand_eye_feature_point_.size(), hand_eye_robot_poses_.size(), hand_eye_laser_points_.size());
            for (const auto& [index, p] : hand_eye_robot_poses_) {
                LOG_ERROR(kMainLogger, "Compute index {} hand_eye_robot_poses: {}", index, p);
            }
            for (const auto& [index, p] : hand_eye_laser_points_) {
                LOG_ERROR(kMainLogger, "Compute index {} hand_eye_laser_points: {}", index, p);
            }
            for (double v : hand_eye_feature_point_) {
                LOG_ERROR(kMainLogger, "hand_eye_feature_point_: {}", v);
            }
            return -1;
        }
        feature_point = hand_eye_feature_point_;
        LOG_INFO(kMainLogger, "Compute hand_eye_feature_point: {}", feature_point);
        // std::map iterates by ascending index, so robot_poses[i] and laser_points[i] belong to
        // the same pose.
        for (const auto& [index, p] : hand_eye_robot_poses_) {
            LOG_INFO(kMainLogger, "Compute index {} hand_eye_robot_poses: {}", index, p);
            robot_poses.push_back(p);
        }
        for (const auto& [index, p] : hand_eye_laser_points_) {
            LOG_INFO(kMainLogger, "Compute index {} hand_eye_laser_points: {}", index, p);
            laser_points.push_back(p);
        }
    }

    int code = 0;
    std::vector<double> result;
    double error = 0.0;
    {
        // result_mtx_ guards only the calibrator, so pose(), error() and toBase() wait while it
        // solves, but the data readers and triggers do not.
        std::lock_guard<std::mutex> lock(result_mtx_);
        code = calibrator_->calibrateHandeyeTargetPoint(feature_point, robot_poses, laser_points);
        if (code == 0) {
            result = calibrator_->getHandeye();
            error = calibrator_->getError();
        }
    }
    if (code != 0) {
        LOG_ERROR(kMainLogger, "Calibration failed with error code: {}", code);
        return code;
    }
    if (!writeHandEyeParam(workspace_ + "/config/handeye.json", result)) {
        hand_eye_status_ = -1;
        return -1;
    }
    hand_eye_status_ = 1;
    LOG_INFO(kMainLogger, "Exec hand eye calibrate finish. Result:");
    // The 16 values are printed four per line, line k taking elements k, k+4, k+8 and k+12; a
    // result of any other size prints nothing.
    for (size_t k = 0; k < 4 && result.size() == 16; ++k) {
        LOG_INFO(kMainLogger, "{} {} {} {}", result[k], result[k + 4], result[k + 8], result[k + 12]);
    }
    LOG_INFO(kMainLogger, "Hand eye calibrate errors:{} mm ", error);
    return code;
}

std::vector<double> HandEyeSession::pose() const {
    std::lock_guard<std::mutex> lock(result_mtx_);
    return calibrator_->getHandeyePose();
}

double HandEyeSession::error() const {
    std::lock_guard<std::mutex> lock(result_mtx_);
    return calibrator_->getError();
}

int HandEyeSession::toBase(const std::vector<double>& point, const std::vector<double>& tcp_pose,
                           std::vector<double>& out) const {
    std::lock_guard<std::mutex> lock(result_mtx_);
    return calibrator_->toBaseCoordinateSystem(point, tcp_pose, out);
}

std::vector<double> HandEyeSession::featurePoint() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return hand_eye_feature_point_;
}

std::map<int, std::vector<double>> HandEyeSession::robotPoses() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return hand_eye_robot_poses_;
}

std::map<int, std::vector<double>> HandEyeSession::laserPoints() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return hand_eye_laser_points_;
}
