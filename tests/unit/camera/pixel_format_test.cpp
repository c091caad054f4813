// The pixel-format vocabulary: the wire codes are fixed by the camera
// standard, so this table spells them as numbers; everything else names them.
#include <gtest/gtest.h>

#include <cstdint>

#include "pixel_format/gvsp_pixel_type.h"

namespace {

using T = ICGvspPixelType;

// One row per named pixel type: its wire code and the answer each gvsp query must give for it. The
// loop below checks every row against every query.
struct Case {
    T type;
    uint64_t code;
    // bits_per_pixel is the storage width and sample_bits the meaningful width. For example, the
    // Mono10 row stores 16 bits holding a 10-bit sample, while Mono10_Packed stores 12.
    int bits_per_pixel;
    int sample_bits;
    // Bayer rows are also marked mono class, so the two class flags do not separate mosaics from
    // plain mono.
    bool mono_class;
    bool colour_class;
    gvsp::ColourSite red;  // kNoColourSite unless a Bayer mosaic
};

// A row's red site equal to this value means the type is not a Bayer mosaic. The test uses this
// comparison to decide whether isBayer should hold.
constexpr gvsp::ColourSite kNone = gvsp::kNoColourSite;

// Each row is checked both from type to code and from code to type. A code listed twice would make
// one of its rows fail the reverse lookup.
const Case kCases[] = {
    {T::PixelType_Gvsp_Mono1p, 0x01010037, 1, 1, true, false, kNone},
    {T::PixelType_Gvsp_Mono8, 0x01080001, 8, 8, true, false, kNone},
    {T::PixelType_Gvsp_Mono8_Signed, 0x01080002, 8, 8, true, false, kNone},
    {T::PixelType_Gvsp_Mono10, 0x01100003, 16, 10, true, false, kNone},
    {T::PixelType_Gvsp_Mono10_Packed, 0x010C0004, 12, 10, true, false, kNone},
    {T::PixelType_Gvsp_Mono12, 0x01100005, 16, 12, true, false, kNone},
    {T::PixelType_Gvsp_Mono12_Packed, 0x010C0006, 12, 12, true, false, kNone},
    {T::PixelType_Gvsp_Mono14, 0x01100025, 16, 14, true, false, kNone},
    {T::PixelType_Gvsp_Mono16, 0x01100007, 16, 16, true, false, kNone},
    {T::PixelType_Gvsp_BayerGR8, 0x01080008, 8, 8, true, false, {1, 0}},
    {T::PixelType_Gvsp_BayerRG8, 0x01080009, 8, 8, true, false, {0, 0}},
    {T::PixelType_Gvsp_BayerGB8, 0x0108000A, 8, 8, true, false, {0, 1}},
    {T::PixelType_Gvsp_BayerBG8, 0x0108000B, 8, 8, true, false, {1, 1}},
    {T::PixelType_Gvsp_BayerGR10, 0x0110000C, 16, 10, true, false, {1, 0}},
    {T::PixelType_Gvsp_BayerBG10, 0x0110000F, 16, 10, true, false, {1, 1}},
    {T::PixelType_Gvsp_BayerRG12, 0x01100011, 16, 12, true, false, {0, 0}},
    {T::PixelType_Gvsp_BayerGB12, 0x01100012, 16, 12, true, false, {0, 1}},
    {T::PixelType_Gvsp_BayerGB10_Packed, 0x010C0028, 12, 10, true, false, {0, 1}},
    {T::PixelType_Gvsp_BayerRG12_Packed, 0x010C002B, 12, 12, true, false, {0, 0}},
    {T::PixelType_Gvsp_BayerGR16, 0x0110002E, 16, 16, true, false, {1, 0}},
    {T::PixelType_Gvsp_BayerBG16, 0x01100031, 16, 16, true, false, {1, 1}},
    {T::PixelType_Gvsp_RGB8_Packed, 0x02180014, 24, 24, false, true, kNone},
    {T::PixelType_Gvsp_BGRA8_Packed, 0x02200017, 32, 32, false, true, kNone},
    {T::PixelType_Gvsp_RGB12_Packed, 0x0230001A, 48, 48, false, true, kNone},
    {T::PixelType_Gvsp_YUV422_YUYV_Packed, 0x02100032, 16, 16, false, true, kNone},
    {T::PixelType_Gvsp_Undefined, 0xFFFFFFFF, 0xFF, 0xFF, false, false, kNone},
};

TEST(PixelFormat, CodesAndTheirFacts) {
    for (const Case& c : kCases) {
        // Tags every failure with the row's code in hex, so the failing row can be told apart
        // among the loop's iterations.
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
        EXPECT_EQ(c.code, gvsp::code(c.type));
        EXPECT_EQ(c.type, gvsp::pixelType(c.code));
        EXPECT_EQ(c.bits_per_pixel, gvsp::bitsPerPixel(c.type));
        EXPECT_EQ(c.sample_bits, gvsp::sampleBits(c.type));
        EXPECT_EQ(c.mono_class, gvsp::isMonoClass(c.type));
        EXPECT_EQ(c.colour_class, gvsp::isColourClass(c.type));
        EXPECT_EQ(!(c.red == kNone), gvsp::isBayer(c.type));
        // The red site is compared field by field, so a failure shows which coordinate differs.
        const gvsp::ColourSite red = gvsp::redSite(c.type);
        EXPECT_EQ(c.red.column, red.column);
        EXPECT_EQ(c.red.row, red.row);
    }
}

// A code a camera may send that the list does not name is no mosaic and
// keeps the facts its layout carries.
TEST(PixelFormat, AnUnnamedCodeIsNoMosaic) {
    // This code is in no row of kCases. The test expects pixelType to keep it unchanged rather
    // than map it to Undefined, and expects the queries to still answer from it.
    const ICGvspPixelType unnamed = gvsp::pixelType(0x0110000Bu);
    EXPECT_EQ(0x0110000Bu, gvsp::code(unnamed));
    EXPECT_FALSE(gvsp::isBayer(unnamed));
    EXPECT_TRUE(gvsp::isMonoClass(unnamed));
    EXPECT_EQ(16, gvsp::bitsPerPixel(unnamed));
}

}  // namespace
