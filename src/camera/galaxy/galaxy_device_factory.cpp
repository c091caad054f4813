#include "galaxy/galaxy_device_factory.h"

#include <cstring>
#include <vector>

#include "galaxy_device_info.h"
#include "gxiapi/gxiapi.h"

GalaxyDeviceFactory::GalaxyDeviceFactory() { GXInitLib(); }

GalaxyDeviceFactory::~GalaxyDeviceFactory() { GXCloseLib(); }

std::string GalaxyDeviceFactory::manufacturer() const { return "Daheng Imaging"; }

void GalaxyDeviceFactory::enumerate(std::list<AbstractCameraInfo*>& out) {
    uint32_t count = 0;
    if (GXUpdateAllDeviceList(&count, 1000) != GX_STATUS_SUCCESS || count == 0) {
        return;
    }
    std::vector<GX_DEVICE_BASE_INFO> base(count);
    size_t size = base.size() * sizeof(GX_DEVICE_BASE_INFO);
    // Records the library did not fill must not become cameras.
    if (GXGetAllDeviceBaseInfo(base.data(), &size) != GX_STATUS_SUCCESS) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Cleared per camera: a failed read leaves it empty instead of
        // showing the previous camera's address.
        GX_DEVICE_IP_INFO ip;
        std::memset(&ip, 0, sizeof(ip));
        if (GXGetDeviceIPInfo(i + 1, &ip) != GX_STATUS_SUCCESS) {
            std::memset(&ip, 0, sizeof(ip));
        }
        out.push_back(new GalaxyDeviceInfo(base[i], ip));
    }
}
