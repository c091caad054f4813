/*
 * Converts camera frames in memory. DxRaw16toRaw8 narrows two-byte samples to one byte, and
 * DxRaw8toRGB24 turns a 2x2 Bayer mosaic into three bytes per pixel. Both check their arguments
 * first and write nothing when they return an error status.
 */
#include "gxiapi/dx_image_proc.h"

#include <cstddef>

VxInt32 DxRaw16toRaw8(const void* in, void* out, VxUint32 width, VxUint32 height, DX_VALID_BIT valid_bits) {
    if (in == nullptr || out == nullptr || width == 0 || height == 0) {
        return DX_PARAMETER_INVALID;
    }
    if (valid_bits < DX_BIT_0_7 || valid_bits > DX_BIT_4_11) {
        return DX_PARAMETER_OUT_OF_BOUND;
    }
    const auto* src = static_cast<const uint8_t*>(in);
    auto* dst = static_cast<uint8_t*>(out);
    // Each input pixel is two bytes, low byte first, and each output pixel is one byte, so the
    // buffers need 2*width*height and width*height bytes.
    const size_t count = static_cast<size_t>(width) * height;
    // The valid-bit value serves as the right shift; a shift of 4 turns the sample 0x0ABC into
    // 0xAB.
    const unsigned shift = static_cast<unsigned>(valid_bits);
    for (size_t i = 0; i < count; ++i) {
        const unsigned word = static_cast<unsigned>(src[2 * i]) | (static_cast<unsigned>(src[2 * i + 1]) << 8);
        dst[i] = static_cast<uint8_t>((word >> shift) & 0xFFu);
    }
    return DX_OK;
}

namespace {

// Position of red within a 2x2 cell as (column, row); blue is diagonal to it.
bool redPosition(DX_PIXEL_COLOR_FILTER filter, unsigned& rx, unsigned& ry) {
    switch (filter) {
    case BAYERRG: rx = 0; ry = 0; return true;
    case BAYERGR: rx = 1; ry = 0; return true;
    case BAYERGB: rx = 0; ry = 1; return true;
    case BAYERBG: rx = 1; ry = 1; return true;
    default: return false;
    }
}

}  // namespace

VxInt32 DxRaw8toRGB24(const void* in, void* out, VxUint32 width, VxUint32 height, DX_BAYER_CONVERT_TYPE type,
                      DX_PIXEL_COLOR_FILTER filter, bool flip) {
    unsigned rx = 0;
    unsigned ry = 0;
    if (in == nullptr || out == nullptr || width < 2 || height < 2 || type != RAW2RGB_NEIGHBOUR ||
        !redPosition(filter, rx, ry)) {
        return DX_PARAMETER_INVALID;
    }
    const auto* src = static_cast<const uint8_t*>(in);
    auto* dst = static_cast<uint8_t*>(out);
    // Red and blue share no row and no column within the cell.
    const unsigned blue_x = 1 - rx;  // blue column in the cell
    const unsigned blue_y = 1 - ry;  // blue row in the cell
    auto at = [&](size_t x, size_t y) { return src[y * width + x]; };
    for (size_t y = 0; y < height; ++y) {
        // An odd last row or column shares the cell before it.
        const size_t cy = (y & ~static_cast<size_t>(1)) > height - 2 ? height - 2 : (y & ~static_cast<size_t>(1));
        // With flip, the first input row becomes the last output row.
        const size_t out_row = flip ? height - 1 - y : y;
        uint8_t* row = dst + out_row * width * 3;
        for (size_t x = 0; x < width; ++x) {
            // With width 5, column 4 rounds to 4, which exceeds 3, so it uses the cell at columns
            // 3 and 4 and lx is 1.
            const size_t cx = (x & ~static_cast<size_t>(1)) > width - 2 ? width - 2 : (x & ~static_cast<size_t>(1));
            const size_t lx = x - cx;
            const size_t ly = y - cy;
            // Each cell has one red and one blue sample, so all four of its pixels share them.
            const uint8_t red = at(cx + rx, cy + ry);
            const uint8_t blue = at(cx + blue_x, cy + blue_y);
            uint8_t green;
            if ((lx == rx && ly == ry) || (lx == blue_x && ly == blue_y)) {
                // Red or blue site: the green of the same row lies in the other column.
                green = at(cx + (1 - lx), cy + ly);
            } else {
                // A green site keeps its own sample. For example, with BAYERRG the pixel at (1,0)
                // of a cell is its own green, and the red site (0,0) takes its green from (1,0).
                green = at(x, y);
            }
            // The output is written in red, green, blue byte order, width*3 bytes per row.
            row[3 * x] = red;
            row[3 * x + 1] = green;
            row[3 * x + 2] = blue;
        }
    }
    return DX_OK;
}
