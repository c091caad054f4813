#pragma once
// Pixel conversions of the camera library: 16-bit words to 8 bits and 8-bit
// Bayer mosaics to 24-bit colour.

#include <cstdint>

typedef int32_t VxInt32;
typedef uint32_t VxUint32;

enum DX_STATUS : int32_t {
    DX_OK = 0,
    DX_PARAMETER_INVALID = -101,
    DX_PARAMETER_OUT_OF_BOUND = -102,
};

enum DX_VALID_BIT : int32_t {
    DX_BIT_0_7 = 0,
    DX_BIT_1_8 = 1,
    DX_BIT_2_9 = 2,
    DX_BIT_3_10 = 3,
    DX_BIT_4_11 = 4,
};

enum DX_PIXEL_COLOR_FILTER : int32_t {
    NONE = 0,
    BAYERRG = 1,
    BAYERGB = 2,
    BAYERGR = 3,
    BAYERBG = 4,
};

enum DX_BAYER_CONVERT_TYPE : int32_t {
    RAW2RGB_NEIGHBOUR = 0,
};

// Each output byte is bits valid_bits..valid_bits+7 of the little-endian
// 16-bit input word at the same position (width x height words in).
VxInt32 DxRaw16toRaw8(const void* in, void* out, VxUint32 width, VxUint32 height, DX_VALID_BIT valid_bits);

// Nearest-neighbour demosaicing: every pixel takes red and blue from its
// 2x2 cell and green from itself or from the green of its own row in the
// cell. Output is width x height x 3 bytes in the order red, green, blue;
// flip turns the image upside down. Width and height must be at least 2.
VxInt32 DxRaw8toRGB24(const void* in, void* out, VxUint32 width, VxUint32 height, DX_BAYER_CONVERT_TYPE type,
                      DX_PIXEL_COLOR_FILTER filter, bool flip);
