#include "parts/pattern_shot.h"

#include <algorithm>
#include <cstddef>

#include "core/core.h"

PatternShot::PatternShot(size_t frames_per_camera, std::chrono::milliseconds deadline)
    : frames_(frames_per_camera), deadline_(deadline) {}

PatternShot::Clock::time_point PatternShot::takeOverTime() const {
    return std::max(last_, pass_ended_) + 2 * deadline_;
}

void PatternShot::takeOverStale(Clock::time_point now) {
    if (!in_flight_ || switching_ || passing_ || now < takeOverTime()) {
        return;
    }
    LOG_WARNING(kMainLogger, "Pattern shot {} was never ended by the detection thread; the next request takes over",
                number_);
    in_flight_ = false;
    collecting_ = false;
    left_.clear();
    right_.clear();
    left_stamps_.clear();
    right_stamps_.clear();
}

bool PatternShot::beginSwitch() {
    std::unique_lock<std::mutex> lock(mtx_);
    for (;;) {
        if (closed_) {
            return false;
        }
        takeOverStale(Clock::now());
        if (!switching_ && !in_flight_) {
            break;
        }
        if (in_flight_ && !switching_ && !passing_) {
            cv_.wait_until(lock, takeOverTime());
        } else {
            cv_.wait(lock);
        }
    }
    switching_ = true;
    return true;
}

bool PatternShot::beginSwitchFor(uint64_t number) {
    std::unique_lock<std::mutex> lock(mtx_);
    cv_.wait(lock, [this] { return closed_ || !switching_; });
    if (closed_ || number_ != number || !in_flight_) {
        return false;
    }
    switching_ = true;
    return true;
}

void PatternShot::endSwitch() {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        switching_ = false;
    }
    cv_.notify_all();
}

uint64_t PatternShot::arm(bool record) {
    std::lock_guard<std::mutex> lock(mtx_);
    ++number_;
    last_ = Clock::now();
    if (record && !pending_record_) {
        pending_record_ = true;
        record_asked_ = std::chrono::system_clock::now();
    }
    recorded_ = pending_record_;
    in_flight_ = true;
    collecting_ = true;
    left_.clear();
    right_.clear();
    left_stamps_.clear();
    right_stamps_.clear();
    return number_;
}

bool PatternShot::offer(Side side, tamo_vision::Bitmap& frame, uint64_t stamp) {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!collecting_) {
        return false;
    }
    (side == Left ? left_ : right_).push_back(std::move(frame));
    (side == Left ? left_stamps_ : right_stamps_).push_back(stamp);
    last_ = Clock::now();
    return true;
}

namespace {

// A camera that gives no exposure stamps gives 0 for every frame.
bool stamped(const std::vector<uint64_t>& stamps) {
    return std::any_of(stamps.begin(), stamps.end(), [](uint64_t s) { return s != 0; });
}

}  // namespace

PatternShot::Clock::time_point PatternShot::endTime() const {
    // Counts that look whole may hold one camera's extra frame in place of
    // the other camera's last, still on its way: with stamps the pairing
    // tells at once; without, only the extra frame itself, if it comes.
    if (left_.size() + right_.size() < 2 * frames_) {
        return last_ + deadline_;
    }
    const bool counted = left_.size() == frames_ && right_.size() == frames_;
    if (counted && !(stamped(left_stamps_) && stamped(right_stamps_))) {
        return last_ + std::min<Clock::duration>(QuietTime, deadline_);
    }
    return last_;
}

PatternShot::Progress PatternShot::progress() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return Progress{collecting_, number_, endTime()};
}

bool PatternShot::takeIfDone(uint64_t number, Clock::time_point now, Taken& taken) {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!collecting_ || number_ != number || now < endTime()) {
        return false;
    }
    collecting_ = false;
    taken.number = number_;
    taken.recorded = recorded_;
    taken.asked = record_asked_;
    taken.pairs = pairedFrames(left_stamps_, right_stamps_, frames_);
    taken.left = std::move(left_);
    taken.right = std::move(right_);
    left_.clear();
    right_.clear();
    left_stamps_.clear();
    right_stamps_.clear();
    if (recorded_ && complete(taken)) {
        pending_record_ = false;  // this shot's file answers the recording
    }
    return true;
}

