#include "core/request_deadline.h"

void RequestDeadline::beginHeader(Clock::time_point now) {
    phase_ = Phase::kHeader;
    past_ = false;
    header_deadline_ = now + bounds_.header;
}

void RequestDeadline::beginBody(Clock::time_point now) {
    phase_ = Phase::kBody;
    past_ = false;
    window_start_ = now;
    window_bytes_ = 0;
}

void RequestDeadline::moved(size_t bytes) {
    if (phase_ == Phase::kBody) {
        window_bytes_ += bytes;
    }
}

void RequestDeadline::end() {
    phase_ = Phase::kIdle;
    past_ = false;
}

bool RequestDeadline::pastBound(Clock::time_point now) {
    if (past_) {
        return true;
    }
    switch (phase_) {
        case Phase::kIdle:
            return false;
        case Phase::kHeader:
            past_ = now >= header_deadline_;
            return past_;
        case Phase::kBody:
            break;
    }
    const auto elapsed = now - window_start_;
    if (elapsed < bounds_.window) {
        return false;
    }
    // A check that comes late asks the rate over the whole time since the
    // window began, not a window's worth of bytes.
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(window_bytes_) < static_cast<double>(bounds_.min_rate) * seconds) {
        past_ = true;
        return true;
    }
    window_start_ = now;
    window_bytes_ = 0;
    return false;
}

RequestDeadline::Clock::time_point RequestDeadline::nextCheck() const {
    return phase_ == Phase::kHeader ? header_deadline_ : window_start_ + bounds_.window;
}
