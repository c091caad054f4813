/*
 * Tests the Bitmap image type and the library's log handler. Bitmaps either wrap caller memory or
 * own a buffer, and clone makes a deep copy. Written BMP files are read back byte by byte with
 * readFile and le32 to check header fields and row order. JPEG output is decoded again with
 * TurboJPEG. The log handler must receive the error from a failed write, and must survive being
 * swapped on another thread while messages are logged. Every file goes into the one TempDir that
 * tempPath creates.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vorla/vorla.h"

using tamo_vision::Bitmap;

namespace {

// Reads the whole file as bytes. If the file cannot be opened, the iterators meet at once and the
// vector is empty.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Assembles a little-endian 32-bit value from the four bytes at `at`, so bytes 0x36 0 0 0 give 54.
// The top byte is widened before the 24-bit shift so the promoted int cannot overflow. The caller
// must keep at + 3 inside the vector, because operator[] does not check bounds.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

std::string tempPath(const std::string& name) {
    // Function-local static, so one directory is made on the first call and shared by every test
    // in the binary.
    static const testing_support::TempDir dir("vision_bitmap");
    return dir / name;
}

}  // namespace

TEST(Bitmap, WrapSharesCloneCopies) {
    std::vector<uint8_t> pixels(4 * 6, 7);
    // Rows come first: 4 rows of 6 columns over the caller's buffer, whose address data() must
    // return unchanged.
    Bitmap wrapped(4, 6, Bitmap::Gray, pixels.data());
    EXPECT_EQ(wrapped.data(), pixels.data());
    Bitmap shared;
    // Assignment shares the pointer, so the later write to pixels[0] shows through shared but not
    // through the clone.
    shared = wrapped;
    EXPECT_EQ(shared.data(), pixels.data());
    Bitmap deep = wrapped.clone();
    ASSERT_NE(deep.data(), pixels.data());
    pixels[0] = 99;
    EXPECT_EQ(deep.data()[0], 7);
    EXPECT_EQ(shared.data()[0], 99);
    EXPECT_EQ(deep.rows(), 4);
    EXPECT_EQ(deep.cols(), 6);
    EXPECT_EQ(deep.width(), 6);
    EXPECT_EQ(deep.height(), 4);

    // An owned image outlives the Bitmap it came from.
    Bitmap keep;
    {
        // 2 x 2 BGR is 12 owned bytes, so index 11 is the last one. Assigning to keep must hold
        // the buffer after owner leaves scope.
        Bitmap owner(2, 2, Bitmap::BGR);
        owner.data()[11] = 5;
        keep = owner;
    }
    EXPECT_EQ(keep.data()[11], 5);
    // A type value outside the named ones, zero rows, and a clone of an empty Bitmap all yield an
    // empty image.
    EXPECT_TRUE(Bitmap(3, 3, 7).empty()) << "unknown type";
    EXPECT_TRUE(Bitmap(0, 3, Bitmap::Gray).empty());
    EXPECT_TRUE(Bitmap().clone().empty());
}

TEST(Bitmap, EmptyImageFailsWithCodes) {
    Bitmap empty;
    std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(empty.write(tempPath("empty.bmp")), tamo_vision::lvInvalidImage);
    EXPECT_EQ(empty.write(tempPath("empty.bmp"), std::vector<tamo_vision::Point2f>{}, 8, 11), lvInvalidImage);
    EXPECT_EQ(empty.write(tempPath("empty.bmp"), std::vector<Point2d>{{1, 1}}), lvInvalidImage);
    // The output vector held three bytes, and it must come back cleared even though encoding
    // fails.
    EXPECT_EQ(empty.encodeJPEG2(90, bytes), lvInvalidImage);
    EXPECT_TRUE(bytes.empty());
    Bitmap image(8, 8, Bitmap::Gray);
    // A valid image with quality 0 is rejected as out of range.
    EXPECT_EQ(image.encodeJPEG(0, bytes), lvOutofRange);
    // A valid image written to a directory that does not exist reports an I/O error rather than an
    // image error.
    EXPECT_EQ(image.write("/nonexistent-dir/x.bmp"), tamo_vision::lvIoError);
}

TEST(Bitmap, BmpFilesKeepPixelsAndDrawings) {
    // A 3 x 5 grey image: rows are padded to 8 bytes, stored bottom-up.
    std::vector<uint8_t> pixels(3 * 5);
    // Each byte encodes its index: row r, column c holds (r * 5 + c) * 10.
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i * 10);
    }
    const std::string grey = tempPath("grey.bmp");
    ASSERT_EQ(Bitmap(3, 5, Bitmap::Gray, pixels.data()).write(grey), lvOk);
    auto b = readFile(grey);
    // The minimum size is 54 header bytes, a 1024-byte palette of 256 four-byte entries, and 3
    // rows each padded from 5 to 8 bytes.
    ASSERT_GE(b.size(), 54U + 1024U + 24U);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    // Standard BMP header fields: file size at 2, pixel offset at 10, width at 18, height at 22,
    // bits per pixel at 28.
    EXPECT_EQ(le32(b, 2), b.size());
    const uint32_t offset = le32(b, 10);
    EXPECT_EQ(le32(b, 18), 5U);
    EXPECT_EQ(le32(b, 22), 3U);
    EXPECT_EQ(b[28], 8);
    // The bottom row is stored first. Stored row 0 starts with pixels[10] (row 2), stored row 1 at
    // column 4 is pixels[9], and stored row 2 at column 2 is pixels[2].
    EXPECT_EQ(b[offset + 0], pixels[10]) << "bottom row first";
    EXPECT_EQ(b[offset + 8 + 4], pixels[9]);
    EXPECT_EQ(b[offset + 16 + 2], pixels[2]);

    // BGR keeps its byte order; drawn files are 24-bit.
    std::vector<uint8_t> colour(2 * 2 * 3);
    // A 2 x 2 BGR image has 6-byte rows padded to 8. The top row is stored second at offset + 8,
    // and its bytes 0 and 2 are blue and red.
    colour[0] = 10;  // blue of the top-left pixel
    colour[2] = 200;
    const std::string bgr = tempPath("bgr.bmp");
    ASSERT_EQ(Bitmap(2, 2, Bitmap::BGR, colour.data()).write(bgr), lvOk);
    b = readFile(bgr);
    EXPECT_EQ(b[28], 24);
    EXPECT_EQ(b[le32(b, 10) + 8 + 0], 10);
    EXPECT_EQ(b[le32(b, 10) + 8 + 2], 200);

    Bitmap canvas(40, 40, Bitmap::Gray);
    const std::string marked = tempPath("marked.bmp");
    ASSERT_EQ(canvas.write(marked, std::vector<Point2d>{{20.0, 20.0}}), lvOk);
    b = readFile(marked);
    EXPECT_EQ(b[28], 24);
    // A 40-pixel row of 24-bit pixels is 120 bytes and needs no padding. Image row 20 is stored as
    // row 39 - 20 = 19, and column 20 starts 60 bytes in; + 2 is the red byte.
    const size_t centre = le32(b, 10) + (39 - 20) * 120 + 20 * 3;
    EXPECT_EQ(b[centre + 2], 255) << "a red mark at the point";
    const std::string corners = tempPath("corners.bmp");
    EXPECT_EQ(canvas.write(corners, std::vector<tamo_vision::Point2f>{{5, 5}, {10, 5}}, 1, 2), lvOk);
    // An empty point list still succeeds, overwriting corners.bmp.
    EXPECT_EQ(canvas.write(corners, std::vector<tamo_vision::Point2f>{}, 8, 11), lvOk) << "nothing found: plain copy";
    for (const auto& p : {grey, bgr, marked, corners}) {
        std::remove(p.c_str());
    }
}

TEST(Bitmap, JpegRoundTripsEveryType) {
    const int rows = 48;
    const int cols = 64;
    for (int type : {int(Bitmap::Gray), int(Bitmap::BGR), int(Bitmap::ABGR)}) {
        Bitmap image(rows, cols, type);
        const int ch = image.channels();
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                for (int k = 0; k < ch; ++k) {
                    // Channel k of column c gets c * 3 + k * 20. The largest value, 63 * 3 + 40 =
                    // 229, still fits in a byte.
                    image.row(r)[c * ch + k] = static_cast<uint8_t>(c * 3 + k * 20);
                }
            }
        }
        std::vector<uint8_t> bytes;
        ASSERT_EQ(image.encodeJPEG2(90, bytes), lvOk) << type;
        ASSERT_GT(bytes.size(), 4U);
        // JPEG start-of-image (FF D8) and end-of-image (FF D9) markers.
        EXPECT_EQ(bytes[0], 0xFF);
        EXPECT_EQ(bytes[1], 0xD8);
        EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
        EXPECT_EQ(bytes.back(), 0xD9);
        std::string text;
        ASSERT_EQ(image.encodeJPEG(90, text), lvOk);
        EXPECT_EQ(text.size(), bytes.size());

        tjhandle dec = tjInitDecompress();
        int w = 0;
        int h = 0;
        int sub = 0;
        int space = 0;
        ASSERT_EQ(tjDecompressHeader3(dec, bytes.data(), bytes.size(), &w, &h, &sub, &space), 0);
        EXPECT_EQ(w, cols);
        EXPECT_EQ(h, rows);
        std::vector<uint8_t> back(static_cast<size_t>(rows * cols));
        // Every type is decoded to grey into rows * cols bytes. Only for Gray is a pixel compared:
        // column 30 holds 90, and lossy coding may shift it by up to 4.
        ASSERT_EQ(tjDecompress2(dec, bytes.data(), bytes.size(), back.data(), cols, 0, rows, TJPF_GRAY, 0), 0);
        tjDestroy(dec);
        if (type == Bitmap::Gray) {
            EXPECT_NEAR(back[20 * cols + 30], image.row(20)[30], 4);
        }
    }
}

TEST(Logging, HandlerGetsLibraryMessagesAndCanBeSwappedConcurrently) {
    std::atomic<int> calls{0};
    std::atomic<int> last_level{-1};
    tamo_vision::logging::setLogHandler([&](const int& level, const char* file, const int& line, const std::string& text) {
        EXPECT_NE(file, nullptr);
        EXPECT_GT(line, 0);
        EXPECT_FALSE(text.empty());
        last_level = level;
        ++calls;
    });
    Bitmap image(4, 4, Bitmap::Gray);
    // The failed write must log exactly one message, at error level.
    EXPECT_EQ(image.write("/nonexistent-dir/x.bmp"), tamo_vision::lvIoError);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(last_level.load(), tamo_vision::logging::LOG_LEVEL_ERROR);

    std::atomic<bool> stop{false};
    // The swapper repeatedly installs and clears handlers while this thread logs 200 times.
    // Nothing is asserted about calls here, so the check is only that concurrent swapping and
    // logging complete. The join keeps the captured locals alive for as long as the lambdas can
    // run.
    std::thread swapper([&] {
        while (!stop) {
            tamo_vision::logging::setLogHandler([&](const int&, const char*, const int&, const std::string&) { ++calls; });
            tamo_vision::logging::setLogHandler(nullptr);
        }
    });
    for (int i = 0; i < 200; ++i) {
        tamo_vision::logging::log(tamo_vision::logging::LOG_LEVEL_INFO, __FILE__, __LINE__, "tick");
    }
    stop = true;
    swapper.join();
    // Clears the handler so lambdas capturing this test's locals are not called after it returns.
    tamo_vision::logging::setLogHandler(nullptr);
}
