#pragma once
// The line-laser calibrations as sessions: start clears what was collected,
// each trigger adds one sample, exec computes the result and stores it in the
// work space's "config" folder, where the runtime reads it back at its next
// construction.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorla/vorla.h"

// Code of a trigger that got no frame (or detection) captured after its
// switch in time.
inline constexpr int kNoFreshFrame = -92001;

// What a calibration asks of the sensor head, given by the runtime.
struct CalibrationRig {
    // Switches the laser and the camera's exposure (microseconds).
    std::function<void(bool laser_on, double exposure)> light;
    // A frame captured after the call; an empty image when none came in time.
    std::function<tamo_vision::Bitmap()> freshFrame;
    // [x, y, z] of the weld target of a frame captured after the call; empty
    // when there is none (laser off, no target, no frame in time).
    std::function<std::vector<double>()> freshTarget;
    // How long a switch of laser or exposure takes to show in the frames.
    std::chrono::microseconds settle{0};
};

// Camera intrinsics from chessboard views.
//
// Invariant, under its own mutex: the calibrator's views and the image files
// in <work space>/data/camera belong to the sequence begun by the last start;
// a trigger appends its view and writes its files as one step. The
// calibrator copies its views under its own lock and computes outside it, so
// exec takes no session lock and a failed computation keeps the previous
// intrinsics, in the calibrator and in the file.
class CameraCalibrationSession {
public:
    CameraCalibrationSession(std::shared_ptr<LineStructureCameraCalibrator> calibrator, std::string workspace);

    int start();
    int trigger(int index, const CalibrationRig& rig);
    int exec();
    // The camera calibration keeps no status of its own.
    int status() const { return 0; }

private:
    std::mutex mtx_;
    const std::shared_ptr<LineStructureCameraCalibrator> calibrator_;
    const std::string workspace_;
};

// The laser plane from pairs of a board view (laser off) and a stripe view
// (laser on) of the same board pose.
//
// Invariant, under its own mutex: one trigger at a time switches the laser
// and the exposure, so the two views of a pair are taken with the settings
// meant for them, and every trigger leaves the head as a sequence expects it
// between triggers: laser off, board exposure. Pairs and image files in
// <work space>/data/light_plane belong to the sequence begun by the last
// start.
class PlaneCalibrationSession {
public:
    PlaneCalibrationSession(std::shared_ptr<LineStructureCameraCalibrator> calibrator,
                            std::shared_ptr<CenterExtractor> extractor, std::string workspace);

    int start();
    int trigger(int index, double board_exposure, double laser_exposure, const CalibrationRig& rig);
    int exec();
    // The laser-plane calibration keeps no status of its own.
    int status() const { return 0; }

private:
    std::mutex mtx_;
    const std::shared_ptr<LineStructureCameraCalibrator> calibrator_;
    const std::shared_ptr<CenterExtractor> extractor_;
    const std::string workspace_;
};

// The hand-eye transform from a feature point and four robot poses, each
// paired with the weld target the sensor saw at that pose.
//
// State: 0 after construction and start; -1 after an exec refused for its
// sample counts or a result that could not be saved; 1 after a result was
// computed and saved; a failed computation keeps the state it had. Invariant,
// under its own mutex: the feature point has 0 or 3 values, poses and laser
// points are kept by index 2 to 5, and a laser point is stored only with the
// pose of its index from the same trigger (a pose without a target stays,
// without a point, until triggered again). Exec copies the samples under
// the lock and computes outside it.
//
// The calibrator's transform and error have a guard of their own, apart
// from the samples and from the detection pipeline (which never uses the
// hand-eye calibrator): exec changes them under it, and the read-outs and
// robot-base transforms that request threads call per request read them
// under it, so a poll never waits behind a frame's detection. The two locks
// are never held together; under the result lock only the calibrator's own
// lock is taken.
class HandEyeSession {
public:
    HandEyeSession(std::shared_ptr<tamo_vision::HandeyeCalibrator> calibrator, std::string workspace);

    int start();
    int trigger(int index, const std::vector<double>& pose, const CalibrationRig& rig);
    int exec();
    int status() const { return hand_eye_status_; }

    // The transform as a pose [x, y, z, rx, ry, rz] and its error (mm).
    std::vector<double> pose() const;
    double error() const;
    // `point` from sensor to robot-base coordinates at the tool pose
    // `tcp_pose`; the calibrator's code, `out` left alone on a refusal.
    int toBase(const std::vector<double>& point, const std::vector<double>& tcp_pose,
               std::vector<double>& out) const;

    // The collected samples, copied under the lock.
    std::vector<double> featurePoint() const;
    std::map<int, std::vector<double>> robotPoses() const;
    std::map<int, std::vector<double>> laserPoints() const;

private:
    friend class VisionLineLaserIfacePeer;  // sets the state in the interface tests

    mutable std::mutex mtx_;
    // Guards the calibrator's use.
    mutable std::mutex result_mtx_;
    const std::shared_ptr<tamo_vision::HandeyeCalibrator> calibrator_;
    const std::string workspace_;
    std::atomic<int32_t> hand_eye_status_{0};
    std::vector<double> hand_eye_feature_point_;
    std::map<int, std::vector<double>> hand_eye_robot_poses_;
    std::map<int, std::vector<double>> hand_eye_laser_points_;
};
