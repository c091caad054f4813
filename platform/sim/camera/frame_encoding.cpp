/*
 * Turns an 8-bit image from a frame source into the raw bytes of one of the offered pixel formats,
 * and maps format names to their GVSP codes. kFormats is the single list of formats: its order is
 * the PixelFormat feature's entry order, and pixelFormatCode searches its names. fitImage first
 * brings an image of any size and channel count to the shot's geometry. encode then relies on
 * that, since it indexes the image with the shot's width and height while mirroring, building the
 * Bayer mosaic, packing RGB or YUYV, or widening samples to 16-bit words.
 */
#include "frame_encoding.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/camera.h"

namespace sim {
namespace cam {

namespace {

struct FormatName {
    const char* name;
    uint32_t code;
};

// A name may appear only once to be found, because pixelFormatCode returns the first match.
const FormatName kFormats[] = {
    {"Mono8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono8)},
    {"Mono10", gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono10)},
    {"Mono12", gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono12)},
    {"Mono16", gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono16)},
    {"BayerGR8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGR8)},
    {"BayerRG8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerRG8)},
    {"BayerGB8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGB8)},
    {"BayerBG8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerBG8)},
    {"BayerGR10", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGR10)},
    {"BayerRG10", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerRG10)},
    {"BayerGB10", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGB10)},
    {"BayerBG10", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerBG10)},
    {"BayerGR12", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGR12)},
    {"BayerRG12", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerRG12)},
    {"BayerGB12", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGB12)},
    {"BayerBG12", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerBG12)},
    {"BayerGR16", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGR16)},
    {"BayerRG16", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerRG16)},
    {"BayerGB16", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGB16)},
    {"BayerBG16", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerBG16)},
    {"RGB8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_RGB8_Packed)},
    {"YUV422_8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_YUV422_YUYV_Packed)},
};

int bitsOf(uint32_t f) { return gvsp::bitsPerPixel(gvsp::pixelType(f)); }

// Significant bits of a sample (the occupied bits are 8 or 16).
int depthOf(uint32_t f) {
    return gvsp::sampleBits(gvsp::pixelType(f));
}

// Red site of the 2x2 cell as (column, row) for each Bayer order.
void redSite(uint32_t f, int& rx, int& ry) {
    const gvsp::ColourSite red = gvsp::redSite(gvsp::pixelType(f));
    rx = red.column;
    ry = red.row;
}

// Sample of `depth` bits made from an 8-bit value; 16-bit samples repeat the
// byte so that every 8-bit window of them shows the image.
unsigned widen(uint8_t v, int depth) {
    if (depth >= 16) {
        return (static_cast<unsigned>(v) << 8) | v;
    }
    // The 8-bit value moves into the top bits of the sample. For example, 255 becomes 1020 at 10
    // bits and 4080 at 12 bits. At depth 8 it is unchanged.
    return static_cast<unsigned>(v) << (depth - 8);
}

}  // namespace

bool isBayer(uint32_t f) {
    return gvsp::isBayer(gvsp::pixelType(f));
}

// YUV422 YUYV packs two pixels into four bytes, so it takes 2 bytes per pixel. Other formats take
// 2 bytes above 8 bits per pixel, so Mono12 takes 2, and 1 byte otherwise.
int bytesPerPixel(uint32_t f) {
    if (f == gvsp::code(ICGvspPixelType::PixelType_Gvsp_RGB8_Packed)) {
        return 3;
    }
    if (f == gvsp::code(ICGvspPixelType::PixelType_Gvsp_YUV422_YUYV_Packed)) {
        return 2;
    }
    return bitsOf(f) > 8 ? 2 : 1;
}

std::vector<int64_t> pixelFormatCodes() {
    std::vector<int64_t> formats;
    for (const auto& f : kFormats) {
        formats.push_back(f.code);
    }
    return formats;
}

// The output starts all zero (black), and only the top-left overlap of the two images is copied. A
// larger input is therefore cropped on the right and bottom, and a smaller one is padded there.
void fitImage(const Image& in, int width, int height, bool colour, Image& out) {
    out.width = width;
    out.height = height;
    out.channels = colour ? 3 : 1;
    out.data.assign(static_cast<size_t>(width) * height * out.channels, 0);
    const int w = std::min(width, in.width);
    const int h = std::min(height, in.height);
    // The source row stride is the input's width and the destination stride is the requested
    // width, so the two may differ.
    if (out.channels == in.channels) {
        // Rows at once: the per-pixel loop below cost more than the frame's
        // own drawing.
        const size_t row = static_cast<size_t>(w) * static_cast<size_t>(out.channels);
        for (int y = 0; y < h; ++y) {
            std::memcpy(&out.data[static_cast<size_t>(y) * width * out.channels],
                        &in.data[static_cast<size_t>(y) * in.width * in.channels], row);
        }
        return;
    }
    // Grey to colour repeats the value in R, G and B. Colour to grey uses weights 77, 150 and 29,
    // which sum to 256 so that the shift by 8 normalises: white (255, 255, 255) stays 255.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* s = &in.data[(static_cast<size_t>(y) * in.width + x) * in.channels];
            uint8_t* d = &out.data[(static_cast<size_t>(y) * width + x) * out.channels];
            if (out.channels == in.channels) {
                std::memcpy(d, s, static_cast<size_t>(out.channels));
            } else if (out.channels == 3) {
                d[0] = d[1] = d[2] = s[0];
            } else {
                d[0] = static_cast<uint8_t>((77 * s[0] + 150 * s[1] + 29 * s[2]) >> 8);
            }
        }
    }
}

