#pragma once
// The weld result that the detection thread publishes and request threads read.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "vorla/vorla.h"

// What one frame processed with the laser on left behind.
struct WeldSnapshot {
    // Centre line in pixels (smoothed when smoothing is on) and in laser-plane
    // coordinates.
    std::vector<tamo_vision::Point2_<double>> pixel_center_points;
    std::vector<tamo_vision::Point3_<double>> plane_center_points;
    // The weld detector's output.
    WeldPointInfo plane_target;
    // The first target of the last result that had one, in pixels.
    tamo_vision::Point2_<double> pixel_target{0.0, 0.0};
    // Capture stamp (seconds, monotonic) of the frame that gave this result.
    double stamp = 0.0;
};

// Invariant, under its own mutex: readers get a whole snapshot, always of
// one frame (a published snapshot is never changed, a new one replaces it),
// and the success flag belongs to the snapshot published last: a reader that
// finds no target and clears the flag cannot clear the flag of a newer
// result. The flag is atomic so the LED loop and the register update read it
// without the lock. Waiters for a result of a fresh frame are woken by every
// publication.
class WeldResult {
public:
    WeldResult();
    WeldResult(const WeldResult&) = delete;
    WeldResult& operator=(const WeldResult&) = delete;

    // Replaces the result. A snapshot without a target keeps the pixel
    // target of the previous one.
    void publish(WeldSnapshot next, bool ok);
    std::shared_ptr<const WeldSnapshot> snapshot() const;

    bool ok() const { return ok_; }
    // A frame taken with the laser off: no detection, the result stays.
    void clearOk();
    // The first target of the current result; without one the flag is
    // cleared and false returned.
    bool firstTargetOrClearOk(WeldSensorPoint& target);

    // The first result of a frame captured at or after `since`, waiting up to
    // `timeout`; null when none came.
    std::shared_ptr<const WeldSnapshot> waitFresh(double since, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mtx_;
    mutable std::condition_variable published_;
    std::shared_ptr<const WeldSnapshot> current_;
    std::atomic<bool> ok_{false};
};
