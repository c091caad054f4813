#pragma once
// Plug-in factory of the cameras reached through the camera library.

#include <list>
#include <string>

#include "camera_interface/abstract_camera_factory.h"

class GalaxyDeviceFactory : public AbstractCameraFactory {
public:
    // Initialises the camera library; destroying a factory closes it for the
    // whole process.
    GalaxyDeviceFactory();
    ~GalaxyDeviceFactory() override;

    std::string manufacturer() const override;
    void enumerate(std::list<AbstractCameraInfo*>& out) override;
};
