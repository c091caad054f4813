#pragma once
// A runtime's live MJPEG streams, fed with the camera frames it takes.

#include <cstddef>
#include <initializer_list>

#include "video_stream/output_http.h"
#include "vorla/bitmap.h"

// Invariant: an image is encoded only while a client of its stream slot
// waits for a frame, and outside every lock, so neither the capture thread's
// callers nor the stream's readers wait for the encoder; the slot's own
// mutex (inside the stream state) is held for the one copy of the encoded
// bytes. Each capture thread encodes into a buffer of its own, reused from
// frame to frame. The stream state lives as long as the process: its HTTP
// servers keep serving after the runtime has stopped.
class StreamFeed {
public:
    explicit StreamFeed(globals& streams) : streams_(streams) {}
    StreamFeed(const StreamFeed&) = delete;
    StreamFeed& operator=(const StreamFeed&) = delete;

    // Slots 0 to count - 1 with frame buffers of `bytes` (grown on hand-over
    // when a JPEG does not fit) and their HTTP servers on the stream ports.
    void setUp(int count, size_t bytes);
    // Makes the image the current frame of slot `index`, if anybody watches.
    void send(const tamo_vision::Bitmap& image, int index);

    static constexpr int JpegQuality = 90;
    // The buffer of a stream whose camera cannot report its largest frame; a
    // JPEG that does not fit grows it on hand-over.
    static constexpr size_t FallbackBufferBytes = 1280 * 1024 * 3;
    // The largest of the cameras' reported raw image sizes; a report that
    // is no size (an unopened camera answers all ones) counts for nothing,
    // and without any the fallback.
    static size_t bufferBytes(std::initializer_list<size_t> reported);

private:
    globals& streams_;
};
