#include "parts/frame_queue.h"

#include <cstring>
#include <utility>

#include "pixel_format/gvsp_pixel_type.h"

int frameImageType(uint64_t pixel_type) {
    if (pixel_type == gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono8)) {
        return tamo_vision::Bitmap::Gray;
    }
    if (pixel_type == gvsp::code(ICGvspPixelType::PixelType_Gvsp_RGB8_Packed)) {
        return tamo_vision::Bitmap::BGR;
    }
    return -1;
}

double FrameQueue::now() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

FrameQueue::FrameQueue(size_t bound, size_t pool_size, counting_semaphore<1>& wake)
    : bound_(bound), wake_(wake), pool_(pool_size) {}

bool FrameQueue::hasRoom() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return queue_.size() <= bound_;
}

tamo_vision::Bitmap FrameQueue::copyFrame(const FrameInfo& frame, int type) {
    // The one copy of the frame: the camera reuses its buffer after the
    // callback. It is made outside the lock, so the detection thread never
    // waits for it.
    tamo_vision::Bitmap owned = pool_.acquire(frame.height, frame.width, type);
    if (owned.empty() || frame.pdata == nullptr) {
        return owned;
    }
    if (type != tamo_vision::Bitmap::BGR) {
        std::memcpy(owned.data(), frame.pdata, owned.byteSize());
        return owned;
    }
    const uint8_t* src = frame.pdata;
    uint8_t* dst = owned.data();
    const size_t pixels = static_cast<size_t>(frame.height) * frame.width;
    for (size_t i = 0; i < pixels; ++i, src += 3, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
    }
    return owned;
}

void FrameQueue::push(tamo_vision::Bitmap image, double stamp, uint64_t number) {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        queue_.push_back(Entry{std::move(image), stamp, number});
    }
    changed_.notify_all();
    wake_.release();
}

bool FrameQueue::takeOldest(tamo_vision::Bitmap& image, double& stamp) {
    // The frame given up goes after the lock: its buffer's way back into the
    // pool takes the pool's lock, never under this one.
    Entry previous;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        if (queue_.empty()) {
            return false;
        }
        previous = std::move(current_);
        current_ = std::move(queue_.front());
        queue_.pop_front();
        image = current_.image;
        stamp = current_.stamp;
    }
    changed_.notify_all();
    return true;
}

size_t FrameQueue::size() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return queue_.size();
}

tamo_vision::Bitmap FrameQueue::current() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return current_.image;
}

double FrameQueue::currentStamp() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return current_.stamp;
}

tamo_vision::Bitmap FrameQueue::oldest() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return queue_.empty() ? tamo_vision::Bitmap() : queue_.front().image;
}

void FrameQueue::dropOldest() {
    Entry dropped;
    std::lock_guard<std::mutex> lock(mtx_);
    if (!queue_.empty()) {
        dropped = std::move(queue_.front());
        queue_.pop_front();
    }
}

tamo_vision::Bitmap FrameQueue::waitFresh(double since, std::chrono::milliseconds timeout) const {
    return waitFreshNumbered(since, timeout).image;
}

FrameQueue::Numbered FrameQueue::waitFreshNumbered(double since, std::chrono::milliseconds timeout) const {
    // The queue can hold a hundred frames older than `since`; the newest
    // captured frame is taken, whether or not the detection thread has got
    // to it yet.
    Numbered found;
    std::unique_lock<std::mutex> lock(mtx_);
    changed_.wait_for(lock, timeout, [&] {
        if (waits_ended_) {
            return true;
        }
        if (!queue_.empty() && queue_.back().stamp >= since) {
            found = Numbered{queue_.back().image, queue_.back().number};
            return true;
        }
        if (current_.stamp >= since && !current_.image.empty()) {
            found = Numbered{current_.image, current_.number};
            return true;
        }
        return false;
    });
    lock.unlock();
    // The caller keeps and may change its frame; the pooled buffer goes back.
    found.image = found.image.clone();
    return found;
}

void FrameQueue::endWaits() {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        waits_ended_ = true;
    }
    changed_.notify_all();
}

bool FrameQueue::waitsEnded() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return waits_ended_;
}
