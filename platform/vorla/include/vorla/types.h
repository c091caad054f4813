#pragma once
// Value types and result codes of the vision library.
//
// Conventions (once, for the whole library):
// - Lengths are millimetres, angles in poses are degrees, image positions are
//   pixels with (0, 0) at the centre of the top-left pixel, x along columns.
// - The sensor frame is the camera frame: origin in the projection centre,
//   x along image columns, y along image rows, z along the optical axis away
//   from the camera. Points "on the laser plane" are 3-D points in this frame.
// - Intrinsics are the nine values of the 3x3 camera matrix, row by row
//   {fx, 0, cx, 0, fy, cy, 0, 0, 1}; distortion is {k1, k2, p1, p2, k3}.
// - The laser plane is {a, b, c, d} with a*x + b*y + c*z + d = 0, (a, b, c) a
//   unit normal and d <= 0 (the normal points away from the camera).
// - A 4x4 transform travels as 16 values in column-major order: value
//   k + 4*j is row k, column j, so the translation is values 12, 13, 14.
// - A pose is {x, y, z, rx, ry, rz}; the Euler sequence names the order in
//   which the rotation matrices are multiplied: ZYX means Rz(rz)*Ry(ry)*Rx(rx).
//   Poses the library answers carry the middle angle of the sequence in
//   [-90, 90] and the other two in (-180, 180]: a half turn reads 180.
//   The hand-eye calibrator starts with ZYX.
//
// The stereo head:
// - The stereo frame is the left camera's frame as above (unrectified, mm);
//   clouds and board corners come in it.
// - R (9 values, row by row) and T (3 values, mm) take a point from the left
//   camera's frame into the right one's: X_r = R * X_l + T.
// - Q (16 values, row by row) maps a rectified left pixel and its disparity
//   to homogeneous rectified coordinates: [X Y Z W] = Q * [x y d 1].
// - Board corners: rows of `cols` inner corners, row after row; the first
//   corner is the extreme corner whose outer square is black, the first row
//   runs along the `cols` side. The order follows the board, so both
//   cameras and any turn of the board give a corner the same index.
// - Four-point hand-eye: TCP k touched, in this order, the first corner, the
//   last corner of the first row, the first corner of the last row and the
//   last corner of the board.

#include <cstdint>
#include <vector>

namespace tamo_vision {

enum LvStatus : int {
    lvOk = 0,
    lvBadArg = -5,
    lvOutofRange = -6,
    lvNotCalibrated = -7,      // a calibration the call needs is missing
    lvInvalidImage = -91,
    lvIoError = -92,           // a file could not be written
    lvNoneDetected = -300,
    lvMethodSetFailed = -301,
    lvModelUnavailable = -302, // the learned model cannot be loaded here
    lvCalibrationFailed = -310,
    lvDegenerate = -311,       // data without the spread a solution needs
};

template <typename T>
struct Point2_ {
    T x;
    T y;
};

template <typename T>
struct Point3_ {
    Point3_() : x(0), y(0), z(0) {}
    Point3_(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
    T x;
    T y;
    T z;
};

template <typename T>
struct Size2_ {
    T width;
    T height;
};

using Point2f = Point2_<float>;
using Point2d = Point2_<double>;
using Point3f = Point3_<float>;
using Point3d = Point3_<double>;
using Size2i = Size2_<int>;

enum BoardPattern : int {
    CheckerBlackWhite = 0,
};

// A chessboard of rows x cols inner corners, spacings in millimetres.
struct BoardDescribe {
    BoardPattern type = CheckerBlackWhite;
    int rows = 8;
    int cols = 11;
    int row_spacing = 5;
    int col_spacing = 5;
};

enum EulerAnglesSeq : int {
    XYZ = 0,
    XZY = 1,
    YXZ = 2,
    YZX = 3,
    ZXY = 4,
    ZYX = 5,
};

// Two-sphere gauge: radii and nominal centre distance in millimetres;
// distance_threshold is the largest distance (mm) of a stripe point from its
// fitted circle that still counts (0 or less: no rejection).
struct SphereCfg {
    double distance_threshold = 0.0;
    double sphere1_radius = 0.0;
    double sphere2_radius = 0.0;
    double sphere_distance = 0.0;
};

// Weld-detection records.

// Thresholds of the weld detector (see WeldDetector for their meaning).
struct WeldDetectAttr {
    float l1 = 1.0F;
    float l2 = 1.0F;
    float l3 = 1.0F;
    float l4 = 1.0F;
    float high = 5.0F;
    float w = 1.0F;
    float gap = 1.0F;
    float angle_min = 1.0F;
    float angle_max = 1.0F;
};

struct WeldSensorPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double rx = 0.0;
    double ry = 0.0;
    double rz = 0.0;
};

struct WeldPointInfo {
    std::vector<WeldSensorPoint> feature_point;
    std::vector<WeldSensorPoint> target_point;
    double width = 0.0;
    double deep = 0.0;
    double angle = 0.0;
    double left_line = 0.0;
    double right_line = 0.0;
    double left_groove_angle = 0.0;
    double right_groove_angle = 0.0;
    double bottom_face = 0.0;
    double bottom_gap = 0.0;
    double sectional_area = 0.0;
};

}  // namespace tamo_vision

// The callers use these names without the namespace.
using tamo_vision::WeldDetectAttr;
using tamo_vision::WeldPointInfo;
using tamo_vision::WeldSensorPoint;
using tamo_vision::lvBadArg;
using tamo_vision::lvInvalidImage;
using tamo_vision::lvMethodSetFailed;
using tamo_vision::lvNoneDetected;
using tamo_vision::lvOk;
using tamo_vision::lvOutofRange;
using Point2d = tamo_vision::Point2_<double>;
