// The structured-light frame path: each camera's callback queues its frames
// (or files them into the shot in progress) and feeds its live stream; the
// detection thread keeps each camera's current frame and completes shots.

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "global/global.h"
#include "structured_light_3D_weld_impl.h"

namespace {

// A request's time as the log names it: the local date and time.
std::string localTimeText(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    return std::string(text, std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local));
}

}  // namespace

// ---------------------------------------------------------------------------
// Camera callbacks and live streams

void VisionStructLightImpl::callbackL(FrameInfo* info) {
    acceptFrame(info, CameraPath{image_buffer_l_, PatternShot::Left, "left"});
}

void VisionStructLightImpl::callbackR(FrameInfo* info) {
    acceptFrame(info, CameraPath{image_buffer_r_, PatternShot::Right, "right"});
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
    if (shot_.offer(path.side, owned, info->timeStamp)) {
        detection_.wake().release();
        return;
    }
    // The queue wakes the detection thread itself.
    path.queue.push(std::move(owned), FrameQueue::now(), info->frameNum);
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

// The thread's name, pinning and opening and closing lines are the part's
// (parts/detection_thread.h); this is its body.
void VisionStructLightImpl::exec() {
    while (detection_.running()) {
        detection_.wake().acquire();
        if (!detection_.running()) {
            break;
        }
        // Each camera's oldest frame becomes its current one; a wake-up for
        // one camera's frame leaves the other camera's queue as it is.
        tamo_vision::Bitmap frame;
        double stamp = 0.0;
        image_buffer_l_.takeOldest(frame, stamp);
        image_buffer_r_.takeOldest(frame, stamp);
        if (shot_.progress().armed) {
            shotPass();
        }
    }
}

void VisionStructLightImpl::shotPass() {
    // Until the file is written: a request waiting meanwhile must not take
    // the next shot for one whose pass never comes.
    const PatternShot::Pass pass(shot_);
    PatternShot::Taken taken;
    for (;;) {
        // Always the armed shot: one that took over while this pass waited
        // replaces the one it began with.
        const PatternShot::Progress p = shot_.progress();
        if (!p.armed) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (shot_.takeIfDone(p.number, now, taken)) {
            break;
        }
        if (!detection_.running()) {
            return;  // stop(): the cameras are closing, nothing is switched
        }
        detection_.wake().try_acquire_for(p.deadline - now);
        if (!detection_.running()) {
            return;
        }
    }
    if (!shot_.complete(taken)) {
        warnIncomplete(taken);
    }
    if (shot_.beginSwitchFor(taken.number)) {
        setCameraMode(Continuous);
        shot_.finish(taken.number);
    }
    if (shot_.complete(taken)) {
        reconstructShot(taken);
    }
}

void VisionStructLightImpl::warnIncomplete(const PatternShot::Taken& shot) {
    const size_t left = shot.left.size();
    const size_t right = shot.right.size();
    // Frames enough but of different triggers (a camera took one twice),
    // or all in but split unevenly (one camera took a trigger twice and the
    // other missed one).
    const bool counted = left == ShotFrames && right == ShotFrames;
    const char* when = counted                            ? " with images of different triggers"
                       : left + right < 2 * ShotFrames ? " at its deadline"
                                                       : " with all its images in";
    const std::string paired =
        counted ? ", " + std::to_string(shot.pairs) + " of them exposed at the same trigger" : std::string();
    std::string pending;
    if (shot.recorded) {
        pending = "; the recording asked for at " + localTimeText(shot.asked) +
                  " stays pending for the next complete shot";
    }
    LOG_WARNING(kMainLogger,
                "Pattern shot incomplete{}: {} left and {} right images of {} each{}; cameras back to Continuous{}",
                when, left, right, ShotFrames, paired, pending);
}

void VisionStructLightImpl::reconstructShot(const PatternShot::Taken& shot) {
    LOG_INFO(kMainLogger, "image_left_.size(),{}", shot.left.size());
    LOG_INFO(kMainLogger, "image_right_.size(),{}", shot.right.size());
    LOG_INFO(kMainLogger, "开始重建");
    // A failed reconstruction leaves the cloud empty, never the last one.
    point_cloud_.clear();
    const int code = alg_stereo_calibrator_->constructPointsUnderStereoCoord(shot.left, shot.right, point_cloud_);
    LOG_INFO(kMainLogger, "重建完成");
    if (code == tamo_vision::lvNotCalibrated) {
        // The library's own Warning does not reach the log.
        LOG_WARNING(kMainLogger,
                    "The point cloud is empty: no stereo calibration was loaded ({}/config/stereo_camera_internl.json "
                    "is missing or was refused)",
                    getWorkspace());
    }
    if (shot.recorded) {
        saveCloud(point_cloud_, localTimeText(shot.asked));
    }
}
