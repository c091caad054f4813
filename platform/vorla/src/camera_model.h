#pragma once
// The pinhole camera with Brown's distortion {k1, k2, p1, p2, k3} that the
// calibrators and projections share.

#include <vector>

#include <opencv2/core.hpp>

namespace tamo_vision {
namespace detail {

struct CameraModel {
    double fx = 0;
    double fy = 0;
    double cx = 0;
    double cy = 0;
    double k1 = 0;
    double k2 = 0;
    double p1 = 0;
    double p2 = 0;
    double k3 = 0;
    bool valid = false;

    // From the 9 intrinsics (row-major camera matrix) and up to 5 distortion
    // values; false for anything that is no camera.
    bool set(const std::vector<double>& intrinsics, const std::vector<double>& distortion);
    std::vector<double> intrinsics() const;
    std::vector<double> distortion() const;
    cv::Matx33d matrix() const;
    cv::Mat coeffs() const;

    // Normalised image point (x/z, y/z) to pixel, and back.
    void distort(double x, double y, double& u, double& v) const;
    void undistort(double u, double v, double& x, double& y) const;
};

}  // namespace detail
}  // namespace tamo_vision
