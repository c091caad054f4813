#pragma once
// Finds the cameras of one manufacturer.

#include <list>
#include <string>

#include "camera_interface/abstract_camera_info.h"

class AbstractCameraFactory {
public:
    virtual ~AbstractCameraFactory() = default;
    virtual std::string manufacturer() const = 0;
    // Appends one new description per camera found; the caller owns them.
    virtual void enumerate(std::list<AbstractCameraInfo*>& out) = 0;
};
