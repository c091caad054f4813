#pragma once
// Reusable pixel buffers for images of one size, such as a camera's frames:
// an image made by the pool returns its buffer to the pool when its last copy
// is gone, so a steady stream of frames costs no new buffer per frame.

#include <cstddef>
#include <memory>

#include "vorla/bitmap.h"

namespace tamo_vision {

class BitmapPool {
public:
    // At most `capacity` buffers (held by images or waiting for reuse).
    explicit BitmapPool(size_t capacity);
    // Images made by the pool stay valid; their buffers are freed with them.
    ~BitmapPool();
    BitmapPool(const BitmapPool&) = delete;
    BitmapPool& operator=(const BitmapPool&) = delete;

    // An image of rows x cols of `type` whose pixels the caller fills (their
    // content is undefined). A buffer is never handed out again while any
    // image over it exists. A size other than the last one's becomes the
    // pool's size: the buffers of the old size are freed, at once when idle,
    // else when their last image goes. With every buffer held, the image gets
    // a buffer of its own that the pool does not keep. Invalid arguments give
    // an empty image.
    Bitmap acquire(int rows, int cols, int type);

    struct Stats {
        size_t created = 0;    // buffers the pool allocated
        size_t reused = 0;     // images served from an idle buffer
        size_t fallbacks = 0;  // images that got their own buffer (pool exhausted)
        size_t held = 0;       // pool buffers of the current size held by images now
        size_t idle = 0;       // buffers waiting for reuse
    };
    Stats stats() const;

private:
    struct State;
    struct GiveBack;
    // Shared with the buffers' release, which may come after the pool is gone.
    std::shared_ptr<State> state_;
};

}  // namespace tamo_vision
