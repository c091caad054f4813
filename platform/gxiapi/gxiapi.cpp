/*
 * Puts the camera library's C interface over simulated cameras. One process-wide Library record,
 * guarded by one mutex, holds the init flag, the list from the last search, one camera object per
 * serial number, the table of open handles and the last error. A handle is a counter value cast to
 * a pointer and maps to a shared camera. Per-device calls go through cameraOf and withCamera,
 * which copy the shared pointer under the lock and then call the camera outside it. Each failure
 * is stored as a code and text for GXGetLastError, and callers must run GXInitLib, then
 * GXUpdateAllDeviceList, before a device can be opened by serial.
 */
#include "gxiapi/gxiapi.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/camera.h"

namespace {

// One entry of the handle table; its shared reference keeps the camera alive for a call already
// under way even if the handle is closed meanwhile.
struct OpenDevice {
    std::shared_ptr<sim::SimCamera> camera;
};

struct Library {
    std::mutex mtx;
    bool initialised = false;
    std::vector<sim::CameraSpec> list;  // result of the last search
    // Cameras stay powered for the life of the process, so feature values
    // survive closing and reopening.
    std::map<std::string, std::shared_ptr<sim::SimCamera>> cameras;
    // Keyed by the integer value handed out as GX_DEV_HANDLE.
    std::map<uintptr_t, OpenDevice> handles;
    // Starts at 1 and only grows, so no handle equals a null pointer and a closed handle's value
    // is not handed out again.
    uintptr_t next_handle = 1;
    // Written only by failures: a successful call leaves the previous error in place.
    GX_STATUS last_code = GX_STATUS_SUCCESS;
    std::string last_text = "No error";
};

// Never destroyed: capture threads and late callers at process exit must
// not meet a library that is gone.
Library& lib() {
    static Library* l = new Library();
    return *l;
}

// Fallback text for a failure recorded without its own text.
const char* defaultText(GX_STATUS code) {
    switch (code) {
    case GX_STATUS_SUCCESS: return "No error";
    case GX_STATUS_ERROR: return "Unspecified error";
    case GX_STATUS_NOT_FOUND_TL: return "No transport layer found";
    case GX_STATUS_NOT_FOUND_DEVICE: return "Device not found";
    case GX_STATUS_OFFLINE: return "Device is offline";
    case GX_STATUS_INVALID_PARAMETER: return "Invalid parameter";
    case GX_STATUS_INVALID_HANDLE: return "Invalid handle";
    case GX_STATUS_INVALID_CALL: return "Invalid call";
    case GX_STATUS_INVALID_ACCESS: return "Access denied";
    case GX_STATUS_NEED_MORE_BUFFER: return "Buffer too small";
    case GX_STATUS_ERROR_TYPE: return "Feature of another type";
    case GX_STATUS_OUT_OF_RANGE: return "Value out of range";
    case GX_STATUS_NOT_IMPLEMENTED: return "Not implemented";
    case GX_STATUS_NOT_INIT_API: return "Library not initialised";
    case GX_STATUS_TIMEOUT: return "Time-out";
    default: return "Unknown error";
    }
}

// Records a failure (under the library mutex) and returns its code.
GX_STATUS recordLocked(GX_STATUS code, const std::string& text) {
    if (code != GX_STATUS_SUCCESS) {
        lib().last_code = code;
        // For example code -5 with empty text is stored as "{-5}{Invalid parameter}".
        lib().last_text = "{" + std::to_string(code) + "}{" + (text.empty() ? defaultText(code) : text) + "}";
    }
    return code;
}

// Takes the mutex itself, so it must not be called while mtx is held (std::mutex is not
// recursive); use recordLocked there.
GX_STATUS record(GX_STATUS code, const std::string& text = std::string()) {
    if (code == GX_STATUS_SUCCESS) {
        return code;
    }
    std::lock_guard<std::mutex> lock(lib().mtx);
    return recordLocked(code, text);
}

// The camera behind an open handle, or the status that refuses the call.
GX_STATUS cameraOf(GX_DEV_HANDLE device, std::shared_ptr<sim::SimCamera>& camera) {
    std::lock_guard<std::mutex> lock(lib().mtx);
    // The init check comes first, so an uninitialised library answers NOT_INIT_API even for a bad
    // handle.
    if (!lib().initialised) {
        return recordLocked(GX_STATUS_NOT_INIT_API, "");
    }
    auto it = lib().handles.find(reinterpret_cast<uintptr_t>(device));
    // A null device casts to 0, which next_handle never hands out, so either test refuses it.
    if (device == nullptr || it == lib().handles.end()) {
        return recordLocked(GX_STATUS_INVALID_HANDLE, "");
    }
    // The copy keeps the camera alive after the lock is released below.
    camera = it->second.camera;
    return GX_STATUS_SUCCESS;
}

template <typename Call>
GX_STATUS withCamera(GX_DEV_HANDLE device, Call call) {
    std::shared_ptr<sim::SimCamera> camera;
    GX_STATUS rc = cameraOf(device, camera);
    if (rc != GX_STATUS_SUCCESS) {
        return rc;
    }
    // Runs without the library lock, so a slow camera call does not block other library calls; a
    // capture callback that calls the library meanwhile can still take the lock.
    rc = call(*camera);
    // A failure takes the camera's own error text.
    return rc == GX_STATUS_SUCCESS ? rc : record(rc, camera->lastError());
}

// Zero-fills, then copies at most size-1 characters: a 40-character serial in a 32-byte field
// keeps 31 characters and the NUL. Size must be above 0.
void copyText(char* dst, size_t size, const std::string& src) {
    std::memset(dst, 0, size);
    std::strncpy(dst, src.c_str(), size - 1);
}

}  // namespace

