#pragma once
// Description of one camera found by a factory.

#include <memory>
#include <string>

#include "camera_interface/abstract_camera.h"
#include "camera_interface/camera_definitions.h"

class AbstractCameraInfo {
public:
    virtual ~AbstractCameraInfo() = default;

    virtual std::unique_ptr<AbstractCamera> creator() const = 0;
    virtual LayerType tLayerType() const = 0;
    virtual std::string ipAddr() const = 0;
    virtual unsigned long ipAddrOfUInt() const = 0;
    virtual std::string ethernetAddr() const = 0;
    virtual std::string serialNumber() const = 0;
    virtual std::string manufacturer() const = 0;
    virtual std::string modelName() const = 0;
    virtual std::string userDefinedName() const = 0;
    virtual std::string ipAddrInterface() const = 0;
    virtual unsigned long ipAddrInterfaceOfUInt() const = 0;
    virtual std::string getLastErrorString(int code) = 0;
    virtual bool isAccessible() const = 0;

    // Manufacturer, model and serial number joined by "_", every blank then
    // replaced by "-".
    std::string identifier() const;
    // Model name and serial number for log texts: "model (serial)".
    std::string displaySymbol() const;
};
