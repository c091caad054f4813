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

PatternShot::Progress PatternShot::progress() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return Progress{collecting_, number_, last_ + deadline_};
}

bool PatternShot::takeIfDone(uint64_t number, Clock::time_point now, Taken& taken) {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!collecting_ || number_ != number) {
        return false;
    }
    // Counts that look whole may hold one camera's extra frame in place of
    // the other camera's last, still on its way: the pairing tells.
    if (left_.size() + right_.size() < 2 * frames_ && now < last_ + deadline_) {
        return false;
    }
    collecting_ = false;
    taken.number = number_;
    taken.recorded = recorded_;
    taken.asked = record_asked_;
    taken.pairs = pairedFrames(left_stamps_, right_stamps_);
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

bool increasing(const std::vector<uint64_t>& stamps) {
    for (size_t i = 1; i < stamps.size(); ++i) {
        if (stamps[i] <= stamps[i - 1]) {
            return false;
        }
    }
    return !stamps.empty();
}

}  // namespace

size_t pairedFrames(const std::vector<uint64_t>& left, const std::vector<uint64_t>& right) {
    std::vector<uint64_t> gaps;
    for (const auto* stamps : {&left, &right}) {
        for (size_t i = 1; i < stamps->size(); ++i) {
            gaps.push_back((*stamps)[i] - (*stamps)[i - 1]);
        }
    }
    if (!increasing(left) || !increasing(right) || gaps.empty()) {
        return std::min(left.size(), right.size());
    }
    // The median gap is the projector's period whatever one camera doubled
    // or missed; a doubled frame follows its first one by an exposure, a
    // missed one leaves a gap of two periods.
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    const uint64_t tolerance = gaps[gaps.size() / 2] / 4;
    size_t pairs = 0;
    size_t i = 0;
    size_t j = 0;
    while (i < left.size() && j < right.size()) {
        const uint64_t l = left[i] - left.front();
        const uint64_t r = right[j] - right.front();
        if ((l > r ? l - r : r - l) < tolerance) {
            ++pairs;
            ++i;
            ++j;
        } else if (l < r) {
            ++i;
        } else {
            ++j;
        }
    }
    return pairs;
}
