#pragma once
// The stereo head's calibrations as sessions: start clears what was
// collected, each trigger adds one sample, exec computes the result and
// stores it in the work space's "config" folder, where the runtime reads it
// back at its next construction. Every board view is a pair the rig
// captured after the trigger was called.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorla/bitmap.h"
#include "vorla/stereo.h"
#include "vorla/vorla.h"

// One image of each camera, with the cameras' numbers for them.
struct StereoPair {
    enum Outcome {
        Taken,      // both images came
        NotInTime,  // no pair within the wait: the images are empty
        Stopping,   // the runtime stops: nothing was captured
    };
    Outcome outcome = NotInTime;
    tamo_vision::Bitmap left;
    tamo_vision::Bitmap right;
    // The cameras' numbers for the frames that came (0 for one that did not).
    uint64_t left_number = 0;
    uint64_t right_number = 0;
    // NotInTime: how long the rig waited, and which camera's frame came.
    int64_t waited_ms = 0;
    bool left_came = false;
    bool right_came = false;

    bool empty() const { return left.empty() || right.empty(); }
};

// What a stereo calibration asks of the head, given by the runtime.
struct StereoRig {
    // A pair whose capture began after the call, waiting at most a few frame
    // periods.
    std::function<StereoPair()> freshPair;
    // True once the runtime stops: a trigger that was searching its pair
    // for the board meanwhile answers as one that waited for its pair.
    std::function<bool()> stopping;
};

// The stereo pair's intrinsics, distortion and relative pose from
// chessboard views (10 mm squares).
//
// Invariant, under its own mutex: the calibrator's board and views and the
// image files in <work space>/save_left and save_right belong to the
// sequence begun by the last start; a trigger captures, appends its view
// and writes its files as one step. No other part sets the calibrator's
// board or appends views to it (the hand-eye corner search brings its own
// board). The calibrator computes on a snapshot of its views and keeps the
// parameters it held when it fails, so exec takes no session lock.
class StereoCalibrationSession {
public:
    StereoCalibrationSession(std::shared_ptr<tamo_vision::StereoStripeCalibrator> calibrator, std::string workspace);

    int start();
    // The calibrator's code for the view (a pair that did not come is an
    // empty view: the library's failure code for it), with a Warning that
    // says why a view was not taken; -1 when the runtime stops while the
    // trigger waits for its pair or searches it.
    int trigger(int index, const StereoRig& rig);
    // `width` and `height`: the image size the file records.
    int exec(int width, int height);

private:
    std::mutex mtx_;
    const std::shared_ptr<tamo_vision::StereoStripeCalibrator> calibrator_;
    const std::string workspace_;
};

// The hand-eye transform from four TCP touches of a board fixed in the
// robot's base and ten stereo views of it (5 mm squares), each with the
// robot pose it was taken at.
//
// Invariant, under its own mutex: the three lists belong to the sequence
// begun by the last start; a view's corner set and pose are appended
// together, only for a view whose board was found and not over-exposed (the
// same position in both lists); the view images in the two view directories
// belong to that sequence as well. The corner search is given this
// session's board; the stereo calibrator's own board and views are the
// stereo session's. Exec copies the samples under the lock and computes
// outside it.
class StereoHandEyeSession {
public:
    // Samples by index: TCP touches up to kLastTcpIndex, board views from
    // kFirstView to kLastView; other indices record nothing.
    static constexpr int kLastTcpIndex = 3;
    static constexpr int kFirstView = 5;
    static constexpr int kLastView = 14;
    static constexpr size_t kTcpPoints = 4;
    static constexpr size_t kViews = 10;

    StereoHandEyeSession(std::shared_ptr<tamo_vision::StereoStripeCalibrator> stereo,
                         std::shared_ptr<tamo_vision::HandeyeCalibrator> calibrator, std::string workspace);

    int start();
    // 0 for a recorded sample or an index that records nothing; -1 for a TCP
    // touch of fewer than three values, or a view asked for while the
    // runtime stops (also during its corner search); the corner search's
    // code for a view it refused (board
    // not found or over-exposed, no pair), with a Warning that says why:
    // nothing of it is kept, so it can be taken again.
    int trigger(int index, const std::vector<double>& pose, const StereoRig& rig);
    int exec();

    // The collected samples, copied under the lock.
    std::vector<std::vector<double>> tcpPoints() const;
    std::vector<std::vector<double>> robotPoses() const;
    std::vector<std::vector<std::vector<double>>> cornerSets() const;

private:
    mutable std::mutex mtx_;
    const std::shared_ptr<tamo_vision::StereoStripeCalibrator> stereo_;
    const std::shared_ptr<tamo_vision::HandeyeCalibrator> calibrator_;
    const std::string workspace_;
    std::vector<std::vector<double>> hand_eye_tcp_point_;
    std::vector<std::vector<double>> hand_eye_robot_poses_;
    std::vector<std::vector<std::vector<double>>> hand_eye_concer_points_;
};