GX_STATUS GXInitLib() {
    std::lock_guard<std::mutex> lock(lib().mtx);
    // Repeated calls only set the flag again; the list and last error are kept.
    lib().initialised = true;
    return GX_STATUS_SUCCESS;
}

GX_STATUS GXCloseLib() {
    std::map<uintptr_t, OpenDevice> handles;
    {
        std::lock_guard<std::mutex> lock(lib().mtx);
        if (!lib().initialised) {
            return GX_STATUS_SUCCESS;
        }
        lib().initialised = false;
        lib().list.clear();
        // Handles are taken out under the lock and closed outside it; the cameras map stays, so
        // feature values survive a library restart.
        handles.swap(lib().handles);
    }
    for (auto& h : handles) {
        // The sink is cleared before close so the capture thread has nothing to deliver to.
        h.second.camera->setSink(nullptr);
        h.second.camera->close();
    }
    return GX_STATUS_SUCCESS;
}

GX_STATUS GXUpdateAllDeviceList(uint32_t* device_count, uint32_t /*timeout_ms*/) {
    if (device_count == nullptr) {
        return record(GX_STATUS_INVALID_PARAMETER);
    }
    std::vector<sim::CameraSpec> found;
    for (auto& spec : sim::cameraSpecs()) {
        // Unplugged cameras never enter the list; timeout_ms is not used.
        if (!spec.unplugged) {
            found.push_back(std::move(spec));
        }
    }
    std::lock_guard<std::mutex> lock(lib().mtx);
    if (!lib().initialised) {
        return recordLocked(GX_STATUS_NOT_INIT_API, "");
    }
    lib().list.clear();
    for (auto& spec : found) {
        // A camera that went offline is no longer seen on the bus.
        auto cam = lib().cameras.find(spec.serial);
        // Only cameras opened at least once have an entry in cameras, so a never-opened camera is
        // not tested for being offline.
        if (cam != lib().cameras.end() && cam->second->isOffline()) {
            continue;
        }
        lib().list.push_back(std::move(spec));
    }
    *device_count = static_cast<uint32_t>(lib().list.size());
    return GX_STATUS_SUCCESS;
}

