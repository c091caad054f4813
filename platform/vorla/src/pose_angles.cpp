#include "pose_angles.h"

#include <algorithm>
#include <cmath>

namespace tamo_vision {
namespace detail {

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;
// Below this (degrees) an angle above -180 is rounding of a half turn.
constexpr double kHalfTurnTolerance = 1e-9;

// Axis order of a sequence: R = R_axis[0] * R_axis[1] * R_axis[2].
void axesOf(EulerAnglesSeq seq, int axis[3]) {
    static const int table[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    const int i = (seq >= XYZ && seq <= ZYX) ? static_cast<int>(seq) : static_cast<int>(ZYX);
    for (int k = 0; k < 3; ++k) {
        axis[k] = table[i][k];
    }
}

cv::Matx33d rotation(int axis, double rad) {
    const double c = std::cos(rad);
    const double s = std::sin(rad);
    switch (axis) {
        case 0:
            return cv::Matx33d(1, 0, 0, 0, c, -s, 0, s, c);
        case 1:
            return cv::Matx33d(c, 0, s, 0, 1, 0, -s, 0, c);
        default:
            return cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1);
    }
}

}  // namespace

double wrapDegrees(double degrees) {
    double r = std::remainder(degrees, 360.0);
    if (r <= -180.0 + kHalfTurnTolerance) {
        r = 180.0;
    }
    return r + 0.0;
}

cv::Matx33d rotationFromAngles(const double angles[3], EulerAnglesSeq seq) {
    int axis[3];
    axesOf(seq, axis);
    return rotation(axis[0], angles[axis[0]] * kDeg) * rotation(axis[1], angles[axis[1]] * kDeg) *
           rotation(axis[2], angles[axis[2]] * kDeg);
}

void anglesFromRotation(const cv::Matx33d& R, EulerAnglesSeq seq, double angles[3]) {
    int axis[3];
    axesOf(seq, axis);
    const int i = axis[0];
    const int j = axis[1];
    const int k = axis[2];
    // +1 for the cyclic orders (XYZ, YZX, ZXY), -1 for the others.
    const double sign = ((j - i + 3) % 3 == 1) ? 1.0 : -1.0;
    const double b = std::asin(std::clamp(sign * R(i, k), -1.0, 1.0));
    double a = 0;
    double c = 0;
    if (std::abs(std::cos(b)) > 1e-9) {
        a = std::atan2(-sign * R(j, k), R(k, k));
        c = std::atan2(-sign * R(i, j), R(i, i));
    } else {
        // Gimbal lock: only a + c (or a - c) is defined; put it all in a.
        a = std::atan2(sign * R(k, j), R(j, j));
    }
    angles[i] = wrapDegrees(a / kDeg);
    angles[j] = b / kDeg + 0.0;
    angles[k] = wrapDegrees(c / kDeg);
}

}  // namespace detail
}  // namespace tamo_vision
