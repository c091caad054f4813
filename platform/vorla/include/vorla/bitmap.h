#pragma once
// An 8-bit image that either wraps the caller's pixels or owns a
// reference-counted buffer (its own, or one lent by an owner such as a
// BitmapPool). Copies and assignments share the pixels (O(1)); clone() makes
// an independent copy.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorla/types.h"

namespace tamo_vision {

enum BitmapType : int {
    Gray = 0,   // 1 byte per pixel
    BGR = 16,   // 3 bytes per pixel: blue, green, red
    ABGR = 24,  // 4 bytes per pixel: alpha, blue, green, red
};

class Bitmap {
public:
    static constexpr BitmapType Gray = tamo_vision::Gray;
    static constexpr BitmapType BGR = tamo_vision::BGR;
    static constexpr BitmapType ABGR = tamo_vision::ABGR;

    Bitmap() = default;
    // Owns a new zero-filled image; an unknown type or a non-positive size
    // gives an empty image.
    Bitmap(int rows, int cols, int type);
    // Wraps data (rows * cols * channels bytes, rows packed) without copying;
    // the caller keeps the pixels alive while any copy of this Bitmap uses them.
    Bitmap(int rows, int cols, int type, void* data);
    // Wraps data like the constructor above and shares the ownership of
    // `owner` with every copy: the owner (and with it the pixels) lives until
    // the last image over them is gone, so its deleter learns when the
    // buffer is free again. Invalid arguments give an empty image and drop
    // this share of the owner at once.
    Bitmap(int rows, int cols, int type, void* data, std::shared_ptr<void> owner);

    Bitmap(const Bitmap&) = default;
    Bitmap(Bitmap&&) noexcept = default;
    Bitmap& operator=(const Bitmap&) = default;
    Bitmap& operator=(Bitmap&&) noexcept = default;
    ~Bitmap() = default;

    Bitmap clone() const;

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int width() const { return cols_; }
    int height() const { return rows_; }
    int type() const { return type_; }
    int channels() const;
    bool empty() const { return data_ == nullptr; }
    size_t byteSize() const;
    uint8_t* data() const { return data_; }
    uint8_t* row(int r) const { return data_ + static_cast<size_t>(r) * static_cast<size_t>(cols_) * channels(); }

    // BMP files: plain, with the chessboard corners (rows x cols pattern)
    // drawn, or with points marked. An empty image or a failed write gives a
    // code, never an exception.
    int write(const std::string& path) const;
    int write(const std::string& path, const std::vector<Point2_<float>>& corners, int rows, int cols) const;
    int write(const std::string& path, const std::vector<Point2_<double>>& points) const;

    // One JPEG file into bytes (replacing their content). quality 1..100.
    int encodeJPEG(int quality, std::vector<uint8_t>& bytes) const;
    int encodeJPEG(int quality, std::string& bytes) const;
    int encodeJPEG2(int quality, std::vector<uint8_t>& bytes) const;
    int encodeJPEG2(int quality, std::string& bytes) const;

private:
    int rows_ = 0;
    int cols_ = 0;
    int type_ = tamo_vision::Gray;
    uint8_t* data_ = nullptr;
    std::shared_ptr<uint8_t> owner_;
};

}  // namespace tamo_vision
