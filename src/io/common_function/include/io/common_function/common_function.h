#pragma once
// Value conversions between the sensor's numbers and 16-bit Modbus registers.
// Register stores go through an unsigned 32-bit value first: negatives and
// NaN give 0, values beyond 4294967295 saturate, and the low 16 bits are kept.

#include <cstdint>
#include <vector>

void radToDeg(double rad, unsigned short* reg);
void degToRad(int deg, float* value);
void doubleToU16x1000(double value, unsigned short* reg);
void doubleToU16(double value, unsigned short* reg);
void floatToU16(float value, unsigned short* reg);
void u16ToFloat(float* value, unsigned short* reg);
void u16ToInt(int* value, unsigned short* reg);
void intToU16(int value, unsigned short* reg);
// Allocated with malloc; the caller frees it. Null when the vector holds fewer than n values.
float* vectordoubleTofloat(std::vector<double> values, int n);
std::vector<double> u16ToDoubles(unsigned short* reg, int n, int every_lenth);

namespace modbus_value {

// value × factor truncated toward zero to int32; NaN gives 0 and values
// beyond the int32 range saturate instead of being undefined.
int32_t scaledInt32(double value, double factor);
// The two registers of a scaled 32-bit pair: low word first.
void storeInt32Pair(int32_t n, uint16_t* low_high);
// High × 65536 + Low read as a signed 32-bit integer.
int32_t loadInt32Pair(const uint16_t* low_high);
// Unsigned 32-bit conversion used for register stores (saturating, NaN gives 0).
uint32_t toUint32(double value);

}  // namespace modbus_value
