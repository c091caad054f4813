/*
 * Checks the register conversion helpers of common_function.h by their results alone. It covers
 * rounding into 16-bit registers, scaling and saturation into int32, the word order of 32-bit
 * pairs, moving float bits through registers, and allocating float arrays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "io/common_function/common_function.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RegisterConversion, RoundedStoresSaturateBeforeKeepingTheLowBits) {
    struct Case { double value; unsigned short expected; };
    // Each value goes into a register preset to 1234, so a case passes only if the call overwrites
    // it. 41.5 rounds up to 42, and negatives and NaN give 0. 65536 and 70000 keep their low 16
    // bits (70000 − 65536 = 4464), yet 1e20 gives 65535.
    const Case cases[] = {
        {0.0, 0}, {41.4, 41}, {41.5, 42}, {-3.0, 0}, {kNaN, 0},
        {65535.0, 65535}, {65536.0, 0}, {70000.0, 4464}, {1e20, 65535},
    };
    for (const auto& c : cases) {
        unsigned short reg = 1234;
        doubleToU16(c.value, &reg);
        EXPECT_EQ(reg, c.expected) << c.value;
    }
    unsigned short reg = 0;
    // 1.2345 × 1000 = 1234.5, which rounds to 1235.
    doubleToU16x1000(1.2345, &reg);
    EXPECT_EQ(reg, 1235);
    radToDeg(3.141592653589793 / 2, &reg);
    EXPECT_EQ(reg, 90);
    radToDeg(-1.0, &reg);
    EXPECT_EQ(reg, 0);
    float rad = 0;
    degToRad(180, &rad);
    EXPECT_FLOAT_EQ(rad, 3.14159265f);
}

TEST(RegisterConversion, ScaledInt32SaturatesAndNaNGivesZero) {
    using modbus_value::scaledInt32;
    EXPECT_EQ(scaledInt32(-123.45, 100), -12345);
    // Unlike doubleToU16, scaledInt32 drops the fraction toward zero: 1.9999 × 1000 = 1999.9 gives
    // 1999, and −1999.9 gives −1999.
    EXPECT_EQ(scaledInt32(1.9999, 1000), 1999);
    EXPECT_EQ(scaledInt32(-1.9999, 1000), -1999);
    EXPECT_EQ(scaledInt32(kNaN, 100), 0);
    EXPECT_EQ(scaledInt32(1e12, 100), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(scaledInt32(-1e12, 100), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(scaledInt32(std::numeric_limits<double>::infinity(), 1), std::numeric_limits<int32_t>::max());
}

TEST(RegisterConversion, Int32PairsCarryTheLowWordFirst) {
    uint16_t regs[2];
    modbus_value::storeInt32Pair(modbus_value::scaledInt32(-123.45, 100), regs);
    // −12345 is 0xFFFFCFC7 as 32 bits, so the low word 0xCFC7 = 53191 comes first and 0xFFFF
    // second.
    EXPECT_EQ(regs[0], 53191);
    EXPECT_EQ(regs[1], 65535);
    EXPECT_EQ(modbus_value::loadInt32Pair(regs), -12345);

    unsigned short int_regs[2];
    intToU16(0x12345678, int_regs);
    EXPECT_EQ(int_regs[0], 0x5678);
    EXPECT_EQ(int_regs[1], 0x1234);
    int back = 0;
    // Only the first register comes back through u16ToInt, so the result is 0x5678 and not the
    // whole pair.
    u16ToInt(&back, int_regs);
    EXPECT_EQ(back, 0x5678);
}

TEST(RegisterConversion, FloatsTravelAsTheirBitsAndComeBackThroughU16ToDoubles) {
    unsigned short regs[6] = {0};
    floatToU16(1.5f, regs);
    floatToU16(-0.25f, regs + 3);  // every third register
    // Two values, read three registers apart, which matches the second float written at regs + 3.
    const auto values = u16ToDoubles(regs, 2, 3);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], 1.5);
    EXPECT_EQ(values[1], -0.25);
    float number = 0;
    u16ToFloat(&number, regs);  // a number conversion, not the bits
    EXPECT_EQ(number, static_cast<float>(regs[0]));
}

TEST(RegisterConversion, VectorToFloatsNeedsEnoughValues) {
    // The caller releases the returned buffer with std::free. Asking for two values from a
    // one-element vector gives null instead.
    float* f = vectordoubleTofloat({1.0, 2.5, 3.0}, 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[1], 2.5f);
    std::free(f);
    EXPECT_EQ(vectordoubleTofloat({1.0}, 2), nullptr);
}

}  // namespace
