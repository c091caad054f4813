#pragma once
// What the stereo calibrator's sources share; not part of the interface.

#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "vorla/stereo.h"

namespace tamo_vision {

// The rectification of one image size, made once per parameter set.
struct StereoRectification {
    cv::Size size;
    // Raw pixel of each rectified pixel, per camera.
    cv::Mat left_x, left_y, right_x, right_y;
    cv::Matx44d Q;        // rectified pixel and disparity to rectified left frame
    cv::Matx33d R1;       // left frame to rectified left frame
};

struct StereoCameraCalibrator::Params {
    cv::Matx33d Kl, Kr, R;
    cv::Matx<double, 5, 1> Dl, Dr;
    cv::Vec3d T;
    cv::Size size;
    std::vector<double> Q;  // as given or computed, 16 values
    double rms = 0.0;

    // Made on first use for the images' size; the parameters never change
    // once published, so the cache may be shared by every shot.
    std::shared_ptr<const StereoRectification> rectification(cv::Size image_size) const;

private:
    mutable std::mutex mtx_;
    mutable std::shared_ptr<const StereoRectification> rect_;
};

namespace stereo_detail {

// The board's corners in the board order of types.h; false when the board
// is not wholly in the image.
bool findOrderedCorners(const Bitmap& image, const BoardDescribe& board, std::vector<cv::Point2f>& corners);

// The board's corners in both images of a view, refused as no calibration
// may take it: lvInvalidImage for an empty image, two sizes or a board
// over-exposed in either image, lvNoneDetected for a board not wholly in
// both; `why` says which (stereo_board_views.cpp).
int findBoardView(const Bitmap& left, const Bitmap& right, const BoardDescribe& board,
                  std::vector<cv::Point2f>& corners_left, std::vector<cv::Point2f>& corners_right,
                  BoardViewRefusal& why);

}  // namespace stereo_detail
}  // namespace tamo_vision
