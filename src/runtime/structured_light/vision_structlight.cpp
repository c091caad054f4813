// The daemon's bodies of the structured-light interface class: each operation
// of the method list forwards to the runtime behind d_, which the owner
// VisionStructLightInternal creates and destroys.
#include "function_traits.h"
#include "method_table.h"
#include "vision_structlight.h"

#include "structured_light_3D_weld_impl.h"

// Not an operation of the list: the runtime's life is its owner's.
VisionStructLight::~VisionStructLight() = default;

#define BRONTAL_FORWARD_STRUCTLIGHT(operation, ...) \
    BRONTAL_METHOD_FORWARD(VisionStructLight, structLightImpl(d_), operation, __VA_ARGS__)
BRONTAL_VISION_STRUCTLIGHT_METHODS(BRONTAL_FORWARD_STRUCTLIGHT)
#undef BRONTAL_FORWARD_STRUCTLIGHT
