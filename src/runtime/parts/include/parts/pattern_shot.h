#pragma once
// A pattern shot of the stereo head: armed by a request, filled by both
// cameras' capture threads as the projector fires them, ended by the
// detection thread, which reconstructs it.
//
// Invariant, under the part's own mutex:
// - At most one shot is armed. Its lists hold, per camera and in arrival
//   order, the frames delivered since it was armed and before its pass took
//   them; no other frame ever enters them.
// - The turn to switch the cameras' mode is held by one thread at a time.
//   A request takes it while no shot is in flight; a shot is in flight from
//   its arming to the end of its pass (cameras back in free run), so a
//   request that comes meanwhile waits for that pass and then takes its own
//   shot. Only a shot whose pass never came (no detection thread) is taken
//   over, with a Warning: never while a pass runs (its reconstruction and
//   file included), and only twice its deadline after its last frame or the
//   end of the last pass, whichever came later. A thread busy saving the
//   shot before is not a thread that never comes.
// - A shot's deadline runs from its arming and starts again with each of
//   its frames: it ends short only when its frames stop coming.
// - A shot ends at its deadline, or when the frames of both cameras
//   together are in: at once when both cameras stamp their exposures;
//   when one gives no stamps, once each camera's own frames are in and no
//   further frame came for QuietTime (an extra frame, or frames split
//   unevenly, end it at once). It is complete with exactly its frames
//   from each camera, each one exposure of the trigger of its place, the
//   same for both cameras: by the stamps, each camera's own frames a
//   trigger period apart (a trigger taken twice, by one camera or by both
//   on the shared line, gives a frame about one exposure after its first;
//   a stamp that does not increase marks a frame taken twice; a lost one
//   leaves a gap of two periods), and the left frame of each place of the
//   same trigger as the right one.
// - A recording stays pending from the request that asked for it until a
//   shot with 12 frames of each camera ends its pass: that shot is
//   reconstructed and saved, and the recording is no longer pending. The
//   time of the first request while none was pending stays with it, so the
//   file can say which request it answers.
// No call waits while holding the mutex, except on its own condition.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "vorla/bitmap.h"

class PatternShot {
public:
    using Clock = std::chrono::steady_clock;
    enum Side { Left = 0, Right = 1 };

    // What a pass takes when the shot ends.
    struct Taken {
        uint64_t number = 0;
        bool recorded = false;
        // When the recording this shot answers was asked for (recorded only).
        std::chrono::system_clock::time_point asked;
        std::vector<tamo_vision::Bitmap> left;
        std::vector<tamo_vision::Bitmap> right;
        // Triggers of the sequence at which each camera took exactly one
        // frame (pairedFrames).
        size_t pairs = 0;
    };
    // What the detection thread sees of the armed shot.
    struct Progress {
        bool armed = false;
        uint64_t number = 0;
        // When the shot ends if no further frame comes: its deadline, or
        // the end of its quiet time.
        Clock::time_point deadline;
    };

    // How long a shot whose camera gives no stamps waits, with all frames
    // of each camera in, for a frame taken twice: such a frame follows its
    // first by about one exposure.
    static constexpr std::chrono::milliseconds QuietTime{200};

    PatternShot(size_t frames_per_camera, std::chrono::milliseconds deadline);

    // The mode-switch turn. beginSwitch waits until no other switch runs
    // and no shot is in flight; false once close() was called (the runtime
    // stops: nothing may be switched any more).
    bool beginSwitch();
    // The pass's turn for the shot it ends: false (no turn) when a newer
    // shot was armed meanwhile or the part is closed.
    bool beginSwitchFor(uint64_t number);
    void endSwitch();

    // With the turn held: arms the next shot and gives its number. It is
    // recorded when `record` or a recording is still pending.
    uint64_t arm(bool record);
    // Capture threads: hands the frame to the armed shot and gives true;
    // false when no shot collects frames (the frame stays the caller's).
    // `stamp` is the camera's time of its exposure (0: the camera gives
    // none), in the camera's own clock.
    bool offer(Side side, tamo_vision::Bitmap& frame, uint64_t stamp = 0);

    Progress progress() const;
    // Ends shot `number` when it has all its frames (after the quiet time
    // when a camera gives no stamps) or its frames stopped coming for a
    // deadline: its lists move to `taken`. False when not yet, or it is not
    // the armed shot.
    bool takeIfDone(uint64_t number, Clock::time_point now, Taken& taken);
    // The pass of shot `number` has switched the cameras back (it holds the
    // turn from beginSwitchFor): the shot is no longer in flight and the
    // turn is free.
    void finish(uint64_t number);
    // Wakes every waiter; switches are refused from now on.
    void close();

    // The detection thread's pass over a shot, from before it takes the
    // frames to the end of the file: while it runs nothing is taken over,
    // and the takeover counts from its end.
    class Pass {
    public:
        explicit Pass(PatternShot& shot) : shot_(shot) { shot_.beginPass(); }
        ~Pass() { shot_.endPass(); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        PatternShot& shot_;
    };

    size_t framesPerCamera() const { return frames_; }
    bool complete(const Taken& t) const {
        return t.left.size() == frames_ && t.right.size() == frames_ && t.pairs == frames_;
    }
    void setDeadline(std::chrono::milliseconds deadline);
    bool recordPending() const;
    // Frames in the armed shot's lists (left, right).
    std::pair<size_t, size_t> counts() const;

private:
    void beginPass();
    void endPass();
    // When a shot in flight with no pass running is taken over; under mtx_.
    Clock::time_point takeOverTime() const;
    // Takes a shot over whose pass never came; under mtx_.
    void takeOverStale(Clock::time_point now);
    // When the armed shot ends without a further frame; under mtx_.
    Clock::time_point endTime() const;

    const size_t frames_;
    mutable std::mutex mtx_;
    std::condition_variable cv_;
    std::chrono::milliseconds deadline_;
    bool closed_ = false;
    bool switching_ = false;
    bool in_flight_ = false;   // armed and its pass not yet finished
    bool collecting_ = false;  // armed and its lists not yet taken
    bool pending_record_ = false;
    std::chrono::system_clock::time_point record_asked_;
    bool passing_ = false;          // a pass of the detection thread runs
    Clock::time_point pass_ended_;  // of the last pass; epoch before the first
    uint64_t number_ = 0;  // of the last armed shot; 0 before the first
    // The arming or the shot's last frame, whichever came later: a shot ends
    // short when its frames stop coming for a deadline, not when a slow
    // head takes long for all of them.
    Clock::time_point last_;
    bool recorded_ = false;
    std::vector<tamo_vision::Bitmap> left_;
    std::vector<tamo_vision::Bitmap> right_;
    std::vector<uint64_t> left_stamps_;
    std::vector<uint64_t> right_stamps_;
};

// At how many triggers of a sequence of `triggers` two cameras fired by the
// same line each took exactly one frame, from their exposure stamps (0 for
// every frame: the camera gives none), in the order the frames came. The
// trigger period is the median gap between stamps; each camera's frames
// are placed at the triggers of the sequence counted from its own first
// frame: a gap must be a whole number of periods, within a tenth of one.
// A frame off the period (a trigger taken twice, an exposure after the
// first) is at no trigger; a second frame at one trigger, or a stamp that
// does not increase (a frame taken twice, a clock that reset: every frame
// from it on), leaves that trigger without one frame. A camera without
// stamps is taken to have its frames at the first triggers, in turn.
size_t pairedFrames(const std::vector<uint64_t>& left, const std::vector<uint64_t>& right, size_t triggers);
