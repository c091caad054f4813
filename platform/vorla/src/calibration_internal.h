#pragma once
// What the two calibrators' sources share; not part of the interface.

#include <vector>

#include <opencv2/core.hpp>

#include "camera_model.h"
#include "vorla/calibration.h"

namespace tamo_vision {

// The board corners found in one image and the board points they show.
struct BoardView {
    std::vector<cv::Point2f> corners;
    std::vector<cv::Point3f> objects;
};

// The camera calibrator's state; the laser-plane calibrator built on it
// reads its camera and board.
struct CameraCalibrator::Impl {
    BoardDescribe board;
    std::vector<BoardView> views;
    cv::Size image_size{0, 0};
    detail::CameraModel camera;
    double reprojection = 0.0;
};

}  // namespace tamo_vision
