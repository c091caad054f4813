#pragma once
// What the line-laser and the stereo renderers share: per-pixel view rays,
// grey levels in fixed point, the noise table and the step that adds a
// row's noise, the generator the noise comes from, and the scripted
// scene.json of the BRONTAL_SIM directory. Private to the renderer.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/render.h"

namespace sim {
namespace render {
namespace pixels {

// Small deterministic generator: the same frame number gives the same noise.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
    double normal() {
        const double u = std::max(1e-12, uniform());
        return std::sqrt(-2 * std::log(u)) * std::cos(2 * 3.14159265358979323846 * uniform());
    }
};

// Grey levels in fixed point with six fraction bits: far finer than the
// noise, and a level plus its noise still fits 16 bits up to 511 grey.
constexpr int kFractionBits = 6;
constexpr double kFixedOne = 1 << kFractionBits;
// A row's noise starts at one of this many offsets: rows of a frame, and
// frames, share no noise pattern a detector could lock on to.
constexpr int kNoiseOffsetBits = 20;
constexpr size_t kNoiseSpan = size_t{1} << kNoiseOffsetBits;

// Direction (camera frame, z = 1) of the ray through pixel (u, v).
Vec3 pixelRay(const CameraModel& c, double u, double v);

// View rays (z = 1) through the pixel centres, undistorted once per camera;
// renderers of the same camera share the table.
std::shared_ptr<const std::vector<Vec3>> viewRays(const CameraModel& c);

int16_t toFixed(double grey);

// Standard normal samples, drawn once; frames pick from them at random.
const std::vector<float>& normalTable();

// The normal table in fixed point at one noise level, long enough for a row
// of `width` from any offset below kNoiseSpan.
std::shared_ptr<const std::vector<int16_t>> noiseTable(double sigma, int width);

// Grey of a fixed-point level, rounded half up and clamped to 0..255; the
// sum with its noise saturates, which the clamp hides.
inline uint8_t fixedToGrey(int clean, int noise) {
    const int sum = std::clamp(clean + noise, -32768, 32767);
    return static_cast<uint8_t>(std::clamp(((sum >> (kFractionBits - 1)) + 1) >> 1, 0, 255));
}

// Fixed-point levels of base + laser light at an exposure factor.
void toLevels(const float* base, const float* laser, float fixed_k, int16_t* out, size_t n);

// One row: level plus noise, to grey.
void addNoise(const int16_t* clean, const int16_t* noise, uint8_t* out, size_t n);

// The pattern frames' path: the noise-free frame is kept as whole grey
// levels, one byte a pixel, and its noise comes in whole levels too, so a
// shot's kept frames take half the memory a frame in fixed point would. The
// noise-free grey is the one fixedToGrey gives; with noise the pixel is the
// sum of the two, clamped, and a pixel whose light alone reaches white stays
// white (the sensor clips before any noise).
inline uint8_t greyPlusNoise(uint8_t clean, int noise) {
    return clean == 255 ? uint8_t{255} : static_cast<uint8_t>(std::clamp(clean + noise, 0, 255));
}

// The normal table in whole grey levels at one noise level, long enough for
// a row of `width` from any offset below kNoiseSpan: in `narrow` when every
// sample fits a signed byte (sigma up to about 25 grey), else in `wide`.
struct GreyNoise {
    std::vector<int8_t> narrow;
    std::vector<int16_t> wide;
};
std::shared_ptr<const GreyNoise> greyNoiseTable(double sigma, int width);

// One row: greyPlusNoise of each pixel.
void addGreyNoise(const uint8_t* clean, const int8_t* noise, uint8_t* out, size_t n);
void addGreyNoise(const uint8_t* clean, const int16_t* noise, uint8_t* out, size_t n);

// Reads scene.json of the BRONTAL_SIM directory when its time stamp differs
// from `stamp` (-1: none); true when the document in `scene` changed. A file
// that is not a JSON object counts as an empty one.
bool reloadSceneFile(long long& stamp, nlohmann::json& scene);

}  // namespace pixels
}  // namespace render
}  // namespace sim
