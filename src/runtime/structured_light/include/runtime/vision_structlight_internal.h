#pragma once
// The structured-light runtime as the rest of the daemon sees it: the owner
// that makes the runtime for a work space and forwards the interface class's
// operations to it. The runtime itself (VisionStructLightImpl, its cameras,
// pattern shots, parts and locks) stays inside this module; only the
// daemon's start-up, which starts and stops it, reaches it through getImpl().

#include <memory>
#include <string>

#include "vision_structlight.h"

class VisionStructLightImpl;

// The daemon's owner of the runtime: the interface class whose implementation
// pointer holds the runtime for the work space it was made for.
class VisionStructLightInternal : public VisionStructLight {
public:
    explicit VisionStructLightInternal(const std::string& workspace);
    ~VisionStructLightInternal();
    VisionStructLightInternal(const VisionStructLightInternal&) = delete;
    VisionStructLightInternal& operator=(const VisionStructLightInternal&) = delete;

    VisionStructLightImpl* getImpl() const;
};

using VisionStructLightInternalPtr = std::shared_ptr<VisionStructLightInternal>;
