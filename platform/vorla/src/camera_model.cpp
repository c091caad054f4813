/*
 * Maps normalised image points to pixels and back under a pinhole camera with Brown's distortion.
 * Only a successful set marks the model valid. intrinsics and distortion return empty vectors
 * until then, while matrix and coeffs return the fields as they stand. distort applies the radial
 * and tangential terms, then focal length and centre, and undistort inverts that numerically.
 */
#include "camera_model.h"

#include <cmath>

namespace tamo_vision {
namespace detail {

bool CameraModel::set(const std::vector<double>& in, const std::vector<double>& dist) {
    if (in.size() != 9 || dist.size() > 5) {
        return false;
    }
    for (double v : in) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    // A zero focal length would divide by zero in undistort.
    if (!(in[0] > 0) || !(in[4] > 0)) {
        return false;
    }
    // Missing trailing coefficients stay zero, so {k1, k2} gives p1 = p2 = k3 = 0.
    double d[5] = {0, 0, 0, 0, 0};
    for (size_t i = 0; i < dist.size(); ++i) {
        if (!std::isfinite(dist[i])) {
            return false;
        }
        d[i] = dist[i];
    }
    // Only entries 0, 2, 4 and 5 are read; skew and the bottom row are dropped, and intrinsics
    // rebuilds them as 0 and 0, 0, 1.
    fx = in[0];
    cx = in[2];
    fy = in[4];
    cy = in[5];
    k1 = d[0];
    k2 = d[1];
    p1 = d[2];
    p2 = d[3];
    k3 = d[4];
    valid = true;
    return true;
}

std::vector<double> CameraModel::intrinsics() const {
    if (!valid) {
        return {};
    }
    return {fx, 0, cx, 0, fy, cy, 0, 0, 1};
}

std::vector<double> CameraModel::distortion() const {
    if (!valid) {
        return {};
    }
    return {k1, k2, p1, p2, k3};
}

cv::Matx33d CameraModel::matrix() const {
    return cv::Matx33d(fx, 0, cx, 0, fy, cy, 0, 0, 1);
}

cv::Mat CameraModel::coeffs() const {
    return (cv::Mat_<double>(1, 5) << k1, k2, p1, p2, k3);
}

void CameraModel::distort(double x, double y, double& u, double& v) const {
    const double r2 = x * x + y * y;
    // Horner form of 1 + k1 r² + k2 r⁴ + k3 r⁶.
    const double radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
    const double yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
    u = fx * xd + cx;
    v = fy * yd + cy;
}

void CameraModel::undistort(double u, double v, double& x, double& y) const {
    const double xd = (u - cx) / fx;
    const double yd = (v - cy) / fy;
    x = xd;
    y = yd;
    // Fixed-point iteration until the distorted guess lands on the pixel
    // to far better than a thousandth of a pixel.
    for (int i = 0; i < 50; ++i) {
        const double r2 = x * x + y * y;
        const double radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
        const double dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
        // Each step subtracts the tangential shift at the current guess from the observed point
        // and divides by the radial factor there. With all coefficients zero, the first step
        // returns xd, yd unchanged.
        const double nx = (xd - dx) / radial;
        const double ny = (yd - dy) / radial;
        const double change = std::abs(nx - x) + std::abs(ny - y);
        x = nx;
        y = ny;
        if (change < 1e-12) {
            break;
        }
    }
}

}  // namespace detail
}  // namespace tamo_vision
