/*
 * Holds one camera plug-in: the functions that create and destroy its factory, and the factory
 * pointer, null until set. The declared moves make the record move-only.
 */
#pragma once
// Registration records of the camera plug-ins that the hub holds.

#include <functional>

#include "camera_interface/abstract_camera_factory.h"

using FactoryCreator = std::function<AbstractCameraFactory*()>;
using FactoryDestroyer = std::function<void(AbstractCameraFactory*)>;

struct FactoryLoader {
    FactoryCreator create;
    FactoryDestroyer destroy;
    AbstractCameraFactory* factory = nullptr;

    FactoryLoader() = default;
    FactoryLoader(FactoryLoader&& other) noexcept = default;
    FactoryLoader& operator=(FactoryLoader&& other) noexcept = default;
};