GX_STATUS GXGetAllDeviceBaseInfo(GX_DEVICE_BASE_INFO* infos, size_t* buffer_size) {
    std::lock_guard<std::mutex> lock(lib().mtx);
    if (!lib().initialised) {
        return recordLocked(GX_STATUS_NOT_INIT_API, "");
    }
    // A null infos is refused too, so the size cannot be probed without a buffer.
    if (infos == nullptr || buffer_size == nullptr) {
        return recordLocked(GX_STATUS_INVALID_PARAMETER, "");
    }
    const size_t needed = lib().list.size() * sizeof(GX_DEVICE_BASE_INFO);
    // With 3 cameras the caller needs 3 * sizeof(GX_DEVICE_BASE_INFO) bytes; a smaller buffer gets
    // that size back and nothing is copied.
    if (*buffer_size < needed) {
        *buffer_size = needed;
        return recordLocked(GX_STATUS_NEED_MORE_BUFFER, "");
    }
    for (size_t i = 0; i < lib().list.size(); ++i) {
        const sim::CameraSpec& s = lib().list[i];
        GX_DEVICE_BASE_INFO& info = infos[i];
        std::memset(&info, 0, sizeof(info));
        copyText(info.szVendorName, sizeof(info.szVendorName), s.vendor);
        copyText(info.szModelName, sizeof(info.szModelName), s.model);
        copyText(info.szSN, sizeof(info.szSN), s.serial);
        copyText(info.szDisplayName, sizeof(info.szDisplayName), s.model + "(" + s.serial + ")");
        copyText(info.szDeviceID, sizeof(info.szDeviceID), s.vendor + ":" + s.serial);
        copyText(info.szUserID, sizeof(info.szUserID), s.user_id);
        info.accessStatus = s.access;
        info.deviceClass = s.device_class;
    }
    *buffer_size = needed;
    return GX_STATUS_SUCCESS;
}

GX_STATUS GXGetDeviceIPInfo(uint32_t index, GX_DEVICE_IP_INFO* info) {
    std::lock_guard<std::mutex> lock(lib().mtx);
    if (!lib().initialised) {
        return recordLocked(GX_STATUS_NOT_INIT_API, "");
    }
    // Index counts from 1: index 1 reads list[0], and 0 or a value past the list size is refused.
    if (info == nullptr || index == 0 || index > lib().list.size()) {
        return recordLocked(GX_STATUS_INVALID_PARAMETER, "");
    }
    const sim::CameraSpec& s = lib().list[index - 1];
    if (s.device_class != GX_DEVICE_CLASS_GEV) {
        return recordLocked(GX_STATUS_NOT_IMPLEMENTED, "Device has no network information");
    }
    std::memset(info, 0, sizeof(*info));
    copyText(info->szDeviceID, sizeof(info->szDeviceID), s.vendor + ":" + s.serial);
    copyText(info->szMAC, sizeof(info->szMAC), s.mac);
    copyText(info->szIP, sizeof(info->szIP), s.ip);
    // The masks are fixed; gateway, NIC MAC and description fields stay zero from the memset.
    copyText(info->szSubNetMask, sizeof(info->szSubNetMask), "255.255.255.0");
    copyText(info->szNICIP, sizeof(info->szNICIP), s.nic_ip);
    copyText(info->szNICSubNetMask, sizeof(info->szNICSubNetMask), "255.255.255.0");
    return GX_STATUS_SUCCESS;
}

