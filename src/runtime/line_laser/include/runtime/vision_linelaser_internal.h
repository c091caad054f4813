#pragma once
// The line-laser runtime as the rest of the daemon sees it: the owner that
// makes the runtime for a work space and forwards the interface class's
// operations to it. The runtime itself (VisionLineLaserImpl, its frame path,
// parts and locks) stays inside this module; only the daemon's start-up,
// which starts and stops it, reaches it through getImpl().

#include <memory>
#include <string>

#include "vision_linelaser.h"

class VisionLineLaserImpl;

// The daemon's owner of the runtime: the interface class whose implementation
// pointer holds the runtime for the work space it was made for.
class VisionLineLaserInternal : public VisionLineLaser {
public:
    explicit VisionLineLaserInternal(const std::string& workspace);
    ~VisionLineLaserInternal();
    VisionLineLaserInternal(const VisionLineLaserInternal&) = delete;
    VisionLineLaserInternal& operator=(const VisionLineLaserInternal&) = delete;

    VisionLineLaserImpl* getImpl() const;
};

using VisionLineLaserInternalPtr = std::shared_ptr<VisionLineLaserInternal>;
