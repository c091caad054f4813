#pragma once
// Camera library interface: enumeration, opening by serial number, GenICam
// feature access by code, capture callbacks and stream control. On this
// machine it is backed by the simulated cameras of the sensor head.

#include <cstddef>
#include <cstdint>

#include "gxiapi/gx_feature_ids.h"

typedef int32_t GX_STATUS;
typedef void* GX_DEV_HANDLE;

enum GX_STATUS_LIST : int32_t {
    GX_STATUS_SUCCESS = 0,
    GX_STATUS_ERROR = -1,
    GX_STATUS_NOT_FOUND_TL = -2,
    GX_STATUS_NOT_FOUND_DEVICE = -3,
    GX_STATUS_OFFLINE = -4,
    GX_STATUS_INVALID_PARAMETER = -5,
    GX_STATUS_INVALID_HANDLE = -6,
    GX_STATUS_INVALID_CALL = -7,
    GX_STATUS_INVALID_ACCESS = -8,
    GX_STATUS_NEED_MORE_BUFFER = -9,
    GX_STATUS_ERROR_TYPE = -10,
    GX_STATUS_OUT_OF_RANGE = -11,
    GX_STATUS_NOT_IMPLEMENTED = -12,
    GX_STATUS_NOT_INIT_API = -13,
    GX_STATUS_TIMEOUT = -14,
};

enum GX_ACCESS_STATUS : int32_t {
    GX_ACCESS_STATUS_UNKNOWN = 0,
    GX_ACCESS_STATUS_READWRITE = 1,
    GX_ACCESS_STATUS_READONLY = 2,
    GX_ACCESS_STATUS_NOACCESS = 3,
};

enum GX_DEVICE_CLASS : int32_t {
    GX_DEVICE_CLASS_UNKNOWN = 0,
    GX_DEVICE_CLASS_USB2 = 1,
    GX_DEVICE_CLASS_GEV = 2,
    GX_DEVICE_CLASS_U3V = 3,
    GX_DEVICE_CLASS_SMART = 4,
};

enum GX_OPEN_MODE : int32_t {
    GX_OPEN_SN = 0,
    GX_OPEN_IP = 1,
    GX_OPEN_MAC = 2,
    GX_OPEN_INDEX = 3,
    GX_OPEN_USERID = 4,
};

enum GX_ACCESS_MODE : int32_t {
    GX_ACCESS_READONLY = 2,
    GX_ACCESS_CONTROL = 3,
    GX_ACCESS_EXCLUSIVE = 4,
};

enum GX_FRAME_STATUS : int32_t {
    GX_FRAME_STATUS_SUCCESS = 0,
    GX_FRAME_STATUS_INCOMPLETE = -1,
    GX_FRAME_STATUS_INVALID_IMAGE_INFO = -2,
};

constexpr size_t GX_INFO_LENGTH_32_BYTE = 32;
constexpr size_t GX_INFO_LENGTH_64_BYTE = 64;
constexpr size_t GX_INFO_LENGTH_128_BYTE = 128;

// One record per camera found; strings are NUL-terminated.
struct GX_DEVICE_BASE_INFO {
    char szVendorName[GX_INFO_LENGTH_32_BYTE];
    char szModelName[GX_INFO_LENGTH_32_BYTE];
    char szSN[GX_INFO_LENGTH_32_BYTE];
    char szDisplayName[GX_INFO_LENGTH_128_BYTE];
    char szDeviceID[GX_INFO_LENGTH_64_BYTE];
    char szUserID[GX_INFO_LENGTH_64_BYTE];
    int32_t accessStatus;
    int32_t deviceClass;
};

// Network record of a GigE Vision camera; empty strings for other transports.
struct GX_DEVICE_IP_INFO {
    char szDeviceID[GX_INFO_LENGTH_64_BYTE];
    char szMAC[GX_INFO_LENGTH_32_BYTE];
    char szIP[GX_INFO_LENGTH_32_BYTE];
    char szSubNetMask[GX_INFO_LENGTH_32_BYTE];
    char szGateWay[GX_INFO_LENGTH_32_BYTE];
    char szNICMAC[GX_INFO_LENGTH_32_BYTE];
    char szNICIP[GX_INFO_LENGTH_32_BYTE];
    char szNICSubNetMask[GX_INFO_LENGTH_32_BYTE];
    char szNICGateWay[GX_INFO_LENGTH_32_BYTE];
    char szNICDescription[GX_INFO_LENGTH_128_BYTE];
};