GX_STATUS GXOpenDevice(GX_OPEN_PARAM* param, GX_DEV_HANDLE* device) {
    // accessMode is not read.
    if (param == nullptr || device == nullptr || param->pszContent == nullptr) {
        return record(GX_STATUS_INVALID_PARAMETER);
    }
    if (param->openMode != GX_OPEN_SN) {
        return record(GX_STATUS_NOT_IMPLEMENTED, "Only opening by serial number is supported");
    }
    std::shared_ptr<sim::SimCamera> camera;
    {
        std::lock_guard<std::mutex> lock(lib().mtx);
        if (!lib().initialised) {
            return recordLocked(GX_STATUS_NOT_INIT_API, "");
        }
        const sim::CameraSpec* spec = nullptr;
        // No break: with a repeated serial the last matching entry wins.
        for (const auto& s : lib().list) {
            if (s.serial == param->pszContent) {
                spec = &s;
            }
        }
        if (spec == nullptr) {
            return recordLocked(GX_STATUS_NOT_FOUND_DEVICE, "");
        }
        if (spec->access == GX_ACCESS_STATUS_READONLY || spec->access == GX_ACCESS_STATUS_NOACCESS) {
            return recordLocked(GX_STATUS_INVALID_ACCESS, "Device is opened by another program");
        }
        // operator[] inserts an empty slot when the serial is new.
        auto& slot = lib().cameras[spec->serial];
        // A camera whose description changed is a different camera now.
        if (slot && !slot->isOpen() && slot->spec().description != spec->description) {
            slot.reset();
        }
        if (!slot) {
            // A new camera is built from the spec of the current search.
            slot = std::make_shared<sim::SimCamera>(*spec);
        }
        camera = slot;
    }
    // Opened outside the lock; on failure the camera stays in the map but no handle is made.
    const GX_STATUS rc = camera->open();
    if (rc != GX_STATUS_SUCCESS) {
        return record(rc, camera->lastError());
    }
    std::lock_guard<std::mutex> lock(lib().mtx);
    // The handle is allocated only after open succeeded.
    const uintptr_t id = lib().next_handle++;
    lib().handles[id] = OpenDevice{camera};
    *device = reinterpret_cast<GX_DEV_HANDLE>(id);
    return GX_STATUS_SUCCESS;
}

GX_STATUS GXCloseDevice(GX_DEV_HANDLE device) {
    std::shared_ptr<sim::SimCamera> camera;
    {
        std::lock_guard<std::mutex> lock(lib().mtx);
        if (!lib().initialised) {
            return recordLocked(GX_STATUS_NOT_INIT_API, "");
        }
        auto it = lib().handles.find(reinterpret_cast<uintptr_t>(device));
        // A null handle also lands here, as 0 is never a key.
        if (it == lib().handles.end()) {
            return recordLocked(GX_STATUS_INVALID_HANDLE, "");
        }
        camera = it->second.camera;
        // Erased before closing, so later calls with this handle get INVALID_HANDLE while calls
        // already holding the camera finish.
        lib().handles.erase(it);
    }
    camera->setSink(nullptr);
    // record passes success through unchanged and stores only a failure.
    return record(camera->close(), camera->lastError());
}

