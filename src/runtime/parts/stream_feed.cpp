/*
 * Encodes camera images as JPEG and puts them on the output streams that setUp creates, only for
 * stream indices that want a frame right now.
 */
#include "parts/stream_feed.h"

#include <cstdint>
#include <vector>

#include "camera_interface/camera_definitions.h"
#include "core/connection_limit.h"

void StreamFeed::setUp(int count, size_t bytes) {
    output_set_client_limit(static_cast<int>(serverConnectionLimit()));
    output_setup_streams(&streams_, count, bytes);
}

void StreamFeed::send(const tamo_vision::Bitmap& image, int index) {
    if (!input_wants_frame(&streams_, index)) {
        return;
    }
    // Reused per thread, so frames after the first rarely allocate.
    thread_local std::vector<uint8_t> jpeg;
    if (image.encodeJPEG2(JpegQuality, jpeg) != 0) {
        return;
    }
    input_put_frame(&streams_, index, jpeg.data(), jpeg.size());
}

size_t StreamFeed::bufferBytes(std::initializer_list<size_t> reported) {
    size_t bytes = 0;
    for (const size_t size : reported) {
        if (!isImageSizeFailure(size) && size > bytes) {
            bytes = size;
        }
    }
    // When every report is a failure or zero, the fallback size is used.
    return bytes > 0 ? bytes : FallbackBufferBytes;
}
