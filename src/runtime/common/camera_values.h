#pragma once

#include <string>

#include "camera_hub/camera_hub.h"
#include "core/core.h"

// A float feature of one camera, as both runtimes set and read them: a
// failure is logged at Debug with the camera library's reason, and a value
// that could not be read is 0.

inline int setCameraFloat(const std::string& id, const char* feature, float value, const char* failure) {
    auto& hub = CameraHub::Instance();
    const int status = hub.setFloatValue(id, feature, value);
    if (status != 0) {
        BRONTAL_LOG(spdlog::level::debug, kMainLogger, fmt::runtime(failure), value, hub.getLastErrorString(id, status));
    }
    return status;
}

inline float getCameraFloat(const std::string& id, const char* feature, const char* failure) {
    auto& hub = CameraHub::Instance();
    float value = 0.0f;
    const int status = hub.getFloatValue(id, feature, value);
    if (status != 0) {
        BRONTAL_LOG(spdlog::level::debug, kMainLogger, fmt::runtime(failure), hub.getLastErrorString(id, status));
        return 0.0f;
    }
    return value;
}
