#include "core/request_deadline.h"

void RequestDeadline::beginHeader(Clock::time_point now) {
    phase_ = Phase::kHeader;
    past_ = false;
    header_deadline_ = now + bounds_.header;
}

void RequestDeadline::beginBody(Clock::time_point now) {
    phase_ = Phase::kBody;
    past_ = false;
    body_start_ = now;
    window_start_ = now;
    body_bytes_ = 0;
    checked_bytes_ = 0;
}

void RequestDeadline::moved(size_t bytes) {
    if (phase_ == Phase::kBody) {
        body_bytes_ += bytes;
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
    if (now - window_start_ < bounds_.window) {
        return false;
    }
    // What the rate asks of the whole time since the body began: a check
    // that comes late asks for the time it came, not for a window's worth.
    const double rate = static_cast<double>(bounds_.min_rate);
    const double owed = rate * std::chrono::duration<double>(now - body_start_).count();
    const double grace = rate * std::chrono::duration<double>(bounds_.window).count();
    const double moved = static_cast<double>(body_bytes_);
    const bool stalled = body_bytes_ == checked_bytes_;
    if (moved < owed && (stalled || moved + grace < owed)) {
        past_ = true;
        return true;
    }
    // Bytes ahead of the rate are credit for a later stall, but only so
    // much: a peer that sends a megabyte at once and then stops would
    // otherwise hold its slot for a quarter of an hour. Moving the body's
    // start forward keeps the credit at its cap.
    const double cap = grace * kCreditWindows;
    if (moved - owed > cap) {
        body_start_ = now - std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>((moved - cap) / rate));
    }
    window_start_ = now;
    checked_bytes_ = body_bytes_;
    return false;
}

RequestDeadline::Clock::time_point RequestDeadline::nextCheck() const {
    return phase_ == Phase::kHeader ? header_deadline_ : window_start_ + bounds_.window;
}
