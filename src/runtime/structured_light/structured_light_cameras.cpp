// The structured-light cameras' settings: bringing each camera up, switching
// both between free run and hardware trigger, and the per-camera values that
// clients set and read.
#include <utility>

#include "camera_hub/camera_hub.h"
#include "camera_values.h"
#include "core/core.h"
#include "structured_light_3D_weld_impl.h"

namespace {

// Free-run values that both initCamera and the Continuous branch of setCameraMode write, so a
// camera leaving trigger mode gets the same rate and exposure it was brought up with.
constexpr float kContinuousRate = 60.0f;
constexpr float kContinuousExposure = 60000.0f;
// Written to both cameras only by setCameraMode(Trigger); switching back restores
// kContinuousExposure.
constexpr float kTriggerExposure = 18000.0f;

}  // namespace

void VisionStructLightImpl::initCamera(const std::string& id, bool reverse) {
    auto& hub = CameraHub::Instance();
    hub.open(id);
    const std::string symbol = hub.displaySymbol(id);
    // A camera that fails to open is left with none of the settings below, and the caller is not
    // told: the method returns nothing.
    if (!hub.isOpened(id)) {
        LOG_WARNING(kMainLogger, "Camera {} loading failed.", symbol);
        return;
    }
    LOG_INFO(kMainLogger, "The camera {} was successfully loaded.", symbol);

    // Each write is tried whatever the one before gave: a camera without a
    // feature still gets the others.
    hub.setEnumValueByString(id, "TriggerMode", "Off");
    hub.setEnumValueByString(id, "ExposureAuto", "Off");
    hub.setEnumValueByString(id, "GainAuto", "Off");
    hub.setEnumValueByString(id, "AcquisitionFrameRateMode", "On");
    hub.setFloatValue(id, "AcquisitionFrameRate", kContinuousRate);
    hub.setFloatValue(id, "ExposureTime", kContinuousExposure);
    // One flag mirrors the image on both axes at once; there is no way to flip only one axis.
    hub.setBoolValue(id, "ReverseX", reverse);
    hub.setBoolValue(id, "ReverseY", reverse);

    // Read back so the log shows what the camera holds rather than what was asked; the status of
    // each read is ignored.
    bool reverse_x = false;
    hub.getBoolValue(id, "ReverseX", reverse_x);
    LOG_INFO(kMainLogger, "{}, ReverseX:{}", symbol, reverse_x);
    bool reverse_y = false;
    hub.getBoolValue(id, "ReverseY", reverse_y);
    LOG_INFO(kMainLogger, "{}, ReverseY:{}", symbol, reverse_y);

    // The trigger is prepared now, so a shot only has to turn it on.
    hub.setEnumValueByString(id, "TriggerSource", "Line2");
    hub.setEnumValueByString(id, "TriggerActivation", "RisingEdge");
    hub.setFloatValue(id, "TriggerDelay", 0.0f);
    hub.setEnumValueByString(id, "LineSelector", "Line2");
    hub.setEnumValueByString(id, "LineMode", "Input");
    hub.setEnumValueByString(id, "LineSource", "UserOutput0");
    hub.setEnumValueByString(id, "UserOutputSelector", "UserOutput0");
    hub.setBoolValue(id, "UserOutputValue", false);
}

// Failure is only logged; callers get no result and cannot tell whether grabbing started.
void VisionStructLightImpl::startUpCamera(const std::string& id) {
    auto& hub = CameraHub::Instance();
    hub.startGrab(id);
    const std::string symbol = hub.displaySymbol(id);
    if (hub.isGrabbing(id)) {
        LOG_INFO(kMainLogger, "The camera {} was successfully acquisition.", symbol);
    } else {
        LOG_WARNING(kMainLogger, "Camera {} acquisition failed.", symbol);
    }
}

