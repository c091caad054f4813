#pragma once
// A camera object of a plug-in: opens the device, configures it by GenICam
// feature names and hands frames to the registered callback.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "camera_interface/camera_definitions.h"

class AbstractCamera {
public:
    AbstractCamera() = default;
    virtual ~AbstractCamera() = default;
    AbstractCamera(const AbstractCamera&) = delete;
    AbstractCamera& operator=(const AbstractCamera&) = delete;

    virtual int open() = 0;
    virtual int close() = 0;
    virtual int startGrab() = 0;
    virtual int stopGrab() = 0;
    virtual bool isOpened() = 0;
    virtual bool isGrabbing() const = 0;
    // Bytes of the largest converted frame; a failure is its negative code
    // converted to size_t (see isImageSizeFailure).
    virtual size_t getMaxImageSize() = 0;
    virtual int setCommandValue(const char* feature) = 0;
    virtual int setEnumValue(const char* feature, int64_t value) = 0;
    virtual int getEnumValue(const char* feature, int64_t& value) = 0;
    virtual int setEnumValueByString(const char* feature, const char* entry) = 0;
    virtual int getBoolValue(const char* feature, bool& value) = 0;
    virtual int setBoolValue(const char* feature, bool value) = 0;
    virtual int getFloatValue(const char* feature, float& value) = 0;
    virtual int setFloatValue(const char* feature, float value) = 0;
    virtual int getIntValue(const char* feature, int& value) = 0;
    virtual int setIntValue(const char* feature, int value) = 0;

    // The callback may be replaced while the capture thread delivers a frame:
    // the exchange is atomic, and a call in flight finishes on the old one.
    void registerFrameCallBack(const FrameCallback& cb);
    void deregisterFrameCallBack();

protected:
    void doFrameCallback(FrameInfo* frame);

private:
    std::shared_ptr<const FrameCallback> cb_;
};
