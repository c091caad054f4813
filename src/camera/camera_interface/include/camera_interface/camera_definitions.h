#pragma once
// Types by which frames leave the camera layer.

#include <cstddef>
#include <cstdint>
#include <functional>

// Transport through which a camera is reached; one bit per transport.
enum class LayerType : int64_t {
    Unknow = 0,
    GigE = 1,
    IEEE1394 = 2,
    USB3 = 4,
    CameraLink = 8,
    Virtual_GigE = 16,
    Virtual_USB3 = 32,
    GenTL_GigE = 64,
};

// One delivered frame. The record and the bytes at pdata belong to the camera
// object and are valid only while the callback runs: keep a copy, never the
// pointer.
struct FrameInfo {
    uint16_t width = 0;
    uint16_t height = 0;
    uint64_t pixelType = 0;  // GigE Vision pixel-format code (ICGvspPixelType)
    uint32_t frameNum = 0;
    uint64_t timeStamp = 0;
    uint32_t frameLen = 0;  // bytes of image at pdata
    uint16_t offsetX = 0;
    uint16_t offsetY = 0;
    uint32_t lostPacket = 0;  // always 0: the camera library reports no count
    uint8_t* pdata = nullptr;
};

using FrameCallback = std::function<void(FrameInfo*)>;

// True when a maximal image size from the camera layer is a failure code (a
// negative status or the all-ones value) rather than a usable buffer size.
inline bool isImageSizeFailure(size_t size) {
    return size == 0 || static_cast<int64_t>(size) < 0;
}