void PatternShot::finish(uint64_t number) {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        if (number_ == number) {
            in_flight_ = false;
        }
        switching_ = false;
    }
    cv_.notify_all();
}

void PatternShot::beginPass() {
    std::lock_guard<std::mutex> lock(mtx_);
    passing_ = true;
}

void PatternShot::endPass() {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        passing_ = false;
        pass_ended_ = Clock::now();
    }
    // A request waiting for a takeover counts again from now.
    cv_.notify_all();
}

void PatternShot::close() {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        closed_ = true;
    }
    cv_.notify_all();
}

void PatternShot::setDeadline(std::chrono::milliseconds deadline) {
    std::lock_guard<std::mutex> lock(mtx_);
    deadline_ = deadline;
}

bool PatternShot::recordPending() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return pending_record_;
}

std::pair<size_t, size_t> PatternShot::counts() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return {left_.size(), right_.size()};
}

namespace {

constexpr size_t kNoTrigger = static_cast<size_t>(-1);

// The gaps between one camera's stamps up to the first that does not
// increase.
void addGaps(const std::vector<uint64_t>& stamps, std::vector<uint64_t>& gaps) {
    for (size_t i = 1; i < stamps.size() && stamps[i] > stamps[i - 1]; ++i) {
        gaps.push_back(stamps[i] - stamps[i - 1]);
    }
}

// The trigger each frame of one stamping camera was exposed at, counted
// from its first frame, or kNoTrigger. Gaps count from the last frame
// placed, so a frame off the period moves none after it.
std::vector<size_t> triggersOf(const std::vector<uint64_t>& stamps, uint64_t period) {
    std::vector<size_t> at(stamps.size(), kNoTrigger);
    if (stamps.empty()) {
        return at;
    }
    at[0] = 0;
    size_t placed = 0;
    for (size_t i = 1; i < stamps.size(); ++i) {
        if (stamps[i] <= stamps[i - 1]) {
            // Taken twice (or a clock reset): the frame before has no
            // single frame at its trigger, and nothing after can be timed.
            at[i] = at[i - 1];
            break;
        }
        const uint64_t gap = stamps[i] - stamps[placed];
        const uint64_t whole = gap / period;
        const uint64_t rest = gap % period;
        const uint64_t off = std::min(rest, period - rest);
        const uint64_t step = whole + (rest > period - rest ? 1 : 0);
        if (off > period / 10 || step > stamps.size()) {
            continue;  // between two triggers (a trigger taken twice), or past the sequence
        }
        at[i] = at[placed] + static_cast<size_t>(step);
        placed = i;
    }
    return at;
}

// Which of the sequence's triggers a camera took exactly one frame at.
std::vector<bool> singleFrames(const std::vector<uint64_t>& stamps, uint64_t period, size_t triggers) {
    std::vector<bool> single(triggers, false);
    if (!stamped(stamps)) {
        for (size_t t = 0; t < std::min(stamps.size(), triggers); ++t) {
            single[t] = true;
        }
        return single;
    }
    std::vector<size_t> frames(triggers, 0);
    if (period > 0) {
        for (size_t t : triggersOf(stamps, period)) {
            if (t < triggers) {
                ++frames[t];
            }
        }
    } else if (stamps.size() == 1) {
        frames[0] = triggers > 0 ? 1 : 0;
    }
    for (size_t t = 0; t < triggers; ++t) {
        single[t] = frames[t] == 1;
    }
    return single;
}

}  // namespace

size_t pairedFrames(const std::vector<uint64_t>& left, const std::vector<uint64_t>& right, size_t triggers) {
    // One period for both cameras: the median is the projector's whatever
    // one camera or both doubled or missed.
    std::vector<uint64_t> gaps;
    for (const auto* stamps : {&left, &right}) {
        if (stamped(*stamps)) {
            addGaps(*stamps, gaps);
        }
    }
    uint64_t period = 0;
    if (!gaps.empty()) {
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
        period = gaps[gaps.size() / 2];
    }
    const std::vector<bool> l = singleFrames(left, period, triggers);
    const std::vector<bool> r = singleFrames(right, period, triggers);
    size_t pairs = 0;
    for (size_t t = 0; t < triggers; ++t) {
        pairs += l[t] && r[t] ? 1 : 0;
    }
    return pairs;
}
