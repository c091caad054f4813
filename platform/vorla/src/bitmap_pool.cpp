#include "vorla/bitmap_pool.h"

#include <mutex>
#include <vector>

#include "internal.h"

namespace tamo_vision {

struct BitmapPool::State {
    std::mutex mtx;
    size_t capacity = 0;
    size_t bytes = 0;
    // Raised on every size change: a buffer of an older generation is freed
    // when it comes back instead of joining the idle ones.
    unsigned generation = 0;
    std::vector<std::unique_ptr<uint8_t[]>> idle;
    Stats stats;
};

// The deleter of a pool buffer's owner: runs when the last image over the
// buffer is gone, on whatever thread dropped it.
struct BitmapPool::GiveBack {
    std::weak_ptr<BitmapPool::State> pool;
    unsigned generation;

    void operator()(uint8_t* pixels) const {
        std::unique_ptr<uint8_t[]> buffer(pixels);
        const auto state = pool.lock();
        if (!state) {
            return;
        }
        std::lock_guard<std::mutex> lock(state->mtx);
        if (generation != state->generation) {
            return;
        }
        --state->stats.held;
        state->idle.push_back(std::move(buffer));
    }
};

BitmapPool::BitmapPool(size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity;
}

BitmapPool::~BitmapPool() = default;

Bitmap BitmapPool::acquire(int rows, int cols, int type) {
    const int channels = detail::channelsOf(type);
    if (rows <= 0 || cols <= 0 || channels == 0) {
        return Bitmap();
    }
    const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * static_cast<size_t>(channels);
    std::unique_ptr<uint8_t[]> buffer;
    unsigned generation;
    {
        std::lock_guard<std::mutex> lock(state_->mtx);
        State& s = *state_;
        if (bytes != s.bytes) {
            s.bytes = bytes;
            ++s.generation;
            s.idle.clear();
            s.stats.held = 0;
        }
        if (!s.idle.empty()) {
            buffer = std::move(s.idle.back());
            s.idle.pop_back();
            ++s.stats.reused;
        } else if (s.stats.held < s.capacity) {
            ++s.stats.created;
        } else {
            ++s.stats.fallbacks;
            return Bitmap(rows, cols, type);
        }
        ++s.stats.held;
        generation = s.generation;
    }
    if (!buffer) {
        // Allocated outside the lock: the releasing threads never wait for it.
        try {
            buffer.reset(new uint8_t[bytes]);
        } catch (...) {
            std::lock_guard<std::mutex> lock(state_->mtx);
            --state_->stats.created;
            if (generation == state_->generation) {
                --state_->stats.held;
            }
            throw;
        }
    }
    uint8_t* pixels = buffer.release();
    std::shared_ptr<uint8_t> owner(pixels, GiveBack{state_, generation});
    return Bitmap(rows, cols, type, pixels, std::move(owner));
}

BitmapPool::Stats BitmapPool::stats() const {
    std::lock_guard<std::mutex> lock(state_->mtx);
    Stats stats = state_->stats;
    stats.idle = state_->idle.size();
    return stats;
}

}  // namespace tamo_vision
