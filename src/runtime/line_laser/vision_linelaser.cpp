// The daemon's bodies of the line-laser interface class: each operation of
// the method list forwards to the runtime behind d_, which the owner
// VisionLineLaserInternal creates and destroys.
#include "function_traits.h"
#include "method_table.h"
#include "vision_linelaser.h"

#include "line_laser_weld_impl.h"

// Not an operation of the list: the runtime's life is its owner's.
VisionLineLaser::~VisionLineLaser() = default;

#define BRONTAL_FORWARD_LINELASER(operation, ...) \
    BRONTAL_METHOD_FORWARD(VisionLineLaser, lineLaserImpl(d_), operation, __VA_ARGS__)
BRONTAL_VISION_LINELASER_METHODS(BRONTAL_FORWARD_LINELASER)
#undef BRONTAL_FORWARD_LINELASER