// Any mode other than Trigger takes the free-run path. Each feature is written to both cameras
// before the next feature, so the two cameras move through the same steps together. Every hub
// status is ignored: 0 is returned and camera_mode_ records the requested mode even if a write
// failed.
int VisionStructLightImpl::setCameraMode(CameraMode camera_mode) {
    auto& hub = CameraHub::Instance();
    const std::string ids[] = {camera_id_l_, camera_id_r_};
    if (camera_mode == Trigger) {
        for (const auto& id : ids) {
            hub.setEnumValueByString(id, "DeviceLinkThroughputLimitMode", "Off");
        }
        for (const auto& id : ids) {
            hub.setEnumValueByString(id, "AcquisitionFrameRateMode", "Off");
        }
        for (const auto& id : ids) {
            hub.setFloatValue(id, "ExposureTime", kTriggerExposure);
        }
        for (const auto& id : ids) {
            // TriggerMode turns on only after frame-rate limiting is off and the trigger exposure
            // is set. TriggerSource is written again even though initCamera already chose Line2.
            hub.setEnumValueByString(id, "TriggerMode", "On");
            hub.setEnumValueByString(id, "TriggerSource", "Line2");
        }
        camera_mode_ = Trigger;
        return 0;
    }
    for (const auto& id : ids) {
        hub.setEnumValueByString(id, "AcquisitionFrameRateMode", "On");
    }
    for (const auto& id : ids) {
        hub.setFloatValue(id, "AcquisitionFrameRate", kContinuousRate);
    }
    for (const auto& id : ids) {
        hub.setFloatValue(id, "ExposureTime", kContinuousExposure);
    }
    for (const auto& id : ids) {
        // TriggerMode goes off last, after the rate and exposure are restored, so free run resumes
        // with the continuous values.
        hub.setEnumValueByString(id, "TriggerMode", "Off");
    }
    camera_mode_ = Continuous;
    return 0;
}

// ---------------------------------------------------------------------------
// Per-camera values

CameraMode VisionStructLightImpl::getCameraMode(const std::string& id) {
    auto& hub = CameraHub::Instance();
    // Asks the camera itself, not camera_mode_, so the answer reflects the device even after a
    // switch that partly failed. Raw value 0 maps to Continuous; any other value, e.g. 1, maps to
    // Trigger.
    const std::string real_id = getCameraRealID(id);
    int64_t value = 0;
    const int status = hub.getEnumValue(real_id, "TriggerMode", value);
    if (status != 0) {
        BRONTAL_LOG(spdlog::level::debug, kMainLogger, "Get Camera TriggerMode failed! {}",
                    hub.getLastErrorString(real_id, status));
        return Continuous;  // a camera that cannot be read is not waiting for a trigger
    }
    return value == 0 ? Continuous : Trigger;
}

// The client's id is mapped to the real camera id; the feature write and failure logging are done
// by setCameraFloat with this message format.
int VisionStructLightImpl::setExposure(const std::string& id, float exp) {
    return setCameraFloat(getCameraRealID(id), "ExposureTime", exp, "Set Camera ExposureTime: {} failed! {}");
}

float VisionStructLightImpl::getExposure(const std::string& id) {
    return getCameraFloat(getCameraRealID(id), "ExposureTime", "get Camera ExposureTime failed! {}");
}

int VisionStructLightImpl::setGain(const std::string& id, float gain) {
    return setCameraFloat(getCameraRealID(id), "Gain", gain, "Set Camera Gain: {} failed! {}");
}

float VisionStructLightImpl::getGain(const std::string& id) {
    return getCameraFloat(getCameraRealID(id), "Gain", "get Camera Gain failed! {}");
}

int VisionStructLightImpl::setFrameRate(const std::string& id, float rate) {
    return setCameraFloat(getCameraRealID(id), "AcquisitionFrameRate", rate,
                      "Set Camera AcquisitionFrameRate: {} failed! {}");
}

// Reads CurrentAcquisitionFrameRate, a different feature from the AcquisitionFrameRate that
// setFrameRate writes, so reading back after a set need not return the value set.
float VisionStructLightImpl::getFrameRate(const std::string& id) {
    return getCameraFloat(getCameraRealID(id), "CurrentAcquisitionFrameRate",
                     "Set Camera CurrentAcquisitionFrameRate failed! {}");
}
