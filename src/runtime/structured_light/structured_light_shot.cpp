// The projector, pattern shots and their recording: a shot is armed here and
// completed by the detection thread (structured_light_frame_path.cpp).
#include <filesystem>
#include <system_error>

#include "camera_hub/camera_hub.h"
#include "core/core.h"
#include "core/stored_file.h"
#include "global/global.h"
#include "peripheral/peripheral.h"
#include "structured_light_3D_weld_impl.h"
#include "structured_light_point_cloud.h"

// ---------------------------------------------------------------------------
// Shots

int VisionStructLightImpl::triggerPhoto() {
    return shoot(false);
}

int VisionStructLightImpl::shoot(bool record) {
    auto& hub = CameraHub::Instance();
    // A shot in flight ends its pass first: this request gets a shot of its
    // own rather than cutting that one short.
    if (!shot_.beginSwitch()) {
        LOG_ERROR(kMainLogger, "Pattern shot refused: the runtime is stopping");
        return -1;
    }
    // Grabbing stopped: no frame callback runs while the shot is armed.
    hub.allStopGrab();
    while (image_buffer_l_.size() > 0) {
        image_buffer_l_.dropOldest();
    }
    while (image_buffer_r_.size() > 0) {
        image_buffer_r_.dropOldest();
    }
    shot_.arm(record);
    setCameraMode(Trigger);
    // Wakes the detection thread, which finds the armed shot and counts it.
    detection_.wake().release();
    hub.allStartGrab();
    const int status = Peripheral::Instance().dlp().projectOnce();
    // The shot stays in flight until its pass has switched the cameras back.
    shot_.endSwitch();
    return status;
}

void VisionStructLightImpl::switchToContinuous() {
    if (shot_.beginSwitch()) {
        setCameraMode(Continuous);
        shot_.endSwitch();
    }
}

// ---------------------------------------------------------------------------
// Projector

int VisionStructLightImpl::openDlp(bool enable) {
    switchToContinuous();
    return Peripheral::Instance().dlp().projectImage(enable);
}

bool VisionStructLightImpl::getDlpStatus() {
    return Peripheral::Instance().dlp().status();
}

int VisionStructLightImpl::setBrightness(float value) {
    // The projector takes the brightness as its blue LED current, value x
    // 1000 in 16 bits: a value whose current is negative, does not fit or is
    // no number would reach it as some other current.
    const float current = value * 1000.0f;
    if (!(current >= 0.0f && current < 65536.0f)) {
        return -1;
    }
    return Peripheral::Instance().dlp().setDlpBrightness(value);
}

float VisionStructLightImpl::getBrightness() {
    return Peripheral::Instance().dlp().getDlpBrightness();
}

// ---------------------------------------------------------------------------
// Recording

int VisionStructLightImpl::recordPointCloud() {
    // A query that fails throws: the caller gets an error, not a refusal.
    const double ratio = askFreeSpace(free_space_percent_, getWorkspace() + "/data");
    if (ratio < kMinFreePercent) {
        LOG_WARNING(kMainLogger, "Not enough Storage space,storage space availability is {} %,less than {} %", ratio,
                    static_cast<int>(kMinFreePercent));
        return -1;
    }
    return shoot(true);
}

int VisionStructLightImpl::savePointCloud(const std::vector<tamo_vision::Point3_<float>>& cloud) {
    return saveCloud(cloud, {});
}

int VisionStructLightImpl::saveCloud(const std::vector<tamo_vision::Point3_<float>>& cloud,
                                     const std::string& asked) {
    if (before_cloud_write_) {
        before_cloud_write_();
    }
    const std::string data = getWorkspace() + "/data";
    const std::string dir = data + "/" + getSystemTimestamp("%Y%m%d");
    const std::string path = dir + "/point_cloud" + getSystemTimestamp("%H%M%S") + ".txt";
    std::error_code ec;
    const bool data_made = !std::filesystem::exists(data, ec);
    const bool day_made = data_made || !std::filesystem::exists(dir, ec);
    std::string reason;
    if (!existDir(dir, &reason)) {
        LOG_ERROR(kMainLogger, "Failed to write the point cloud file: {}: {}", path, reason);
        return 0;  // nothing written; the recording is over all the same
    }
    // The file's rename is flushed in its folder; a folder made here must
    // keep its own entry too, or a power cut loses the day's first cloud
    // with it.
    if (data_made) {
        syncDirectoryOf(data);
    }
    if (day_made) {
        syncDirectoryOf(dir);
    }
    LOG_INFO(kMainLogger, "开始保存");
    // The name has seconds: a second save within one replaces the first.
    const bool replaces = std::filesystem::exists(path, ec);
    if (!writePointCloudFile(path, cloud, &reason)) {
        LOG_ERROR(kMainLogger, "Failed to write the point cloud file: {}: {}", path, reason);
        return -1;
    }
    LOG_INFO(kMainLogger, "保存成功");
    if (replaces) {
        LOG_WARNING(kMainLogger, "Point cloud file {} replaced the cloud an earlier save wrote in the same second",
                    path);
    }
    if (asked.empty()) {
        LOG_INFO(kMainLogger, "Point cloud file written: {} ({} points)", path, cloud.size());
    } else {
        LOG_INFO(kMainLogger, "Point cloud file written: {} ({} points) for the recording asked for at {}", path,
                 cloud.size(), asked);
    }
    return 0;
}