struct GX_OPEN_PARAM {
    char* pszContent;
    int32_t openMode;
    int32_t accessMode;
};

// One per delivered frame; the record and pImgBuf are valid only while the
// capture callback runs.
struct GX_FRAME_CALLBACK_PARAM {
    void* pUserParam;
    int32_t status;
    const void* pImgBuf;
    int32_t nImgSize;
    int32_t nWidth;
    int32_t nHeight;
    int32_t nPixelFormat;
    uint64_t nFrameID;
    uint64_t nTimestamp;
    int32_t nOffsetX;
    int32_t nOffsetY;
};

typedef void (*GXCaptureCallBack)(GX_FRAME_CALLBACK_PARAM* frame);

// Library life: every other call answers GX_STATUS_NOT_INIT_API outside it.
// GXInitLib on an initialised library and GXCloseLib on a closed one do nothing.
GX_STATUS GXInitLib();
GX_STATUS GXCloseLib();

// Searches for cameras for at most timeout_ms and remembers the list that the
// next calls read.
GX_STATUS GXUpdateAllDeviceList(uint32_t* device_count, uint32_t timeout_ms);
// Copies the base records of the last list; *buffer_size is in bytes and must
// hold every record (else GX_STATUS_NEED_MORE_BUFFER with the size needed).
GX_STATUS GXGetAllDeviceBaseInfo(GX_DEVICE_BASE_INFO* infos, size_t* buffer_size);
// Network record of camera `index` of the last list, counted from 1.
GX_STATUS GXGetDeviceIPInfo(uint32_t index, GX_DEVICE_IP_INFO* info);

GX_STATUS GXOpenDevice(GX_OPEN_PARAM* param, GX_DEV_HANDLE* device);
GX_STATUS GXCloseDevice(GX_DEV_HANDLE device);

// The callback runs on the camera's capture thread between GXStreamOn and the
// return of GXStreamOff, and never after GXUnregisterCaptureCallback returns.
GX_STATUS GXRegisterCaptureCallback(GX_DEV_HANDLE device, void* user_param, GXCaptureCallBack callback);
GX_STATUS GXUnregisterCaptureCallback(GX_DEV_HANDLE device);
GX_STATUS GXStreamOn(GX_DEV_HANDLE device);
// Waits for a callback in flight; refused on the capture thread itself.
GX_STATUS GXStreamOff(GX_DEV_HANDLE device);

GX_STATUS GXSendCommand(GX_DEV_HANDLE device, GX_FEATURE_ID feature);
GX_STATUS GXGetInt(GX_DEV_HANDLE device, GX_FEATURE_ID feature, int64_t* value);
GX_STATUS GXSetInt(GX_DEV_HANDLE device, GX_FEATURE_ID feature, int64_t value);
GX_STATUS GXGetFloat(GX_DEV_HANDLE device, GX_FEATURE_ID feature, double* value);
GX_STATUS GXSetFloat(GX_DEV_HANDLE device, GX_FEATURE_ID feature, double value);
GX_STATUS GXGetEnum(GX_DEV_HANDLE device, GX_FEATURE_ID feature, int64_t* value);
GX_STATUS GXSetEnum(GX_DEV_HANDLE device, GX_FEATURE_ID feature, int64_t value);
GX_STATUS GXGetBool(GX_DEV_HANDLE device, GX_FEATURE_ID feature, bool* value);
GX_STATUS GXSetBool(GX_DEV_HANDLE device, GX_FEATURE_ID feature, bool value);

// Code and text of the library's most recent error (process-wide). With a null text
// only *size is set (bytes needed, the NUL included); a *size too small for
// the text gives GX_STATUS_NEED_MORE_BUFFER.
GX_STATUS GXGetLastError(GX_STATUS* error_code, char* error_text, size_t* size);
