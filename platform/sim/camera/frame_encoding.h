#pragma once
// Frames of the simulated cameras as their transport carries them: the
// pixel formats a camera offers, and a drawn image turned into the bytes of
// one of them.

#include <cstdint>
#include <vector>

#include "sim/sim.h"

namespace sim {
namespace cam {

// The settings a frame is taken with.
struct Shot {
    int width, height, offset_x, offset_y;
    uint32_t format;
    bool reverse_x, reverse_y;
    double exposure, gain, delay;
};

// Codes of every pixel format a camera offers, in the feature's order.
std::vector<int64_t> pixelFormatCodes();
bool isBayer(uint32_t format);
int bytesPerPixel(uint32_t format);

// Fits an image of any size and channel count to the requested geometry
// (crop or pad with black; grey to colour and back).
void fitImage(const Image& in, int width, int height, bool colour, Image& out);

// The image, of the shot's size, in the shot's format and orientation.
void encode(const Shot& s, const Image& img, std::vector<uint8_t>& out);

}  // namespace cam
}  // namespace sim
