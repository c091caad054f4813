#pragma once
// What a simulated camera draws when the renderer does not answer for it.

#include <memory>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace sim {
namespace cam {

// A plain scene: a grey ramp, the laser stripe across a V-shaped joint while
// the laser is on, and bit-plane stripes while the projector shows a pattern.
std::shared_ptr<FrameSource> patternSource();

// Plays image files (binary PGM/PPM; relative to the BRONTAL_SIM directory)
// in turn; a file that cannot be read is logged and left out.
std::shared_ptr<FrameSource> fileSource(const std::vector<std::string>& files);

}  // namespace cam
}  // namespace sim
