#pragma once

// The structured-light mode's public interface, shared by the daemon and the
// client library. Each side gives the operations its own bodies: the daemon
// forwards them to its runtime, the client library turns each into one remote
// call. The class has no virtual operations, so both sides keep one layout.

#include <memory>

#include "type_def.h"

class VisionStructLight {
public:
    VisionStructLight() : d_(nullptr) {}
    ~VisionStructLight();
    VisionStructLight(const VisionStructLight&) = delete;
    VisionStructLight& operator=(const VisionStructLight&) = delete;

protected:
    // The side's implementation object: the daemon's runtime, or the client
    // library's connection.
    void* d_;
};

using VisionStructLightPtr = std::shared_ptr<VisionStructLight>;
