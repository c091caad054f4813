#pragma once
// One camera of the camera library: opened by serial number, configured by
// GenICam names, its frames converted to Mono8 or RGB8 on the capture thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "camera_interface/abstract_camera.h"
#include "gxiapi/gxiapi.h"

void OnFrameCallbackFun(GX_FRAME_CALLBACK_PARAM* frame);

class GalaxyDevice : public AbstractCamera {
public:
    explicit GalaxyDevice(const GX_DEVICE_BASE_INFO& base);
    // Stops the stream, unregisters the callback, closes the camera and
    // frees the buffers, whatever state it is left in.
    ~GalaxyDevice() override;

    int open() override;
    int close() override;
    int startGrab() override;
    int stopGrab() override;
    bool isOpened() override;
    bool isGrabbing() const override;
    size_t getMaxImageSize() override;
    int setCommandValue(const char* feature) override;
    int setEnumValue(const char* feature, int64_t value) override;
    int getEnumValue(const char* feature, int64_t& value) override;
    int setEnumValueByString(const char* feature, const char* entry) override;
    int getBoolValue(const char* feature, bool& value) override;
    int setBoolValue(const char* feature, bool value) override;
    int getFloatValue(const char* feature, float& value) override;
    int setFloatValue(const char* feature, float value) override;
    int getIntValue(const char* feature, int& value) override;
    int setIntValue(const char* feature, int value) override;

private:
    friend void OnFrameCallbackFun(GX_FRAME_CALLBACK_PARAM* frame);

    int guard() const;
    int preForAcquisition();
    void unPreForAcquisition();
    void onFrame(const GX_FRAME_CALLBACK_PARAM& frame);

    std::atomic<GX_STATUS> status_{0};
    GX_DEVICE_BASE_INFO dev_base_info_;
    std::atomic<GX_DEV_HANDLE> device_{nullptr};
    std::atomic<bool> isopened_{false};
    std::atomic<bool> isgrabbing_{false};
    int64_t image_width_ = 0;
    int64_t image_height_ = 0;
    int32_t channels_ = 0;
    // Written by the capture thread only between stream on and stream off;
    // their sizes are the capacities every frame is checked against.
    std::vector<uint8_t> p_raw8_image_;
    std::vector<uint8_t> p_image_buffer;
    // Serialises open, close, start and stop of this camera.
    std::mutex op_mtx_;
};
