#pragma once
// Decoding of the twelve-pattern shot, shared by the reconstruction and the
// per-camera decoding call; not part of the interface.

#include <vector>

#include <opencv2/core.hpp>

#include "vorla/bitmap.h"

namespace tamo_vision {
namespace stereo_detail {

// Grey views of the images, each of `size`; false for an empty image or one
// of another size.
bool toGreyMats(const std::vector<Bitmap>& images, cv::Size size, std::vector<cv::Mat>& out);

// Projector column seen by each pixel of one camera (12 grey images in
// pattern order) into `code` (CV_32F, made or reused); NaN where none is.
void decodeCamera(const std::vector<cv::Mat>& img, cv::Mat& code);

}  // namespace stereo_detail
}  // namespace tamo_vision
