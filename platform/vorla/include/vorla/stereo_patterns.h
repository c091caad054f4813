#pragma once
// The twelve projector patterns of a structured-light shot, shared by the
// decoder and the simulated projector so the two can never drift apart.
// Header-only and free of OpenCV: the renderer includes it too.
//
// Every pattern is a set of vertical stripes, so it codes the projector
// column; a camera pixel's decoded value is the projector column (0 at the
// left edge of the first column, kProjectorColumns at the right edge of the
// last) of the light it sees.
//
//   index 0..3   sinusoids of period kPeriod columns, phase-shifted by a
//                quarter period each: I_k = 1/2 + 1/2 cos(2 pi x / P - k pi/2)
//   index 4..10  Gray code of x / (kPeriod / 2), most significant bit first,
//                so a code word spans half a period
//   index 11     full white (reflectance, saturation and shadow reference)
//
// The half-period Gray words let the decoder pick the period whose phase
// fits, so a Gray word read wrongly at its edge never moves a point by a
// whole period.

#include <cmath>

namespace tamo_vision {
namespace stereo_patterns {

constexpr int kPatternCount = 12;
constexpr int kPhaseSteps = 4;
constexpr int kFirstPhase = 0;
constexpr int kGrayBits = 7;
constexpr int kFirstGray = 4;
constexpr int kWhite = 11;
constexpr int kProjectorColumns = 1024;
constexpr int kProjectorRows = 768;
constexpr double kPeriod = 16.0;                      // projector columns
constexpr double kGrayWord = kPeriod / 2.0;           // columns per Gray code word
constexpr double kTwoPi = 6.283185307179586476925286766559;

inline unsigned grayOf(unsigned n) { return n ^ (n >> 1U); }

inline unsigned binaryOfGray(unsigned g) {
    unsigned n = g;
    for (unsigned shift = 1; shift < 32; shift <<= 1U) {
        n ^= n >> shift;
    }
    return n;
}

// Relative brightness (0..1) of pattern `index` at projector column x
// (continuous); 0 outside the projector's columns.
inline double brightness(int index, double x) {
    if (!(x >= 0.0 && x < kProjectorColumns) || index < 0 || index >= kPatternCount) {
        return 0.0;
    }
    if (index < kFirstPhase + kPhaseSteps) {
        const double k = index - kFirstPhase;
        return 0.5 + 0.5 * std::cos(kTwoPi * x / kPeriod - k * kTwoPi / 4.0);
    }
    if (index < kFirstGray + kGrayBits) {
        const unsigned word = static_cast<unsigned>(x / kGrayWord);
        const int bit = kGrayBits - 1 - (index - kFirstGray);
        return ((grayOf(word) >> static_cast<unsigned>(bit)) & 1U) != 0 ? 1.0 : 0.0;
    }
    return 1.0;
}

}  // namespace stereo_patterns
}  // namespace tamo_vision
