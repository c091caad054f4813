/*
 * Gives the library's images their OpenCV views, their constructors, their BMP files and their
 * JPEG bytes. asMat wraps a Bitmap's pixels in a cv::Mat without copying, and greyView and
 * colourCopy build on it for the corner search and for drawing. Every write overload brings the
 * image down to one or three channels and hands it to writeBmp, copying it to colour first when it
 * is ABGR or when marks are drawn on it. The four encodeJPEG overloads all run one template that
 * compresses with a compressor kept per thread.
 */
#include "vorla/bitmap.h"

#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "internal.h"

namespace tamo_vision {

namespace detail {

// Gray, BGR and ABGR map to one, three and four 8-bit channels; any other type gives -1.
int cvType(int bitmap_type) {
    switch (bitmap_type) {
        case tamo_vision::Gray:
            return CV_8UC1;
        case tamo_vision::BGR:
            return CV_8UC3;
        case tamo_vision::ABGR:
            return CV_8UC4;
        default:
            return -1;
    }
}

cv::Mat asMat(const Bitmap& image) {
    if (image.empty()) {
        return cv::Mat();
    }
    // The matrix points at the bitmap's own pixels with rows packed at cols times channels bytes,
    // so it is valid only while those pixels live and writing to it changes the bitmap.
    return cv::Mat(image.rows(), image.cols(), cvType(image.type()), image.data());
}

// One channel comes back as a view of the image itself; anything else is converted into `scratch`,
// which the caller must keep alive while it uses the result.
cv::Mat greyView(const Bitmap& image, cv::Mat& scratch) {
    cv::Mat src = asMat(image);
    if (src.channels() == 1) {
        return src;
    }
    if (src.channels() == 4) {
        // A, B, G, R bytes: B, G, R first, then grey.
        cv::Mat bgr(src.rows, src.cols, CV_8UC3);
        // Source/destination pairs: B (1) to 0, G (2) to 1, R (3) to 2; the alpha at byte 0 is
        // left out.
        const int from_to[] = {1, 0, 2, 1, 3, 2};
        cv::mixChannels(&src, 1, &bgr, 1, from_to, 3);
        cv::cvtColor(bgr, scratch, cv::COLOR_BGR2GRAY);
        return scratch;
    }
    cv::cvtColor(src, scratch, cv::COLOR_BGR2GRAY);
    return scratch;
}

int channelsOf(int type) {
    switch (type) {
        case tamo_vision::Gray:
            return 1;
        case tamo_vision::BGR:
            return 3;
        case tamo_vision::ABGR:
            return 4;
        default:
            return 0;
    }
}

}  // namespace detail

namespace {

using detail::channelsOf;

// Little-endian, low byte first, as BMP headers store numbers: 0x0B13 is pushed as 0x13, 0x0B.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Writes an 8-bit grey (with a grey palette) or a 24-bit BGR image as an
// uncompressed bottom-up BMP.
int writeBmp(const std::string& path, const cv::Mat& image) {
    const int channels = image.channels();
    if (image.empty() || (channels != 1 && channels != 3)) {
        return lvInvalidImage;
    }
    const uint32_t row_bytes = static_cast<uint32_t>(image.cols * channels);
    // BMP rows are padded to a multiple of four bytes: a 5-column grey image has row_bytes 5 and
    // stride 8.
    const uint32_t stride = (row_bytes + 3U) & ~3U;
    const uint32_t palette = channels == 1 ? 256U * 4U : 0U;
    // The pixel data starts after a 14-byte file header, a 40-byte info header and, for grey, 256
    // four-byte palette entries.
    const uint32_t offset = 14U + 40U + palette;
    const uint32_t image_bytes = stride * static_cast<uint32_t>(image.rows);
    std::vector<uint8_t> header;
    header.reserve(offset);
    header.push_back('B');
    header.push_back('M');
    put32(header, offset + image_bytes);
    put32(header, 0);
    put32(header, offset);
    put32(header, 40);
    put32(header, static_cast<uint32_t>(image.cols));
    // A positive height marks the file as bottom-up, which is why the rows are written from the
    // last one to the first.
    put32(header, static_cast<uint32_t>(image.rows));
    put16(header, 1);
    put16(header, static_cast<uint32_t>(channels * 8));
    put32(header, 0);
    put32(header, image_bytes);
    // Horizontal and vertical resolution in pixels per metre.
    put32(header, 2835);
    put32(header, 2835);
    // Colours in the palette: all 256 for grey, none for BGR.
    put32(header, channels == 1 ? 256U : 0U);
    put32(header, 0);
    for (uint32_t i = 0; channels == 1 && i < 256; ++i) {
        const auto g = static_cast<uint8_t>(i);
        header.insert(header.end(), {g, g, g, 0});
    }
    // The deleter closes the file on every return below.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        VORLA_ERROR("cannot open ", path, " for writing");
        return lvIoError;
    }
    bool ok = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size();
    // The buffer starts zeroed and only row_bytes are copied into it per row, so the padding bytes
    // written are always zero.
    std::vector<uint8_t> line(stride, 0);
    for (int r = image.rows - 1; ok && r >= 0; --r) {
        std::memcpy(line.data(), image.ptr(r), row_bytes);
        ok = std::fwrite(line.data(), 1, stride, file.get()) == stride;
    }
    // Flushing brings out write errors that buffering would otherwise hold back, so they are
    // reported here.
    ok = (std::fflush(file.get()) == 0) && ok;
    if (!ok) {
        VORLA_ERROR("writing ", path, " failed");
        return lvIoError;
    }
    return lvOk;
}

// A colour copy to draw on.
cv::Mat colourCopy(const Bitmap& image) {
    cv::Mat src = detail::asMat(image);
    cv::Mat out;
    if (src.channels() == 1) {
        cv::cvtColor(src, out, cv::COLOR_GRAY2BGR);
    } else if (src.channels() == 4) {
        // A, B, G, R bytes: drop the alpha.
        out.create(src.rows, src.cols, CV_8UC3);
        const int from_to[] = {1, 0, 2, 1, 3, 2};
        cv::mixChannels(&src, 1, &out, 1, from_to, 3);
    } else {
        out = src.clone();
    }
    return out;
}

// One compressor per thread, made on first use and freed with the thread.
struct JpegHandle {
    // tjInitCompress can fail and leave this null; encode checks for that before compressing.
    tjhandle handle = tjInitCompress();
    ~JpegHandle() {
        if (handle != nullptr) {
            tjDestroy(handle);
        }
    }
};

template <typename Bytes>
int encode(const Bitmap& image, int quality, Bytes& bytes) {
    bytes.clear();
    if (image.empty()) {
        return lvInvalidImage;
    }
    if (quality < 1 || quality > 100) {
        return lvOutofRange;
    }
    // Each thread gets its own handle, so concurrent encodes never share a compressor.
    thread_local JpegHandle jpeg;
    if (jpeg.handle == nullptr) {
        VORLA_ERROR("JPEG compressor unavailable");
        return lvInvalidImage;
    }
    // Grey images need no chroma; BGR and ABGR are subsampled 4:2:0, and ABGR is read as XBGR with
    // its first byte ignored.
    int format = TJPF_GRAY;
    int subsampling = TJSAMP_GRAY;
    if (image.type() == tamo_vision::BGR) {
        format = TJPF_BGR;
        subsampling = TJSAMP_420;
    } else if (image.type() == tamo_vision::ABGR) {
        format = TJPF_XBGR;
        subsampling = TJSAMP_420;
    }
    // Compress straight into the caller's buffer, sized for the worst case,
    // so a reused buffer costs no allocation.
    const unsigned long bound = tjBufSize(image.cols(), image.rows(), subsampling);
    bytes.resize(bound);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    unsigned long size = bound;
    // A pitch of 0 means rows are packed at cols times the pixel size; with TJFLAG_NOREALLOC the
    // library writes only into the tjBufSize-sized buffer and never swaps it for one of its own.
    if (tjCompress2(jpeg.handle, image.data(), image.cols(), 0, image.rows(), format, &out, &size, subsampling,
                    quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
        VORLA_ERROR("JPEG encoding failed: ", tjGetErrorStr2(jpeg.handle));
        bytes.clear();
        return lvInvalidImage;
    }
    // The buffer is trimmed from the worst-case bound to the bytes actually produced.
    bytes.resize(size);
    return lvOk;
}

}  // namespace

// Allocates zeroed pixels owned through a shared pointer with an array deleter; bad sizes or an
// unknown type leave the bitmap empty.
Bitmap::Bitmap(int rows, int cols, int type) {
    const int ch = channelsOf(type);
    if (rows <= 0 || cols <= 0 || ch == 0) {
        return;
    }
    rows_ = rows;
    cols_ = cols;
    type_ = type;
    owner_ = std::shared_ptr<uint8_t>(new uint8_t[byteSize()](), std::default_delete<uint8_t[]>());
    data_ = owner_.get();
}

// Borrows `data` without owning it, so the caller must keep it alive as long as any copy of this
// bitmap.
Bitmap::Bitmap(int rows, int cols, int type, void* data) {
    if (rows <= 0 || cols <= 0 || channelsOf(type) == 0 || data == nullptr) {
        return;
    }
    rows_ = rows;
    cols_ = cols;
    type_ = type;
    data_ = static_cast<uint8_t*>(data);
}

// The aliasing shared pointer points at data_ but keeps `owner` alive, so the buffer is released
// only when the last copy of the bitmap goes.
Bitmap::Bitmap(int rows, int cols, int type, void* data, std::shared_ptr<void> owner)
    : Bitmap(rows, cols, type, data) {
    if (!empty()) {
        owner_ = std::shared_ptr<uint8_t>(owner, data_);
    }
}

int Bitmap::channels() const {
    return channelsOf(type_);
}

size_t Bitmap::byteSize() const {
    return static_cast<size_t>(rows_) * static_cast<size_t>(cols_) * static_cast<size_t>(channels());
}

// A deep copy into a fresh buffer of its own; the memcpy of byteSize bytes assumes packed rows.
Bitmap Bitmap::clone() const {
    if (empty()) {
        return Bitmap();
    }
    Bitmap copy(rows_, cols_, type_);
    std::memcpy(copy.data_, data_, byteSize());
    return copy;
}

int Bitmap::write(const std::string& path) const {
    if (empty()) {
        return lvInvalidImage;
    }
    if (type_ == tamo_vision::ABGR) {
        // writeBmp accepts only one or three channels, so ABGR is first reduced to BGR.
        return writeBmp(path, colourCopy(*this));
    }
    return writeBmp(path, detail::asMat(*this));
}

int Bitmap::write(const std::string& path, const std::vector<Point2_<float>>& corners, int rows, int cols) const {
    if (empty()) {
        return lvInvalidImage;
    }
    cv::Mat canvas = colourCopy(*this);
    if (!corners.empty() && rows > 0 && cols > 0) {
        std::vector<cv::Point2f> pts;
        pts.reserve(corners.size());
        for (const auto& c : corners) {
            pts.emplace_back(c.x, c.y);
        }
        // OpenCV joins the corners in colour only when the full rows x cols set is present;
        // otherwise it marks each corner on its own.
        const bool complete = static_cast<int>(pts.size()) == rows * cols;
        cv::drawChessboardCorners(canvas, cv::Size(cols, rows), pts, complete);
    }
    return writeBmp(path, canvas);
}

int Bitmap::write(const std::string& path, const std::vector<Point2_<double>>& points) const {
    if (empty()) {
        return lvInvalidImage;
    }
    cv::Mat canvas = colourCopy(*this);
    for (const auto& p : points) {
        // Each point is rounded to the nearest pixel and marked with a red five-pixel cross.
        cv::drawMarker(canvas, cv::Point(cvRound(p.x), cvRound(p.y)), cv::Scalar(0, 0, 255), cv::MARKER_CROSS, 5, 1);
    }
    return writeBmp(path, canvas);
}

// All four encoders share encode; they differ only in the container that receives the bytes.
int Bitmap::encodeJPEG(int quality, std::vector<uint8_t>& bytes) const {
    return encode(*this, quality, bytes);
}

int Bitmap::encodeJPEG(int quality, std::string& bytes) const {
    return encode(*this, quality, bytes);
}

int Bitmap::encodeJPEG2(int quality, std::vector<uint8_t>& bytes) const {
    return encode(*this, quality, bytes);
}

int Bitmap::encodeJPEG2(int quality, std::string& bytes) const {
    return encode(*this, quality, bytes);
}

}  // namespace tamo_vision
