// Linked only into the structured-light daemon: unless its description says
// otherwise, the head it simulates is the stereo pair with the projector.
#include "sim/sim.h"

namespace {

[[maybe_unused]] const bool kStereoHead = [] {
    sim::setDeviceType("3D_StructLight");
    return true;
}();

}  // namespace
