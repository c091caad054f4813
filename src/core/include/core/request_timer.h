#pragma once

// Drives a RequestDeadline on a connection's strand (or its one thread):
// ends a connection whose peer is past its request's time bound, be it a
// header not whole in time, a body arriving below the rate, or replies or a
// download the peer takes below it. Every server that bounds its requests
// keeps one per bounded direction of a connection.
// Invariant: the timer is armed exactly while the deadline runs, for its
// next check; reads that leave the check where it was do not move it, so a
// peer cannot put the check off by sending a byte now and then.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <asio.hpp>

#include "core/request_deadline.h"

class RequestTimer {
public:
    // `executor` is the connection's strand (or its one thread's context).
    RequestTimer(const asio::any_io_executor& executor, const RequestBounds& bounds)
        : timer_(executor), deadline_(bounds) {}

    // The session tells the deadline what arrived (or left), then calls
    // update().
    RequestDeadline& deadline() { return deadline_; }

    // Arms the timer for the deadline's next check, stops it when nothing is
    // bounded. `on_past` runs on the strand once the peer is past its bound;
    // it must keep the timer's owner alive (it holds the session).
    template <typename OnPast>
    void update(OnPast on_past) {
        update(std::move(on_past), [] {});
    }

    // The same, for a server that learns the peer's progress only by
    // looking: `before_check` runs on the strand before each check and
    // tells the deadline what moved since the last.
    template <typename OnPast, typename BeforeCheck>
    void update(OnPast on_past, BeforeCheck before_check) {
        if (!deadline_.running()) {
            cancel();
            return;
        }
        const auto at = deadline_.nextCheck();
        if (armed_ && at == armed_at_) {
            return;
        }
        armed_ = true;
        armed_at_ = at;
        const unsigned generation = ++generation_;
        timer_.expires_at(at);  // a wait still pending completes as aborted
        timer_.async_wait([this, generation, on_past = std::move(on_past),
                           before_check = std::move(before_check)](const asio::error_code& ec) mutable {
            // A wait that had completed before it was re-armed runs all the
            // same: only the latest counts.
            if (ec || generation != generation_) {
                return;
            }
            armed_ = false;
            before_check();
            if (deadline_.pastBound(RequestDeadline::Clock::now())) {
                on_past();
                return;
            }
            update(std::move(on_past), std::move(before_check));  // the next window
        });
    }

    // Stops the timer: nothing is bounded, or the connection has ended.
    void cancel() {
        if (armed_) {
            ++generation_;
            timer_.cancel();
            armed_ = false;
        }
    }

private:
    asio::steady_timer timer_;
    RequestDeadline deadline_;
    bool armed_ = false;
    RequestDeadline::Clock::time_point armed_at_{};
    unsigned generation_ = 0;
};

// Of `written` bytes written to the TCP socket `fd`, those its peer has
// taken: what left the send queue (sent and acknowledged). A peer that reads
// nothing takes only what its receive buffer holds, while the kernel takes a
// send buffer's worth (megabytes) from the writer at once.
inline uint64_t bytesTaken(int fd, uint64_t written) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0) {
        return written;
    }
    return written - std::min<uint64_t>(written, static_cast<uint64_t>(queued));
}
