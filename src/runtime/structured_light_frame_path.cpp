// The structured-light frame path: each camera's callback queues its frames
// (or files them into the shot in progress) and feeds its live stream; the
// detection thread keeps each camera's current frame.
#include <pthread.h>

#include <chrono>
#include <utility>

#include "core/core.h"
#include "global/global.h"
#include "runtime/structured_light_3D_weld_impl.h"

namespace {

constexpr int kDetectCpu = 4;
// 16 characters: the system refuses the name and the thread keeps its own.
constexpr const char* kDetectThreadName = "3D_VISION_DETECT";

// Capture stamps on a clock that never jumps with the wall time.
double monotonicSeconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Camera callbacks and live streams

void VisionStructLightImpl::callbackL(FrameInfo* info) {
    acceptFrame(info, CameraPath{mtx_l_, image_buffer_l_, image_left_, "left"});
}

void VisionStructLightImpl::callbackR(FrameInfo* info) {
    acceptFrame(info, CameraPath{mtx_r_, image_buffer_r_, image_right_, "right"});
}

void VisionStructLightImpl::acceptFrame(FrameInfo* info, const CameraPath& path) {
    if (info == nullptr) {
        return;
    }
    const int type = frameImageType(info->pixelType);
    if (type < 0) {
        LOG_WARNING(kMainLogger, "Camera pixel type is not supported. Type:{}", info->pixelType);
        return;
    }
    // Nothing to copy: the camera delivered no image.
    if (info->pdata == nullptr || info->width == 0 || info->height == 0) {
        return;
    }
    if (!path.queue.hasRoom()) {
        return;
    }
    // The one copy, and the encoding for a watcher, before any lock: the
    // detection thread never waits for either.
    tamo_vision::Bitmap owned = path.queue.copyFrame(*info, type);
    if (owned.empty()) {
        return;
    }
    sendStream(owned, path.alias);
    {
        std::lock_guard<std::mutex> lock(path.mtx);
        if (camera_mode_ == Trigger) {
            path.shot.push_back(std::move(owned));
            sem_.release();
            return;
        }
    }
    // Outside the camera mutex: the queue wakes the detection thread itself.
    path.queue.push(std::move(owned), monotonicSeconds());
}

void VisionStructLightImpl::sendStream(const tamo_vision::Bitmap& img, const std::string& fake_id) {
    const std::string id = getCameraRealID(fake_id);
    if (id.empty()) {
        return;
    }
    if (id == camera_id_l_) {
        stream_.send(img, 0);
    } else if (id == camera_id_r_) {
        stream_.send(img, 1);
    }
}

void VisionStructLightImpl::setStreamBuffer(int count, size_t buffer_size) {
    stream_.setUp(count, buffer_size);
}

// ---------------------------------------------------------------------------
// Detection thread

void VisionStructLightImpl::exec() {
    pthread_setname_np(pthread_self(), kDetectThreadName);
    if (set_cpu_affinity(kDetectCpu) == 0) {
        LOG_INFO(kMainLogger, "Vision detect thread set cpu 4 affinity successful!");
    } else {
        LOG_WARNING(kMainLogger, "Vision detect thread set cpu 4 affinity failed!");
    }
    LOG_INFO(kMainLogger, "Thread start: {}", kDetectThreadName);

    // The loop flag is not set here: a stop() that comes before this thread
    // runs must still end it.
    while (exec_loop_flag_) {
        sem_.acquire();
        if (!exec_loop_flag_) {
            break;
        }
        // Each camera's oldest frame becomes its current one; a wake-up for
        // one camera's frame leaves the other camera's queue as it is.
        tamo_vision::Bitmap frame;
        double stamp = 0.0;
        image_buffer_l_.takeOldest(frame, stamp);
        image_buffer_r_.takeOldest(frame, stamp);
    }
    LOG_INFO(kMainLogger, "Thread exit: {}", kDetectThreadName);
}