GX_STATUS GXRegisterCaptureCallback(GX_DEV_HANDLE device, void* user_param, GXCaptureCallBack callback) {
    // Checked before the library and handle, so a null callback gives INVALID_PARAMETER even when
    // uninitialised.
    if (callback == nullptr) {
        return record(GX_STATUS_INVALID_PARAMETER);
    }
    return withCamera(device, [&](sim::SimCamera& cam) {
        // Captures by value, as the sink outlives this call; each frame record is built on the
        // stack per delivery and valid only during the callback.
        cam.setSink([user_param, callback](const sim::RawFrame& raw) {
            GX_FRAME_CALLBACK_PARAM frame{};
            frame.pUserParam = user_param;
            frame.status = raw.status;
            frame.pImgBuf = raw.data;
            // Sizes above INT32_MAX would not fit this field.
            frame.nImgSize = static_cast<int32_t>(raw.size);
            frame.nWidth = raw.width;
            frame.nHeight = raw.height;
            frame.nPixelFormat = static_cast<int32_t>(raw.pixel_format);
            frame.nFrameID = raw.frame_id;
            frame.nTimestamp = raw.timestamp;
            frame.nOffsetX = raw.offset_x;
            frame.nOffsetY = raw.offset_y;
            callback(&frame);
        });
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXUnregisterCaptureCallback(GX_DEV_HANDLE device) {
    // Clears the sink for this camera, whichever handle registered it.
    return withCamera(device, [](sim::SimCamera& cam) {
        cam.setSink(nullptr);
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXStreamOn(GX_DEV_HANDLE device) {
    // Status comes from the camera; a failure is recorded with its text.
    return withCamera(device, [](sim::SimCamera& cam) { return cam.streamOn(); });
}

GX_STATUS GXStreamOff(GX_DEV_HANDLE device) {
    return withCamera(device, [](sim::SimCamera& cam) { return cam.streamOff(); });
}

GX_STATUS GXSendCommand(GX_DEV_HANDLE device, GX_FEATURE_ID feature) {
    return withCamera(device, [&](sim::SimCamera& cam) { return cam.command(feature); });
}

GX_STATUS GXGetInt(GX_DEV_HANDLE device, GX_FEATURE_ID feature, int64_t* value) {
    // A null output is refused before the handle is checked; the other getters keep the same
    // order.
    if (value == nullptr) {
        return record(GX_STATUS_INVALID_PARAMETER);
    }
    return withCamera(device, [&](sim::SimCamera& cam) { return cam.getInt(feature, *value); });
}

GX_STATUS GXSetInt(GX_DEV_HANDLE device, GX_FEATURE_ID feature, int64_t value) {
    return withCamera(device, [&](sim::SimCamera& cam) { return cam.setInt(feature, value); });
}

GX_STATUS GXGetFloat(GX_DEV_HANDLE device, GX_FEATURE_ID feature, double* value) {
    if (value == nullptr) {
        return record(GX_STATUS_INVALID_PARAMETER);
    }
    return withCamera(device, [&](sim::SimCamera& cam) { return cam.getFloat(feature, *value); });
}

GX_STATUS GXSetFloat(GX_DEV_HANDLE device, GX_FEATURE_ID feature, double value) {
    return withCamera(device, [&](sim::SimCamera& cam) { return cam.setFloat(feature, value); });
}

GX_STATUS GXGetEnum(GX_DEV_HANDLE device, GX_FEATURE_ID feature, int64_t* value) {
    if (value == nullptr) {
        return record(GX_STATUS_INVALID_PARAMETER);
    }
    return withCamera(device, [&](sim::SimCamera& cam) { return cam.getEnum(feature, *value); });
}

GX_STATUS GXSetEnum(GX_DEV_HANDLE device, GX_FEATURE_ID feature, int64_t value) {
    return withCamera(device, [&](sim::SimCamera& cam) { return cam.setEnum(feature, value); });
}

GX_STATUS GXGetBool(GX_DEV_HANDLE device, GX_FEATURE_ID feature, bool* value) {
    if (value == nullptr) {
        return record(GX_STATUS_INVALID_PARAMETER);
    }
    return withCamera(device, [&](sim::SimCamera& cam) { return cam.getBool(feature, *value); });
}

GX_STATUS GXSetBool(GX_DEV_HANDLE device, GX_FEATURE_ID feature, bool value) {
    return withCamera(device, [&](sim::SimCamera& cam) { return cam.setBool(feature, value); });
}

// Does not check initialisation and records none of its own failures, so it also works after
// GXCloseLib.
GX_STATUS GXGetLastError(GX_STATUS* error_code, char* error_text, size_t* size) {
    std::lock_guard<std::mutex> lock(lib().mtx);
    if (error_code != nullptr) {
        *error_code = lib().last_code;
    }
    if (size == nullptr) {
        // Without size only the code can be read; asking for text then is an invalid parameter.
        return error_text == nullptr ? GX_STATUS_SUCCESS : GX_STATUS_INVALID_PARAMETER;
    }
    // Counts the NUL: "{-5}{Invalid parameter}" has 23 characters, so 24 bytes are needed.
    const size_t needed = lib().last_text.size() + 1;
    if (error_text == nullptr) {
        *size = needed;
        return GX_STATUS_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return GX_STATUS_NEED_MORE_BUFFER;
    }
    // Copies the terminating NUL as well.
    std::memcpy(error_text, lib().last_text.c_str(), needed);
    *size = needed;
    return GX_STATUS_SUCCESS;
}
