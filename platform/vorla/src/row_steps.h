#pragma once
// Fixed-width steps of the per-pixel passes along a row.

#include <cstddef>
#include <cstdint>

namespace tamo_vision {
namespace detail {

// Bytes of one step. A fixed count lets the compiler turn a step into whole
// vector operations without a remainder loop, which it does at -O2 too (its
// cheapest cost model, the one of -O2, refuses loops of unknown length).
constexpr size_t kLanes = 64;

// The highest of kLanes bytes from p: a dark step is passed over whole.
inline uint8_t laneMax(const uint8_t* p) {
    uint8_t top = 0;
    for (size_t i = 0; i < kLanes; ++i) {
        top = p[i] > top ? p[i] : top;
    }
    return top;
}

}  // namespace detail
}  // namespace tamo_vision
