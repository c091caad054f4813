// The daemon's bodies of the structured-light interface class: each operation
// forwards to the runtime behind d_, which the owner VisionStructLightInternal
// creates and destroys.
#include "vision_structlight.h"

VisionStructLight::~VisionStructLight() = default;
