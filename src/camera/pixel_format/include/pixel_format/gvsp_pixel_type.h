#pragma once
// GigE Vision stream-protocol pixel-format codes (PFNC values, GVSP names),
// and the few facts about a format that the camera layers ask of it. This is
// the one place where pixel formats are spelled as numbers: the camera
// plug-in, the runtime, the camera-library stand-in and the simulated cameras
// all name them through this header.
//
// A code carries its own layout: bits 24..31 the class (0x01 one value a
// pixel: monochrome and Bayer mosaics, 0x02 several values a pixel: RGB, BGR,
// YUV), bits 16..23 the bits a pixel occupies, the low 16 bits the format's
// number.

#include <cstdint>

enum class ICGvspPixelType : uint64_t {
    PixelType_Gvsp_Undefined = 0xFFFFFFFF,
    // Monochrome
    PixelType_Gvsp_Mono1p = 0x01010037,
    PixelType_Gvsp_Mono2p = 0x01020038,
    PixelType_Gvsp_Mono4p = 0x01040039,
    PixelType_Gvsp_Mono8 = 0x01080001,
    PixelType_Gvsp_Mono8_Signed = 0x01080002,
    PixelType_Gvsp_Mono10 = 0x01100003,
    PixelType_Gvsp_Mono10_Packed = 0x010C0004,
    PixelType_Gvsp_Mono12 = 0x01100005,
    PixelType_Gvsp_Mono12_Packed = 0x010C0006,
    PixelType_Gvsp_Mono14 = 0x01100025,
    PixelType_Gvsp_Mono16 = 0x01100007,
    // Bayer
    PixelType_Gvsp_BayerGR8 = 0x01080008,
    PixelType_Gvsp_BayerRG8 = 0x01080009,
    PixelType_Gvsp_BayerGB8 = 0x0108000A,
    PixelType_Gvsp_BayerBG8 = 0x0108000B,
    PixelType_Gvsp_BayerGR10 = 0x0110000C,
    PixelType_Gvsp_BayerRG10 = 0x0110000D,
    PixelType_Gvsp_BayerGB10 = 0x0110000E,
    PixelType_Gvsp_BayerBG10 = 0x0110000F,
    PixelType_Gvsp_BayerGR12 = 0x01100010,
    PixelType_Gvsp_BayerRG12 = 0x01100011,
    PixelType_Gvsp_BayerGB12 = 0x01100012,
    PixelType_Gvsp_BayerBG12 = 0x01100013,
    PixelType_Gvsp_BayerGR10_Packed = 0x010C0026,
    PixelType_Gvsp_BayerRG10_Packed = 0x010C0027,
    PixelType_Gvsp_BayerGB10_Packed = 0x010C0028,
    PixelType_Gvsp_BayerBG10_Packed = 0x010C0029,
    PixelType_Gvsp_BayerGR12_Packed = 0x010C002A,
    PixelType_Gvsp_BayerRG12_Packed = 0x010C002B,
    PixelType_Gvsp_BayerGB12_Packed = 0x010C002C,
    PixelType_Gvsp_BayerBG12_Packed = 0x010C002D,
    PixelType_Gvsp_BayerGR16 = 0x0110002E,
    PixelType_Gvsp_BayerRG16 = 0x0110002F,
    PixelType_Gvsp_BayerGB16 = 0x01100030,
    PixelType_Gvsp_BayerBG16 = 0x01100031,
    // RGB and BGR
    PixelType_Gvsp_RGB8_Packed = 0x02180014,
    PixelType_Gvsp_BGR8_Packed = 0x02180015,
    PixelType_Gvsp_RGBA8_Packed = 0x02200016,
    PixelType_Gvsp_BGRA8_Packed = 0x02200017,
    PixelType_Gvsp_RGB10_Packed = 0x02300018,
    PixelType_Gvsp_BGR10_Packed = 0x02300019,
    PixelType_Gvsp_RGB12_Packed = 0x0230001A,
    PixelType_Gvsp_BGR12_Packed = 0x0230001B,
    PixelType_Gvsp_RGB16_Packed = 0x02300033,
    PixelType_Gvsp_RGB8_Planar = 0x02180021,
    PixelType_Gvsp_RGB10_Planar = 0x02300022,
    PixelType_Gvsp_RGB12_Planar = 0x02300023,
    PixelType_Gvsp_RGB16_Planar = 0x02300024,
    // YUV
    PixelType_Gvsp_YUV411_Packed = 0x020C001E,
    PixelType_Gvsp_YUV422_Packed = 0x0210001F,
    PixelType_Gvsp_YUV422_YUYV_Packed = 0x02100032,
    PixelType_Gvsp_YUV444_Packed = 0x02180020,
};

