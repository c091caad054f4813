#pragma once
// Frames on their way from a camera's capture thread to a detection thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "camera_interface/camera_definitions.h"
#include "global/semaphore.h"
#include "vorla/bitmap.h"
#include "vorla/bitmap_pool.h"

// The image type a delivered frame becomes: Mono8 a grey image, RGB8 a colour
// image; -1 for every other pixel format, which the runtimes do not take.
int frameImageType(uint64_t pixel_type);

// One camera's frames with their capture stamps, and the frame the detection
// thread took last (the current frame).
//
// Invariant, under the queue's own mutex: every queued frame carries the
// stamp of its capture (seconds on a clock that never jumps) and the
// camera's number for it, in capture order, and the current frame carries
// its own; the two never get out of
// step because they are one entry. The queue holds at most bound + 1
// frames: an offer finds the queue full while it holds more than `bound`
// (one capture thread appends, so the room it saw is still there when it
// appends). Each appended frame releases the wake-up semaphore once, a
// dropped frame never. Frame copies come from the queue's pool, whose
// buffers return when the last image over them is gone, so in steady state a
// frame costs no allocation. Waiters for a fresh frame are woken by every
// append and every take, and by endWaits.
class FrameQueue {
public:
    // `wake` is released once per appended frame; it may be shared by the
    // queues of several cameras that one thread serves.
    FrameQueue(size_t bound, size_t pool_size, counting_semaphore<1>& wake);
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // The clock of the capture stamps, in seconds: one that never jumps with
    // the wall time.
    static double now();

    // False while more than the bound are queued: the frame is to be dropped
    // before anything is done with it.
    bool hasRoom() const;
    // A copy of the delivered pixels in a pooled buffer (`type` from
    // frameImageType). RGB8 comes red first and the vision library's colour
    // image is blue first, so a colour copy swaps them.
    tamo_vision::Bitmap copyFrame(const FrameInfo& frame, int type);
    // Appends the frame with its capture stamp (and the camera's number for
    // it, 0 when unknown) and wakes the detection thread.
    void push(tamo_vision::Bitmap image, double stamp, uint64_t number = 0);

    // Makes the oldest frame the current one and gives it with its stamp;
    // false (nothing changed) when the queue is empty.
    bool takeOldest(tamo_vision::Bitmap& image, double& stamp);

    size_t size() const;
    // The current frame (sharing its pixels, which nobody writes) and its stamp.
    tamo_vision::Bitmap current() const;
    double currentStamp() const;
    // The oldest queued frame without taking it; empty when none waits.
    tamo_vision::Bitmap oldest() const;
    // Drops the oldest queued frame, as if it had been taken.
    void dropOldest();

    // A frame with the camera's number for it.
    struct Numbered {
        tamo_vision::Bitmap image;
        uint64_t number = 0;
    };
    // The newest frame captured at or after `since`, queued or current,
    // waiting for one up to `timeout`; an empty image when none came. The
    // caller owns the copy it gets.
    tamo_vision::Bitmap waitFresh(double since, std::chrono::milliseconds timeout) const;
    Numbered waitFreshNumbered(double since, std::chrono::milliseconds timeout) const;
    // Waiters for a fresh frame give up at once, now and from now on, with
    // an empty image (the owner stops); frames still flow as before.
    void endWaits();
    bool waitsEnded() const;

    tamo_vision::BitmapPool::Stats poolStats() const { return pool_.stats(); }

private:
    struct Entry {
        tamo_vision::Bitmap image;
        double stamp = 0.0;
        uint64_t number = 0;
    };

    const size_t bound_;
    counting_semaphore<1>& wake_;
    tamo_vision::BitmapPool pool_;
    mutable std::mutex mtx_;
    mutable std::condition_variable changed_;
    std::deque<Entry> queue_;
    Entry current_;
    bool waits_ended_ = false;
};
