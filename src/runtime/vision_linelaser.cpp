// The daemon's bodies of the line-laser interface class: each operation
// forwards to the runtime behind d_, which the owner VisionLineLaserInternal
// creates and destroys.
#include "vision_linelaser.h"

VisionLineLaser::~VisionLineLaser() = default;