namespace gvsp {

constexpr uint64_t code(ICGvspPixelType type) { return static_cast<uint64_t>(type); }

// The type a frame's code names; a code outside the list keeps its value and
// simply matches none of the names.
constexpr ICGvspPixelType pixelType(uint64_t code) { return static_cast<ICGvspPixelType>(code); }

// Bits one pixel occupies in the frame (a 12-bit sample unpacked takes 16).
constexpr int bitsPerPixel(ICGvspPixelType type) { return static_cast<int>((code(type) >> 16) & 0xFFu); }

// One value a pixel: monochrome formats and Bayer mosaics.
constexpr bool isMonoClass(ICGvspPixelType type) { return (code(type) >> 24) == 0x01u; }

// Several values a pixel: RGB, BGR and YUV formats.
constexpr bool isColourClass(ICGvspPixelType type) { return (code(type) >> 24) == 0x02u; }

// Where red sits in the 2 x 2 cell of a Bayer mosaic, counted from the cell's
// top left; blue sits diagonally across, green on the other two sites.
struct ColourSite {
    int column;
    int row;
    constexpr bool operator==(const ColourSite& o) const { return column == o.column && row == o.row; }
};

constexpr ColourSite kNoColourSite{-1, -1};

// The red site of a Bayer format; kNoColourSite for every other format.
constexpr ColourSite redSite(ICGvspPixelType type) {
    using T = ICGvspPixelType;
    switch (type) {
    case T::PixelType_Gvsp_BayerGR8: case T::PixelType_Gvsp_BayerGR10: case T::PixelType_Gvsp_BayerGR12:
    case T::PixelType_Gvsp_BayerGR10_Packed: case T::PixelType_Gvsp_BayerGR12_Packed:
    case T::PixelType_Gvsp_BayerGR16:
        return {1, 0};
    case T::PixelType_Gvsp_BayerRG8: case T::PixelType_Gvsp_BayerRG10: case T::PixelType_Gvsp_BayerRG12:
    case T::PixelType_Gvsp_BayerRG10_Packed: case T::PixelType_Gvsp_BayerRG12_Packed:
    case T::PixelType_Gvsp_BayerRG16:
        return {0, 0};
    case T::PixelType_Gvsp_BayerGB8: case T::PixelType_Gvsp_BayerGB10: case T::PixelType_Gvsp_BayerGB12:
    case T::PixelType_Gvsp_BayerGB10_Packed: case T::PixelType_Gvsp_BayerGB12_Packed:
    case T::PixelType_Gvsp_BayerGB16:
        return {0, 1};
    case T::PixelType_Gvsp_BayerBG8: case T::PixelType_Gvsp_BayerBG10: case T::PixelType_Gvsp_BayerBG12:
    case T::PixelType_Gvsp_BayerBG10_Packed: case T::PixelType_Gvsp_BayerBG12_Packed:
    case T::PixelType_Gvsp_BayerBG16:
        return {1, 1};
    default:
        return kNoColourSite;
    }
}

constexpr bool isBayer(ICGvspPixelType type) { return !(redSite(type) == kNoColourSite); }

// Significant bits of one sample of a monochrome or Bayer format: 10 and 12
// for those depths packed or not, otherwise what a pixel occupies.
constexpr int sampleBits(ICGvspPixelType type) {
    using T = ICGvspPixelType;
    switch (type) {
    case T::PixelType_Gvsp_Mono10: case T::PixelType_Gvsp_Mono10_Packed:
    case T::PixelType_Gvsp_BayerGR10: case T::PixelType_Gvsp_BayerRG10:
    case T::PixelType_Gvsp_BayerGB10: case T::PixelType_Gvsp_BayerBG10:
    case T::PixelType_Gvsp_BayerGR10_Packed: case T::PixelType_Gvsp_BayerRG10_Packed:
    case T::PixelType_Gvsp_BayerGB10_Packed: case T::PixelType_Gvsp_BayerBG10_Packed:
        return 10;
    case T::PixelType_Gvsp_Mono12: case T::PixelType_Gvsp_Mono12_Packed:
    case T::PixelType_Gvsp_BayerGR12: case T::PixelType_Gvsp_BayerRG12:
    case T::PixelType_Gvsp_BayerGB12: case T::PixelType_Gvsp_BayerBG12:
    case T::PixelType_Gvsp_BayerGR12_Packed: case T::PixelType_Gvsp_BayerRG12_Packed:
    case T::PixelType_Gvsp_BayerGB12_Packed: case T::PixelType_Gvsp_BayerBG12_Packed:
        return 12;
    case T::PixelType_Gvsp_Mono14:
        return 14;
    default:
        return bitsPerPixel(type);
    }
}

}  // namespace gvsp
