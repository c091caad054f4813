/*
 * Converts sensor values to and from 16-bit Modbus registers. The modbus_value helpers do the
 * checked work. scaledInt32 and toUint32 turn doubles into saturated integers, and storeInt32Pair
 * and loadInt32Pair split and join a 32-bit value as low word then high word. The free functions
 * build on these helpers. A float travels as its raw IEEE bit pattern in two registers, low half
 * first, in both floatToU16 and u16ToDoubles.
 */
#include "io/common_function/common_function.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
constexpr double kPi = 3.141592653589793;
}

namespace modbus_value {

int32_t scaledInt32(double value, double factor) {
    // Truncating first means the range tests see the integer that would be stored: 2147483647.9
    // becomes 2147483647, hits the upper test and is never passed to the cast.
    const double scaled = std::trunc(value * factor);
    if (std::isnan(scaled)) return 0;
    // The limits are compared as exact doubles because casting a value at or past them to int32
    // would be undefined.
    if (scaled >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (scaled <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(scaled);
}

void storeInt32Pair(int32_t n, uint16_t* low_high) {
    // Going through uint32 keeps the two's-complement bits: -2 becomes 0xFFFFFFFE, stored as
    // 0xFFFE low and 0xFFFF high.
    const uint32_t bits = static_cast<uint32_t>(n);
    low_high[0] = static_cast<uint16_t>(bits & 0xFFFFu);
    low_high[1] = static_cast<uint16_t>(bits >> 16);
}

int32_t loadInt32Pair(const uint16_t* low_high) {
    const uint32_t bits = static_cast<uint32_t>(low_high[1]) << 16 | low_high[0];
    int32_t n;
    // memcpy instead of a cast gives back the same bits for patterns of 2^31 and above, so the
    // pair above reads back as -2.
    std::memcpy(&n, &bits, sizeof n);
    return n;
}

uint32_t toUint32(double value) {
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

}  // namespace modbus_value

using modbus_value::toUint32;

// The angle is rounded to whole degrees before the unsigned conversion, so pi/2 stores 90 and
// -pi/2 stores 0.
void radToDeg(double rad, unsigned short* reg) {
    *reg = static_cast<unsigned short>(toUint32(std::round(rad * 180.0 / kPi)) & 0xFFFFu);
}

void degToRad(int deg, float* value) { *value = static_cast<float>(deg * kPi / 180.0); }

// Three decimals kept as an integer: 1.2345 becomes 1235, while 65.536 becomes 65536, whose low 16
// bits are 0.
void doubleToU16x1000(double value, unsigned short* reg) {
    *reg = static_cast<unsigned short>(toUint32(std::round(value * 1000.0)) & 0xFFFFu);
}

void doubleToU16(double value, unsigned short* reg) {
    *reg = static_cast<unsigned short>(toUint32(std::round(value)) & 0xFFFFu);
}

void floatToU16(float value, unsigned short* reg) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    reg[0] = static_cast<unsigned short>(bits & 0xFFFFu);
    reg[1] = static_cast<unsigned short>(bits >> 16);
}

void u16ToFloat(float* value, unsigned short* reg) { *value = static_cast<float>(reg[0]); }

void u16ToInt(int* value, unsigned short* reg) { *value = static_cast<int>(reg[0]); }

void intToU16(int value, unsigned short* reg) {
    modbus_value::storeInt32Pair(value, reinterpret_cast<uint16_t*>(reg));
}

float* vectordoubleTofloat(std::vector<double> values, int n) {
    if (n < 0 || values.size() < static_cast<size_t>(n)) return nullptr;
    // At least one float is allocated, so n of 0 still gives a non-null pointer and null keeps
    // meaning failure.
    auto* out = static_cast<float*>(std::malloc(sizeof(float) * (n > 0 ? n : 1)));
    if (out == nullptr) return nullptr;
    for (int i = 0; i < n; ++i) out[i] = static_cast<float>(values[i]);
    return out;
}

std::vector<double> u16ToDoubles(unsigned short* reg, int n, int every_lenth) {
    std::vector<double> out;
    if (reg == nullptr || n <= 0) return out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        // every_lenth is the stride in registers between values: 2 reads packed floats. The long
        // product keeps i times the stride from overflowing int.
        const unsigned short* at = reg + static_cast<long>(i) * every_lenth;
        const uint32_t bits = static_cast<uint32_t>(at[1]) << 16 | at[0];
        float f;
        std::memcpy(&f, &bits, sizeof f);
        out.push_back(f);
    }
    return out;
}
