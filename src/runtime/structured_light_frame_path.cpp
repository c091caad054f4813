// The structured-light frame path: each camera's callback queues its frames
// (or files them into the shot in progress) and feeds its live stream; the
// detection thread keeps each camera's current frame and completes shots.
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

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
        if (camera_mode_ == Trigger) {
            shotPass();
        }
    }
    LOG_INFO(kMainLogger, "Thread exit: {}", kDetectThreadName);
}

void VisionStructLightImpl::shotPass() {
    const size_t whole = 2 * ShotFrames;
    uint64_t shot = 0;
    bool recorded = false;
    bool complete = false;
    size_t left_count = 0;
    size_t right_count = 0;
    std::vector<tamo_vision::Bitmap> left;
    std::vector<tamo_vision::Bitmap> right;
    for (;;) {
        std::chrono::steady_clock::time_point deadline;
        {
            std::lock_guard<std::mutex> lock_l(mtx_l_);
            std::lock_guard<std::mutex> lock_r(mtx_r_);
            // Always the armed shot: one armed while this pass waited
            // replaces the one it began with.
            shot = shot_number_;
            recorded = shot_recorded_;
            deadline = shot_start_ + std::chrono::milliseconds(shot_deadline_ms_.load());
            left_count = image_left_.size();
            right_count = image_right_.size();
            complete = left_count + right_count >= whole;
            if (complete || std::chrono::steady_clock::now() >= deadline) {
                left.swap(image_left_);
                right.swap(image_right_);
                image_left_.clear();
                image_right_.clear();
                break;
            }
        }
        if (!exec_loop_flag_) {
            return;  // stop(): the cameras are closing, nothing is switched
        }
        sem_.try_acquire_for(deadline - std::chrono::steady_clock::now());
        if (!exec_loop_flag_) {
            return;
        }
    }
    if (!complete) {
        LOG_WARNING(kMainLogger,
                    "Pattern shot incomplete at its deadline: {} left and {} right images of {} each; cameras back "
                    "to Continuous",
                    left_count, right_count, ShotFrames);
    }
    if (beginModeSwitchFor(shot)) {
        setCameraMode(Continuous);
        endModeSwitch();
    }
    if (complete && left.size() == ShotFrames && right.size() == ShotFrames) {
        reconstructShot(shot, recorded, left, right);
    }
}

void VisionStructLightImpl::reconstructShot(uint64_t shot, bool recorded, const std::vector<tamo_vision::Bitmap>& left,
                                            const std::vector<tamo_vision::Bitmap>& right) {
    LOG_INFO(kMainLogger, "image_left_.size(),{}", left.size());
    LOG_INFO(kMainLogger, "image_right_.size(),{}", right.size());
    LOG_INFO(kMainLogger, "开始重建");
    // A failed reconstruction leaves the cloud empty, never the last one.
    point_cloud_.clear();
    alg_stereo_calibrator_->constructPointsUnderStereoCoord(left, right, point_cloud_);
    LOG_INFO(kMainLogger, "重建完成");
    if (!recorded) {
        return;
    }
    savePointCloud(point_cloud_);
    // A newer shot armed meanwhile took the recording over and ends it.
    std::lock_guard<std::mutex> lock(mtx_l_);
    if (shot_number_ == shot) {
        record_ = false;
    }
}
