#pragma once

// How long one request may take to arrive, so that a peer that begins a
// request and then sends it a byte at a time, or not at all, cannot hold a
// connection that counts as busy (and so a slot of its server) for ever.
//
// Two bounds, as robust servers set them:
// - a header (a frame header, a message header, an upload header) must be
//   whole within a fixed time from its first byte;
// - a body must keep up, over the whole time since it began, with
//   `min_rate` bytes a second, less a grace for a stall: it is past its
//   bound once it is behind that rate and either nothing of it moved for a
//   whole window, or it is behind by more than a window's worth of bytes.
//   Judged at the end of each window. A large body sent slowly but steadily
//   passes (12 MB at 0.5 MB/s is some 500 times the default rate), and so
//   does one that pauses for less than a window or whose bytes move in
//   bursts, as a full send buffer lets them go; a peer that stops is closed
//   one or two windows after it fell behind, and a trickle of a byte every
//   few seconds at the end of its second window. Bytes sent ahead of the
//   rate are credit, up to twelve windows' worth (two minutes at the
//   defaults): a peer that stops after a quick start is closed once the
//   rate has caught up with what it sent, or with that cap.
// The same rate bounds a reply or a download that the peer does not read:
// the server counts the bytes the peer took instead of the bytes read. Count
// what left the connection's send queue, not what entered it: the kernel
// takes a send buffer's worth (megabytes) at once from a peer that reads
// nothing, which would be credit for as long again.
//
// Pure logic on a steady clock, without I/O or a lock: a server keeps one per
// connection, on the connection's own strand or thread, and
//   - calls beginHeader(now) at the first byte of a request (or beginBody(now)
//     where the header arrives whole, or for a reply it starts writing);
//   - calls beginBody(now) when the header is whole and a body follows;
//   - calls moved(bytes) for every read (or write) of the body;
//   - calls end() when the request is whole (or the reply written): no bound
//     applies until the next request begins;
//   - arms a timer for nextCheck() while running(), and when it fires asks
//     pastBound(now): true means the peer is past its bound, and the server
//     closes the connection, which gives its busy slot back.
// Between requests nothing is bounded here: an idle connection is the
// connection gate's concern (it may be closed to make room).

#include <chrono>
#include <cstddef>
#include <cstdint>

struct RequestBounds {
    // From a request's first byte to its header being whole.
    std::chrono::milliseconds header{10000};
    // Bytes a second a body must average from its beginning on.
    size_t min_rate = 1024;
    // How often a body is judged, the longest stall it may have, and how far
    // it may fall behind the rate (min_rate bytes for each second of it).
    std::chrono::milliseconds window{10000};
};

class RequestDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit RequestDeadline(RequestBounds bounds = {}) : bounds_(bounds) {}

    // The first byte of a request's header arrived.
    void beginHeader(Clock::time_point now);
    // The header is whole (or there is none): the body's rate is bounded from
    // `now` on.
    void beginBody(Clock::time_point now);
    // Bytes of the body read (or written). Counted towards the window in
    // progress; bytes before beginBody() do not count.
    void moved(size_t bytes);
    // The request is whole: nothing is bounded until the next one begins.
    void end();

    // True between a begin and end().
    bool running() const { return phase_ != Phase::kIdle; }
    // True in the header phase.
    bool inHeader() const { return phase_ == Phase::kHeader; }

    // True once the request is past its bound: its header not whole by the
    // deadline, or its body behind the rate at the end of a window (see the
    // head of this file). Stays true until the next begin. Ends the window in
    // progress when it is due.
    bool pastBound(Clock::time_point now);
    // When pastBound() may next turn true; meaningful while running().
    Clock::time_point nextCheck() const;

    const RequestBounds& bounds() const { return bounds_; }

private:
    enum class Phase { kIdle, kHeader, kBody };
    // The most credit a body may hold, in windows of the rate: room for a
    // loopback peer whose window opens 64 KiB at a time, reading at twice
    // the rate, or a link that stalls for a minute after a good start.
    static constexpr double kCreditWindows = 12;

    RequestBounds bounds_;
    Phase phase_ = Phase::kIdle;
    bool past_ = false;
    Clock::time_point header_deadline_{};
    Clock::time_point body_start_{};
    Clock::time_point window_start_{};
    uint64_t body_bytes_ = 0;    // since the body began
    uint64_t checked_bytes_ = 0;  // of those, moved before the window in progress
};
