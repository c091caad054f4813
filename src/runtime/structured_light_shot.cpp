// The projector, pattern shots and their recording: a shot is armed here and
// completed by the detection thread (structured_light_frame_path.cpp).
#include <chrono>
#include <mutex>

#include "camera_hub/camera_hub.h"
#include "core/core.h"
#include "global/global.h"
#include "peripheral/peripheral.h"
#include "runtime/structured_light_3D_weld_impl.h"
#include "structured_light_point_cloud.h"

// ---------------------------------------------------------------------------
// Turns of the camera-mode switch

void VisionStructLightImpl::beginModeSwitch() {
    std::unique_lock<std::mutex> lock(mtx_l_);
    mode_cv_.wait(lock, [this] { return !mode_switching_; });
    mode_switching_ = true;
}

bool VisionStructLightImpl::beginModeSwitchFor(uint64_t shot) {
    std::unique_lock<std::mutex> lock(mtx_l_);
    mode_cv_.wait(lock, [this] { return !mode_switching_; });
    if (shot_number_ != shot) {
        return false;  // a newer shot owns the cameras now
    }
    mode_switching_ = true;
    return true;
}

void VisionStructLightImpl::endModeSwitch() {
    {
        std::lock_guard<std::mutex> lock(mtx_l_);
        mode_switching_ = false;
    }
    mode_cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Shots

int VisionStructLightImpl::triggerPhoto() {
    return shoot(false);
}

int VisionStructLightImpl::shoot(bool record) {
    auto& hub = CameraHub::Instance();
    // One shot is armed at a time, and no pass switches the cameras back
    // in the middle of it.
    beginModeSwitch();
    // Grabbing stopped: no frame callback runs while the shot is armed.
    hub.allStopGrab();
    {
        std::lock_guard<std::mutex> lock_l(mtx_l_);
        std::lock_guard<std::mutex> lock_r(mtx_r_);
        ++shot_number_;
        shot_start_ = std::chrono::steady_clock::now();
        if (record) {
            record_ = true;
        }
        shot_recorded_ = record_;
        image_left_.clear();
        image_right_.clear();
        while (image_buffer_l_.size() > 0) {
            image_buffer_l_.dropOldest();
        }
        while (image_buffer_r_.size() > 0) {
            image_buffer_r_.dropOldest();
        }
    }
    setCameraMode(Trigger);
    // Wakes the detection thread, which sees Trigger and counts this shot.
    sem_.release();
    hub.allStartGrab();
    const int status = Peripheral::Instance().dlp().projectOnce();
    endModeSwitch();
    return status;
}

// ---------------------------------------------------------------------------
// Projector

int VisionStructLightImpl::openDlp(bool enable) {
    beginModeSwitch();
    setCameraMode(Continuous);
    endModeSwitch();
    return Peripheral::Instance().dlp().projectImage(enable);
}

bool VisionStructLightImpl::getDlpStatus() {
    return Peripheral::Instance().dlp().status();
}

int VisionStructLightImpl::setBrightness(float value) {
    return Peripheral::Instance().dlp().setDlpBrightness(value);
}

float VisionStructLightImpl::getBrightness() {
    return Peripheral::Instance().dlp().getDlpBrightness();
}

// ---------------------------------------------------------------------------
// Recording

int VisionStructLightImpl::recordPointCloud() {
    // A query that fails throws: the caller gets an error, not a refusal.
    const double ratio = askFreeSpace(free_space_percent_);
    if (ratio < kMinFreePercent) {
        LOG_WARNING(kMainLogger, "Not enough Storage space,storage space availability is {} %,less than {} %", ratio,
                    static_cast<int>(kMinFreePercent));
        return -1;
    }
    return shoot(true);
}

int VisionStructLightImpl::savePointCloud(const std::vector<tamo_vision::Point3_<float>>& cloud) {
    const std::string dir = getWorkspace() + "/data/" + getSystemTimestamp("%Y%m%d");
    if (!existDir(dir)) {
        return 0;  // existDir has said why
    }
    const std::string path = dir + "/point_cloud" + getSystemTimestamp("%H%M%S") + ".txt";
    LOG_INFO(kMainLogger, "开始保存");
    if (!writePointCloudFile(path, cloud)) {
        LOG_ERROR(kMainLogger, "Failed to write the point cloud file: {}", path);
        return -1;
    }
    LOG_INFO(kMainLogger, "保存成功");
    return 0;
}
