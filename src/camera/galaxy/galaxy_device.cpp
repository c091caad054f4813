/*
 * Drives one camera of the camera library behind AbstractCamera. open() registers
 * OnFrameCallbackFun with this object as its user parameter. startGrab() sizes two byte buffers
 * from the current width, height and pixel format before the stream starts, and stopGrab(),
 * close() and the destructor free them. On the library's capture thread, onFrame() checks each
 * frame against its own geometry. It converts Mono8, 8-bit and 16-bit Bayer, and unpacked
 * 10/12/16-bit mono into Mono8 or RGB8 in p_image_buffer, copies other formats as they come, and
 * hands a FrameInfo to the registered callback. op_mtx_ serialises open, close, start and stop;
 * the feature accessors take no lock.
 */
#include "galaxy_device.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "galaxy_device_enum.h"
#include "gxiapi/dx_image_proc.h"
#include "pixel_format/gvsp_pixel_type.h"

namespace {

using gvsp::pixelType;
using PixelType = ICGvspPixelType;

// These are the two formats a frame can leave as after conversion; the delivered length and
// FrameInfo::pixelType follow from them.
constexpr PixelType kMono8 = PixelType::PixelType_Gvsp_Mono8;
constexpr PixelType kRgb8 = PixelType::PixelType_Gvsp_RGB8_Packed;

// Bayer mosaics of whole bytes a sample are converted to RGB8; the packed ones
// pass unconverted like every other format.
bool isBayer8(PixelType f) { return gvsp::isBayer(f) && gvsp::bitsPerPixel(f) == 8; }
// These are Bayer codes whose pixel takes 16 bits: the unpacked 10, 12 and 16-bit mosaics, e.g.
// BayerGR12 with 0x10 in bits 16..23. Packed mosaics take 12 bits and match neither test.
bool isBayerDeep(PixelType f) { return gvsp::isBayer(f) && gvsp::bitsPerPixel(f) == 16; }

bool isMono8(PixelType f) { return f == kMono8 || f == PixelType::PixelType_Gvsp_Mono8_Signed; }
// Mono14 is not listed, so onFrame sends it down the unconverted path.
bool isMonoDeep(PixelType f) {
    return f == PixelType::PixelType_Gvsp_Mono10 || f == PixelType::PixelType_Gvsp_Mono12 ||
           f == PixelType::PixelType_Gvsp_Mono16;
}

// Bytes a pixel of the camera object's buffer: three for colour and for the
// mosaics that become RGB8, one otherwise.
int channelsOf(PixelType f) { return !gvsp::isMonoClass(f) || isBayer8(f) || isBayerDeep(f) ? 3 : 1; }

// The window of 8 bits that holds the most significant bits of a 16-bit sample.
DX_VALID_BIT GetBestValudBit(PixelType f) {
    // A 10-bit sample keeps bits 2..9 and a 12-bit one bits 4..11. Mono14, Mono16 and the 16-bit
    // mosaics fall to bits 0..7.
    switch (gvsp::sampleBits(f)) {
    case 10: return DX_BIT_2_9;
    case 12: return DX_BIT_4_11;
    default: return DX_BIT_0_7;
    }
}

DX_PIXEL_COLOR_FILTER GetColorFilter(PixelType f) {
    // The library names a mosaic after its top row; by the red site's row, then column.
    static constexpr DX_PIXEL_COLOR_FILTER kByRedSite[2][2] = {{BAYERRG, BAYERGR}, {BAYERGB, BAYERBG}};
    // Non-Bayer formats get NONE, which also keeps redSite's {-1, -1} from indexing the table.
    if (!gvsp::isBayer(f)) {
        return NONE;
    }
    const gvsp::ColourSite red = gvsp::redSite(f);
    // redSite gives {column, row}, while the table is indexed row first. BayerGR8 has red at
    // column 1, row 0, so it gets kByRedSite[0][1] = BAYERGR. BayerGB8 has red at column 0, row 1,
    // giving BAYERGB.
    return kByRedSite[red.row][red.column];
}

// Makes `buffer` hold at least `bytes`; false when memory runs out.
bool reserve(std::vector<uint8_t>& buffer, size_t bytes) {
    // The buffer never shrinks: one already large enough is left as it is, so a smaller frame
    // reuses the larger allocation.
    if (buffer.size() >= bytes) {
        return true;
    }
    try {
        // resize zero-fills the new bytes; when it throws bad_alloc, std::vector leaves the buffer
        // unchanged.
        buffer.resize(bytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Swapping with an empty vector gives the capacity back, which clear() would keep.
void release(std::vector<uint8_t>& buffer) { std::vector<uint8_t>().swap(buffer); }

}  // namespace

void OnFrameCallbackFun(GX_FRAME_CALLBACK_PARAM* frame) {
    // Frames the library marks as not successful are dropped here; pUserParam is the GalaxyDevice
    // passed as `this` in open().
    if (frame == nullptr || frame->status != GX_FRAME_STATUS_SUCCESS || frame->pUserParam == nullptr) {
        return;
    }
    static_cast<GalaxyDevice*>(frame->pUserParam)->onFrame(*frame);
}

GalaxyDevice::GalaxyDevice(const GX_DEVICE_BASE_INFO& base) : dev_base_info_(base) {}

GalaxyDevice::~GalaxyDevice() {
    // This is the same lock as open, close, start and stop, so teardown does not interleave with
    // them.
    std::lock_guard<std::mutex> lock(op_mtx_);
    const GX_DEV_HANDLE device = device_.load();
    if (device != nullptr && isopened_) {
        // The order is stream off, then unregister the callback, then close the device; the
        // buffers are freed only after all three.
        if (isgrabbing_) {
            GXStreamOff(device);
            isgrabbing_ = false;
        }
        GXUnregisterCaptureCallback(device);
        GXCloseDevice(device);
        isopened_ = false;
    }
    // This runs even for a camera never opened; releasing empty vectors does nothing.
    unPreForAcquisition();
}

int GalaxyDevice::guard() const {
    // A camera never opened has no handle. After close() the handle stays set but isopened_ is
    // false, so accessors then get GX_STATUS_OFFLINE.
    if (device_.load() == nullptr) {
        return GX_STATUS_INVALID_HANDLE;
    }
    if (!isopened_) {
        return GX_STATUS_OFFLINE;
    }
    return GX_STATUS_SUCCESS;
}

int GalaxyDevice::open() {
    std::lock_guard<std::mutex> lock(op_mtx_);
    if (isopened_) {
        return status_;  // a second opener finds it open
    }
    // The camera is opened by serial number, requesting exclusive access.
    GX_OPEN_PARAM param{dev_base_info_.szSN, GX_OPEN_SN, GX_ACCESS_EXCLUSIVE};
    GX_DEV_HANDLE device = nullptr;
    status_ = GXOpenDevice(&param, &device);
    if (status_ == GX_STATUS_SUCCESS) {
        device_ = device;
        isopened_ = true;
        // A failed registration is what open() returns, yet the device stays open and isopened_
        // stays true, so close() must still be called.
        status_ = GXRegisterCaptureCallback(device, this, OnFrameCallbackFun);
    }
    return status_;
}

int GalaxyDevice::close() {
    std::lock_guard<std::mutex> lock(op_mtx_);
    const GX_DEV_HANDLE device = device_.load();
    // Only the close result is kept and decides the outcome; a failed unregistration is
    // overwritten.
    status_ = GXUnregisterCaptureCallback(device);
    status_ = GXCloseDevice(device);
    if (status_ == GX_STATUS_SUCCESS) {
        isopened_ = false;
        // Closing stops a running stream with it.
        if (isgrabbing_) {
            isgrabbing_ = false;
            unPreForAcquisition();
            // -1 never equals a width read from the camera, so the next preForAcquisition
            // reallocates instead of matching the cache.
            image_width_ = image_height_ = channels_ = -1;
        }
    }
    return status_;
}

int GalaxyDevice::startGrab() {
    std::lock_guard<std::mutex> lock(op_mtx_);
    const int rc = guard();
    if (rc != GX_STATUS_SUCCESS) {
        return rc;
    }
    if (isgrabbing_) {
        return GX_STATUS_SUCCESS;  // a second starter must not remake buffers in use
    }
    // Buffers are made before the stream starts, so the first frame already finds them sized. If
    // GXStreamOn then fails, they stay allocated and cached for the next start.
    status_ = preForAcquisition();
    if (status_ != GX_STATUS_SUCCESS) {
        return status_;
    }
    status_ = GXStreamOn(device_.load());
    if (status_ == GX_STATUS_SUCCESS) {
        isgrabbing_ = true;
    }
    return status_;
}

int GalaxyDevice::stopGrab() {
    std::lock_guard<std::mutex> lock(op_mtx_);
    const int rc = guard();
    if (rc != GX_STATUS_SUCCESS) {
        return rc;
    }
    // Buffers are freed only once GXStreamOff succeeds; on failure the grabbing flag, the buffers
    // and the cached geometry are left as they were.
    status_ = GXStreamOff(device_.load());
    if (status_ == GX_STATUS_SUCCESS) {
        isgrabbing_ = false;
        unPreForAcquisition();
        image_width_ = image_height_ = channels_ = -1;
    }
    return status_;
}

bool GalaxyDevice::isOpened() { return isopened_; }

bool GalaxyDevice::isGrabbing() const { return isgrabbing_; }

size_t GalaxyDevice::getMaxImageSize() {
    const GX_DEV_HANDLE device = device_.load();
    int64_t width = 0;
    int64_t height = 0;
    int64_t format = 0;
    // This reads the maximum width and height, not the current region, so the size covers any
    // region of the current pixel format.
    status_ = GXGetInt(device, GX_INT_WIDTH_MAX, &width);
    if (status_ == GX_STATUS_SUCCESS) {
        status_ = GXGetInt(device, GX_INT_HEIGHT_MAX, &height);
    }
    if (status_ == GX_STATUS_SUCCESS) {
        status_ = GXGetEnum(device, GX_ENUM_PIXEL_FORMAT, &format);
    }
    if (status_ != GX_STATUS_SUCCESS) {
        // Through int64_t, a negative status becomes a size_t with the top bit set, which
        // isImageSizeFailure recognises.
        return static_cast<size_t>(static_cast<int64_t>(status_.load()));
    }
    // A size the camera cannot mean is a failure, never a buffer size.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        status_ = GX_STATUS_ERROR;
        return static_cast<size_t>(static_cast<int64_t>(GX_STATUS_ERROR));
    }
    // Example: 1920 x 1200 in BayerRG8 gives 1920 * 1200 * 3 = 6,912,000 bytes; in Mono12 it gives
    // 1920 * 1200 * 1 = 2,304,000.
    return static_cast<size_t>(width) * static_cast<size_t>(height) *
           static_cast<size_t>(channelsOf(pixelType(static_cast<uint32_t>(format))));
}

int GalaxyDevice::setCommandValue(const char* feature) {
    const int rc = guard();
    // Feature names go through the tables of galaxy_device_enum.h; a name not found reaches the
    // library as kUnknownFeature.
    return rc != GX_STATUS_SUCCESS ? rc : GXSendCommand(device_.load(), getCommandFeatureStr(feature));
}

int GalaxyDevice::setEnumValue(const char* feature, int64_t value) {
    const int rc = guard();
    return rc != GX_STATUS_SUCCESS ? rc : GXSetEnum(device_.load(), getEnumFeatureStr(feature), value);
}

int GalaxyDevice::getEnumValue(const char* feature, int64_t& value) {
    const int rc = guard();
    return rc != GX_STATUS_SUCCESS ? rc : GXGetEnum(device_.load(), getEnumFeatureStr(feature), &value);
}

int GalaxyDevice::setEnumValueByString(const char* feature, const char* entry) {
    const int rc = guard();
    // Both the feature and the entry name are looked up; an unknown entry is passed on as the
    // value -1.
    return rc != GX_STATUS_SUCCESS ? rc
                                   : GXSetEnum(device_.load(), getEnumFeatureStr(feature), getEnumEntry(feature, entry));
}

int GalaxyDevice::getBoolValue(const char* feature, bool& value) {
    const int rc = guard();
    return rc != GX_STATUS_SUCCESS ? rc : GXGetBool(device_.load(), getBoolFeatureStr(feature), &value);
}

int GalaxyDevice::setBoolValue(const char* feature, bool value) {
    const int rc = guard();
    return rc != GX_STATUS_SUCCESS ? rc : GXSetBool(device_.load(), getBoolFeatureStr(feature), value);
}

int GalaxyDevice::getFloatValue(const char* feature, float& value) {
    const int rc = guard();
    if (rc != GX_STATUS_SUCCESS) {
        return rc;
    }
    double read = 0.0;
    status_ = GXGetFloat(device_.load(), getFloatFeatureStr(feature), &read);
    // The library reads a double; it is narrowed to float and assigned even when the read failed.
    value = static_cast<float>(read);
    return status_;
}

int GalaxyDevice::setFloatValue(const char* feature, float value) {
    const int rc = guard();
    return rc != GX_STATUS_SUCCESS ? rc
                                   : GXSetFloat(device_.load(), getFloatFeatureStr(feature), static_cast<double>(value));
}

int GalaxyDevice::getIntValue(const char* feature, int& value) {
    const int rc = guard();
    if (rc != GX_STATUS_SUCCESS) {
        return rc;
    }
    int64_t read = 0;
    status_ = GXGetInt(device_.load(), getIntFeatureStr(feature), &read);
    // The 64-bit reading is narrowed to int by static_cast and assigned whatever the status.
    value = static_cast<int>(read);
    return status_;
}

int GalaxyDevice::setIntValue(const char* feature, int value) {
    const int rc = guard();
    return rc != GX_STATUS_SUCCESS ? rc : GXSetInt(device_.load(), getIntFeatureStr(feature), static_cast<int64_t>(value));
}

// startGrab() calls this with op_mtx_ held. It reads the current region, not the maximum, and
// keeps the existing buffers when width, height and channel count match the last successful call.
int GalaxyDevice::preForAcquisition() {
    const GX_DEV_HANDLE device = device_.load();
    int64_t width = 0;
    int64_t height = 0;
    int64_t format = 0;
    GX_STATUS rc = GXGetInt(device, GX_INT_WIDTH, &width);
    if (rc == GX_STATUS_SUCCESS) {
        rc = GXGetInt(device, GX_INT_HEIGHT, &height);
    }
    if (rc == GX_STATUS_SUCCESS) {
        rc = GXGetEnum(device, GX_ENUM_PIXEL_FORMAT, &format);
    }
    if (rc != GX_STATUS_SUCCESS) {
        return rc;
    }
    // These are the same bounds as in getMaxImageSize; a width above 65535 would not fit
    // FrameInfo's 16-bit fields.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        return GX_STATUS_ERROR;
    }
    const int32_t channels = channelsOf(pixelType(static_cast<uint32_t>(format)));
    if (width == image_width_ && height == image_height_ && channels == channels_) {
        return GX_STATUS_SUCCESS;
    }
    // The buffers are freed first because reserve() never shrinks; without this, a smaller region
    // would keep the larger buffers.
    unPreForAcquisition();
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Example: 640 x 480 BayerRG12 gives 3 channels, so 921,600 bytes for the output and 307,200
    // for the 8-bit intermediate that 16-bit mosaics go through.
    if (!reserve(p_image_buffer, pixels * static_cast<size_t>(channels)) || !reserve(p_raw8_image_, pixels)) {
        // On failure neither buffer is kept and the cached geometry is not updated, so a later
        // start tries again.
        unPreForAcquisition();
        return GX_STATUS_ERROR;
    }
    image_width_ = width;
    image_height_ = height;
    channels_ = channels;
    return GX_STATUS_SUCCESS;
}

void GalaxyDevice::unPreForAcquisition() {
    release(p_image_buffer);
    release(p_raw8_image_);
}

// This runs on the library's capture thread and takes no lock.
void GalaxyDevice::onFrame(const GX_FRAME_CALLBACK_PARAM& frame) {
    // The 65535 bound keeps the uint16_t casts into FrameInfo exact; a negative nImgSize is
    // rejected before it becomes size_t.
    if (frame.nWidth <= 0 || frame.nHeight <= 0 || frame.nWidth > 65535 || frame.nHeight > 65535 ||
        frame.pImgBuf == nullptr || frame.nImgSize < 0) {
        return;
    }
    const auto width = static_cast<VxUint32>(frame.nWidth);
    const auto height = static_cast<VxUint32>(frame.nHeight);
    const PixelType f = pixelType(static_cast<uint32_t>(frame.nPixelFormat));
    const size_t pixels = static_cast<size_t>(width) * height;
    const size_t length = pixels * static_cast<size_t>(channelsOf(f));
    const size_t received = static_cast<size_t>(frame.nImgSize);
    const auto* src = static_cast<const uint8_t*>(frame.pImgBuf);

    // A frame larger than the buffers made at start (region or format changed
    // while grabbing) grows them; without memory it is dropped.
    if (!reserve(p_image_buffer, length)) {
        return;
    }
    PixelType out = f;
    if (isMono8(f)) {
        if (received < pixels) {
            return;  // shorter than its geometry: never read past it
        }
        std::memcpy(p_image_buffer.data(), src, pixels);
        // Mono8_Signed is copied byte for byte but labelled Mono8.
        out = kMono8;
    } else if (isBayer8(f)) {
        if (received < pixels) {
            return;
        }
        // A failed conversion leaves out equal to f, so the frame is labelled with its camera
        // format.
        if (DxRaw8toRGB24(src, p_image_buffer.data(), width, height, RAW2RGB_NEIGHBOUR, GetColorFilter(f), false) ==
            DX_OK) {
            out = kRgb8;
        }
    } else if (isBayerDeep(f)) {
        // A 16-bit mosaic needs two bytes a sample. The 8-bit intermediate is grown here too when
        // the frame exceeds the size made at start.
        if (received < 2 * pixels || !reserve(p_raw8_image_, pixels)) {
            return;
        }
        // The conversion takes two steps: the 16-bit samples are cut to GetBestValudBit's 8-bit
        // window in p_raw8_image_, then demosaiced into p_image_buffer.
        if (DxRaw16toRaw8(src, p_raw8_image_.data(), width, height, GetBestValudBit(f)) == DX_OK &&
            DxRaw8toRGB24(p_raw8_image_.data(), p_image_buffer.data(), width, height, RAW2RGB_NEIGHBOUR,
                          GetColorFilter(f), false) == DX_OK) {
            out = kRgb8;
        }
    } else if (isMonoDeep(f)) {
        if (received < 2 * pixels) {
            return;
        }
        // Deep mono is reduced straight into the output, one byte a pixel, which fits because
        // channelsOf gives 1 for it.
        if (DxRaw16toRaw8(src, p_image_buffer.data(), width, height, GetBestValudBit(f)) == DX_OK) {
            out = kMono8;
        }
    } else {
        // Unconverted formats: copy what the frame holds, no more; the rest
        // of the buffer is zero.
        const size_t n = std::min(length, received);
        std::memcpy(p_image_buffer.data(), src, n);
        // Example: RGB8 at 640 x 480 has length 921,600; a frame of 900,000 bytes is copied whole
        // and the last 21,600 bytes are zeroed.
        std::memset(p_image_buffer.data() + n, 0, length - n);
    }
    // Example: BayerBG10 at 640 x 480 converted to RGB8 delivers 921,600 bytes, and Mono12
    // converted to Mono8 delivers 307,200. An unconverted format delivers length.
    const size_t delivered = out == kMono8 ? pixels : (out == kRgb8 ? pixels * 3 : length);
    FrameInfo info;
    info.width = static_cast<uint16_t>(width);
    info.height = static_cast<uint16_t>(height);
    info.pixelType = gvsp::code(out);
    // The frame ID and the offsets are narrowed to the widths of the FrameInfo fields.
    info.frameNum = static_cast<uint32_t>(frame.nFrameID);
    info.timeStamp = frame.nTimestamp;
    info.frameLen = static_cast<uint32_t>(delivered);
    info.offsetX = static_cast<uint16_t>(frame.nOffsetX);
    info.offsetY = static_cast<uint16_t>(frame.nOffsetY);
    info.lostPacket = 0;
    info.pdata = p_image_buffer.data();
    // The callback is called last, once the buffer holds the whole frame.
    doFrameCallback(&info);
}
