#pragma once
// Description of one camera of the camera library.

#include <memory>
#include <string>

#include "camera_interface/abstract_camera_info.h"
#include "gxiapi/gxiapi.h"

class GalaxyDeviceInfo : public AbstractCameraInfo {
public:
    GalaxyDeviceInfo(const GX_DEVICE_BASE_INFO& base, const GX_DEVICE_IP_INFO& ip);

    std::unique_ptr<AbstractCamera> creator() const override;
    LayerType tLayerType() const override;
    std::string ipAddr() const override;
    unsigned long ipAddrOfUInt() const override;
    std::string ethernetAddr() const override;
    std::string serialNumber() const override;
    std::string manufacturer() const override;
    std::string modelName() const override;
    std::string userDefinedName() const override;
    std::string ipAddrInterface() const override;
    unsigned long ipAddrInterfaceOfUInt() const override;
    // The library's text of its most recent error; `code` does not select it.
    std::string getLastErrorString(int code) override;
    bool isAccessible() const override;

private:
    bool isGigE() const;

    GX_DEVICE_BASE_INFO dev_base_info_;
    GX_DEVICE_IP_INFO dev_ip_info_;
};
