#pragma once

// The pieces that keep one JSON-RPC TCP connection from exhausting the
// daemon: the frame reader with its cap and the write queue with its
// back-pressure; with the request timer (core/request_timer.h) a session owns
// one of each and calls them from its strand only, so none of them locks.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include <asio.hpp>

#include "core/request_timer.h"
#include "message.h"

// Reassembles SOF frames from the bytes of one connection.
// Invariant: no frame's payload is held beyond `max_frame` bytes; a header
// that declares more is refused before any of its payload is buffered, and
// the reader is then back between frames, holding nothing.
class SofReader {
public:
    explicit SofReader(uint32_t max_frame) : max_frame_(max_frame), dispatch_(max_frame) {}

    // Feeds `n` received bytes; `on_frame(payload, length)` runs for every
    // frame they complete. False when a header declared more than the cap:
    // the connection should end, as the rest of its stream cannot be framed.
    template <typename OnFrame>
    bool feed(char* data, size_t n, OnFrame&& on_frame) {
        return dispatch_.dispatch(data, n, std::forward<OnFrame>(on_frame)) != PackageDispatch::kTooLong;
    }

    // True while no frame is in progress.
    bool idle() const { return dispatch_.idle(); }

    // True while a frame's header has begun and is not yet whole.
    bool inHeader() const { return !dispatch_.idle() && dispatch_.stat != PackageDispatch::BODY; }

    // Drops a partial frame and gives its buffer back.
    void reset() { dispatch_.reset(); }

    uint32_t maxFrame() const { return max_frame_; }

private:
    uint32_t max_frame_;
    PackageDispatch dispatch_;
};

// One reply on its way out: the 7-byte header and the reply text as it came
// from the service, written as two buffers so the text is never copied.
struct OutFrame {
    std::array<char, 7> head{};
    std::string body;

    static OutFrame of(std::string reply) {
        OutFrame frame;
        frame.head = encodeHeader(static_cast<uint32_t>(reply.size()));
        frame.body = std::move(reply);
        return frame;
    }
    size_t size() const { return head.size() + body.size(); }
};

// The replies not yet taken by the peer, in request order, and the decision
// when reading pauses for them.
// Invariant: `queuedBytes()` is the sum of the frames held; one frame (the
// front) is being written whenever any is held; reading is paused only while
// more than `max_pending` bytes wait, so a peer that sends requests but never
// reads the replies holds at most the bound plus one read's worth of replies.
class WriteQueue {
public:
    explicit WriteQueue(size_t max_pending) : max_pending_(max_pending) {}

    // Appends a frame. True when it is the only one: the caller starts
    // writing it (otherwise it goes out after those before it).
    bool push(OutFrame frame) {
        queued_ += frame.size();
        frames_.push_back(std::move(frame));
        return frames_.size() == 1;
    }

    // The frame being written.
    const OutFrame& front() const { return frames_.front(); }

    // Drops the frame just written. True when another waits to be written.
    bool pop() {
        queued_ -= frames_.front().size();
        frames_.pop_front();
        return !frames_.empty();
    }

    // Drops every frame: the connection has ended.
    void clear() {
        frames_.clear();
        queued_ = 0;
    }

    size_t queuedBytes() const { return queued_; }

    // After a read: true when reading should pause, the replies being over
    // the bound. The queue then remembers that reading is paused.
    bool pauseReading() {
        if (queued_ <= max_pending_) {
            return false;
        }
        paused_ = true;
        return true;
    }

    // True while reading is paused for the replies.
    bool readingPaused() const { return paused_; }

    // After a write: true once, when reading was paused and the replies are
    // back within the bound; the caller reads again.
    bool resumeReading() {
        if (!paused_ || queued_ > max_pending_) {
            return false;
        }
        paused_ = false;
        return true;
    }

private:
    size_t max_pending_;
    std::deque<OutFrame> frames_;
    size_t queued_ = 0;
    bool paused_ = false;
};
