/*
 * Wraps the two records the camera library gives for a found camera, copied at enumeration, and
 * answers the description queries from them. Text fields are fixed-size character arrays read
 * through text(), so a field without a terminator is read only within its array. The network
 * queries answer only for GigE cameras and give empty text or 0 otherwise. creator() makes an
 * unopened GalaxyDevice from the same base record.
 */
#include "galaxy_device_info.h"

#include <cstring>
#include <new>
#include <vector>

#include "camera_interface/net_utils.h"
#include "galaxy_device.h"

namespace {

// The library's fixed-size text fields, read no further than their size.
template <size_t N>
std::string text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace

GalaxyDeviceInfo::GalaxyDeviceInfo(const GX_DEVICE_BASE_INFO& base, const GX_DEVICE_IP_INFO& ip)
    : dev_base_info_(base), dev_ip_info_(ip) {}

std::unique_ptr<AbstractCamera> GalaxyDeviceInfo::creator() const {
    return std::make_unique<GalaxyDevice>(dev_base_info_);
}

bool GalaxyDeviceInfo::isGigE() const { return dev_base_info_.deviceClass == GX_DEVICE_CLASS_GEV; }

LayerType GalaxyDeviceInfo::tLayerType() const {
    switch (dev_base_info_.deviceClass) {
    case GX_DEVICE_CLASS_GEV: return LayerType::GigE;
    case GX_DEVICE_CLASS_U3V: return LayerType::USB3;
    default: return LayerType::Unknow;
    }
}

std::string GalaxyDeviceInfo::ipAddr() const { return isGigE() ? text(dev_ip_info_.szIP) : std::string(); }

// The dotted text is parsed by convertIp, so an empty or unparsable address gives 0.
unsigned long GalaxyDeviceInfo::ipAddrOfUInt() const { return isGigE() ? convertIp(ipAddr().c_str()) : 0; }

std::string GalaxyDeviceInfo::ethernetAddr() const { return isGigE() ? text(dev_ip_info_.szMAC) : std::string(); }

std::string GalaxyDeviceInfo::serialNumber() const { return text(dev_base_info_.szSN); }

std::string GalaxyDeviceInfo::manufacturer() const { return text(dev_base_info_.szVendorName); }

std::string GalaxyDeviceInfo::modelName() const { return text(dev_base_info_.szModelName); }

std::string GalaxyDeviceInfo::userDefinedName() const { return text(dev_base_info_.szUserID); }

std::string GalaxyDeviceInfo::ipAddrInterface() const {
    return isGigE() ? text(dev_ip_info_.szNICIP) : std::string();
}

unsigned long GalaxyDeviceInfo::ipAddrInterfaceOfUInt() const {
    return isGigE() ? convertIp(ipAddrInterface().c_str()) : 0;
}

std::string GalaxyDeviceInfo::getLastErrorString(int /*code*/) {
    GX_STATUS code = GX_STATUS_SUCCESS;
    size_t size = 0;
    // The first call passes a null buffer to learn the text's length. The second fills a zeroed
    // buffer one byte longer, so the text is always terminated.
    GXGetLastError(&code, nullptr, &size);
    std::vector<char> buffer;
    try {
        buffer.resize(size + 1, '\0');
    } catch (const std::bad_alloc&) {
        return "Alloc error info Faild!";
    }
    if (GXGetLastError(&code, buffer.data(), &size) != GX_STATUS_SUCCESS) {
        return "Interface of GXGetLastError call failed!";
    }
    return std::string(buffer.data());
}

bool GalaxyDeviceInfo::isAccessible() const {
    // An unknown access status counts as accessible, as does read-write.
    return dev_base_info_.accessStatus == GX_ACCESS_STATUS_UNKNOWN ||
           dev_base_info_.accessStatus == GX_ACCESS_STATUS_READWRITE;
}
