#pragma once
// Rotation matrices and the angles of a pose, shared by everything in the
// library that answers a pose (weld targets, the hand-eye result, targets in
// the robot base frame), so every pose reads its angles the same way.

#include <opencv2/core.hpp>

#include "vorla/types.h"

namespace tamo_vision {
namespace detail {

// R from rx, ry, rz (degrees, in that order in `angles`), multiplied in the
// sequence's order: ZYX gives Rz(rz) * Ry(ry) * Rx(rx).
cv::Matx33d rotationFromAngles(const double angles[3], EulerAnglesSeq seq);

// The inverse of rotationFromAngles: rx, ry, rz in degrees, the middle angle
// of the sequence within [-90, 90] and the other two within (-180, 180].
// Where the middle angle is +-90 only the sum (or difference) of the outer
// two is defined; all of it goes into the angle of the sequence's first
// axis (rz for ZYX).
void anglesFromRotation(const cv::Matx33d& R, EulerAnglesSeq seq, double angles[3]);

// An angle (degrees) in (-180, 180]. A half turn reads +180 whichever side
// it came from (an atan2 of a signed zero gives either), and so does an
// angle within a rounding error of -180, so the same pose never jumps by a
// full turn from one reading to the next; -0 reads 0.
double wrapDegrees(double degrees);

}  // namespace detail
}  // namespace tamo_vision
