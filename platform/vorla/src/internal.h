#pragma once
// Helpers shared by the library's sources; not part of the interface.

#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "vorla/bitmap.h"
#include "vorla/logging.h"

namespace tamo_vision {
namespace detail {

// A view of the bitmap's pixels (no copy); empty for an empty bitmap.
cv::Mat asMat(const Bitmap& image);
int cvType(int bitmap_type);
// Bytes per pixel of a bitmap type; 0 for an unknown type.
int channelsOf(int bitmap_type);
// The image as grey: a view of a Gray bitmap, else a conversion into scratch.
cv::Mat greyView(const Bitmap& image, cv::Mat& scratch);

// Sub-pixel inner corners of the board, in the finder's own order; false
// (corners empty) when the whole board is not in the image.
bool findBoardCorners(const Bitmap& image, const BoardDescribe& board, std::vector<cv::Point2f>& corners);

template <typename... Args>
std::string concat(const Args&... args) {
    std::ostringstream out;
    (out << ... << args);
    return out.str();
}

}  // namespace detail
}  // namespace tamo_vision

#define VORLA_LOG(level, ...) \
    ::tamo_vision::logging::log((level), __FILE__, __LINE__, ::tamo_vision::detail::concat(__VA_ARGS__))
#define VORLA_ERROR(...) VORLA_LOG(::tamo_vision::logging::LOG_LEVEL_ERROR, __VA_ARGS__)
#define VORLA_WARN(...) VORLA_LOG(::tamo_vision::logging::LOG_LEVEL_WARN, __VA_ARGS__)
#define VORLA_INFO(...) VORLA_LOG(::tamo_vision::logging::LOG_LEVEL_INFO, __VA_ARGS__)
#define VORLA_DEBUG(...) VORLA_LOG(::tamo_vision::logging::LOG_LEVEL_DEBUG, __VA_ARGS__)