// Only the shot's width, height, format and reverse flags are read here. out is resized and
// zero-filled to width × height × bytes per pixel before any pixel is written.
void encode(const Shot& s, const Image& img, std::vector<uint8_t>& out) {
    const uint32_t f = s.format;
    const int bpp = bytesPerPixel(f);
    out.assign(static_cast<size_t>(s.width) * s.height * bpp, 0);
    const int depth = depthOf(f);
    // For an 8-bit non-Bayer format fed a grey image, such as Mono8, whole rows are copied, or
    // copied backwards when reverse_x is set.
    if (bpp == 1 && !isBayer(f) && img.channels == 1) {
        // Grey into an 8-bit grey format: the rows as they are, turned round
        // where the shot reverses them.
        for (int y = 0; y < s.height; ++y) {
            // reverse_y reads the source rows bottom-up. With a height of 4, output row 0 comes
            // from image row 3.
            const int sy = s.reverse_y ? s.height - 1 - y : y;
            const uint8_t* from = &img.data[static_cast<size_t>(sy) * s.width];
            uint8_t* to = &out[static_cast<size_t>(y) * s.width];
            if (s.reverse_x) {
                std::reverse_copy(from, from + s.width, to);
            } else {
                std::memcpy(to, from, static_cast<size_t>(s.width));
            }
        }
        return;
    }
    // The red site stays (0,0) for non-Bayer formats, which never use it.
    int rx = 0;
    int ry = 0;
    if (isBayer(f)) {
        redSite(f, rx, ry);
    }
    for (int y = 0; y < s.height; ++y) {
        const int sy = s.reverse_y ? s.height - 1 - y : y;
        for (int x = 0; x < s.width; ++x) {
            const int sx = s.reverse_x ? s.width - 1 - x : x;
            const uint8_t* px = &img.data[(static_cast<size_t>(sy) * s.width + sx) * img.channels];
            const uint8_t r = px[0];
            // A grey image supplies the same value as R, G and B.
            const uint8_t g = img.channels == 3 ? px[1] : px[0];
            const uint8_t b = img.channels == 3 ? px[2] : px[0];
            const size_t i = static_cast<size_t>(y) * s.width + x;
            uint8_t v;
            if (f == gvsp::code(ICGvspPixelType::PixelType_Gvsp_RGB8_Packed)) {
                out[3 * i] = r;
                out[3 * i + 1] = g;
                out[3 * i + 2] = b;
                continue;
            }
            if (f == gvsp::code(ICGvspPixelType::PixelType_Gvsp_YUV422_YUYV_Packed)) {
                // Each pixel gets its luma byte followed by 128, the neutral chroma value, so the
                // YUYV frame shows a grey picture.
                out[2 * i] = static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
                out[2 * i + 1] = 128;
                continue;
            }
            if (isBayer(f)) {
                // A pixel's parity within its 2×2 cell picks the channel. Where both parities
                // match the red site it is red, where both differ it is blue (the diagonal), and
                // otherwise green. With red at (0,0), pixel (0,0) is R, (1,0) and (0,1) are G, and
                // (1,1) is B.
                const int lx = x & 1;
                const int ly = y & 1;
                v = (lx == rx && ly == ry) ? r : ((lx != rx && ly != ry) ? b : g);
            } else {
                v = img.channels == 3 ? static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8) : r;
            }
            if (bpp == 1) {
                out[i] = v;
            } else {
                // Samples of 2 bytes are stored low byte first. For example, Mono12 with v = 200
                // widens to 3200 (0x0C80), written as bytes 0x80 and 0x0C.
                const unsigned w = widen(v, depth);
                out[2 * i] = static_cast<uint8_t>(w & 0xFFu);
                out[2 * i + 1] = static_cast<uint8_t>(w >> 8);
            }
        }
    }
}

}  // namespace cam

// An exact, case-sensitive name match. An unknown name returns 0, and specFrom then keeps its
// default format.
uint32_t pixelFormatCode(const std::string& name) {
    for (const auto& f : cam::kFormats) {
        if (name == f.name) {
            return f.code;
        }
    }
    return 0;
}

}  // namespace sim
