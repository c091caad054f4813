// Linked into every program with the simulated cameras (sim_camera carries
// it): the renderer draws their frames unless a test sets another factory.
// Registered from here so that the head's common part needs no link back
// to the renderer.
#include "sim/render.h"
#include "sim/sim.h"

namespace {

[[maybe_unused]] const bool kRenderedHead = [] {
    sim::setDefaultFrameSourceFactory(sim::render::renderedFrameSource);
    return true;
}();

}  // namespace
