#pragma once
// Camera, laser-plane and hand-eye calibration, and the projections between
// pixels and the laser plane. Units and layouts: see vorla/types.h.

#include <memory>
#include <mutex>
#include <vector>

#include "vorla/bitmap.h"
#include "vorla/types.h"

namespace tamo_vision {

// Chessboard camera calibration. Views are kept until reset(), setBoard() or
// a new initialize(); a failed calibration keeps the previous result.
class CameraCalibrator {
public:
    CameraCalibrator();
    virtual ~CameraCalibrator();
    // Discards the collected views (and, in the line-structure calibrator,
    // the stripe pairs); the calibration results stay.
    virtual int reset();

    int initialize(const std::vector<double>& intrinsics, const std::vector<double>& distortion);
    int setBoard(const BoardDescribe& board);
    // Finds the board's corners (sub-pixel) and keeps the view. corners and
    // object_points receive the corners found and their board positions (mm).
    int appendBoardImage(const Bitmap& image, std::vector<Point2_<float>>& corners,
                         std::vector<Point3_<float>>& object_points);
    // Needs three views at least.
    int calibrateCamera();
    std::vector<double> getIntrinsics() const;
    std::vector<double> getDistortionCoeffs() const;
    double getReprojection() const;  // RMS in pixels, 0 before a calibration
    // Corners of view `sample` (counting from 0 since the last reset); any
    // other number gives the last view kept.
    int getPixelCorner(int sample, std::vector<Point2_<float>>& corners) const;

protected:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mtx_;
};

// Laser-plane calibration from pairs of a board image (laser off) and the
// stripe centres of the same position (laser on); projection between pixels
// and the plane.
class LineStructureCameraCalibrator : public CameraCalibrator {
public:
    LineStructureCameraCalibrator();
    ~LineStructureCameraCalibrator() override;
    int reset() override;

    using CameraCalibrator::initialize;
    int initialize(const std::vector<double>& intrinsics, const std::vector<double>& distortion,
                   const std::vector<double>& plane);
    // The board is located by its corners and the camera intrinsics; the
    // stripe points that fall on the board become 3-D points of the plane.
    int appendLineStructureImage(const Bitmap& board_image, const std::vector<Point2d>& centre_points);
    // Robust plane fit over every pair since the last reset; needs two pairs
    // whose stripes are not on one line. A failure keeps the previous plane.
    int calibrateLineStructure();
    std::vector<double> getLineStructurePlane() const;
    double getAnglePlaneError() const;  // RMS distance (mm) of the stripe points from the plane
    // The stripe pixels of pair `sample` that were used on the board.
    int getPixelIntersectingTarget(int sample, std::vector<Point2d>& points) const;

    int toPlaneCoordinateSystem(const std::vector<Point2d>& pixels, std::vector<Point3_<double>>& points) const;
    int toPlaneCoordinateSystem(const Point2d& pixel, Point3_<double>& point) const;
    int toPixelCoordinateSystem(const std::vector<Point3_<double>>& points, std::vector<Point2d>& pixels) const;
    int toPixelCoordinateSystem(const Point3_<double>& point, Point2d& pixel) const;
    int toPixelCoordinateSystem(double x, double y, double z, Point2d& pixel) const;

    // A 5 x 5 grid of points [x, y, z] spanning width x height millimetres of
    // the plane round its crossing with the optical axis, row by row; empty
    // without a plane.
    std::vector<std::vector<double>> getCloudPlane(int width, int height) const;
    // Distance (mm) between the centres of the two gauge spheres the stripe
    // crosses, from the circles fitted to the stripe on each sphere.
    int calculateSphericalCenterDistance(const std::vector<Point2d>& pixels, const SphereCfg& cfg,
                                         double& distance) const;

private:
    struct PlaneImpl;
    std::unique_ptr<PlaneImpl> plane_;
};

// Hand-eye calibration of a sensor on a robot tool from one taught point:
// the robot's tool touches the feature point (in base coordinates), then the
// sensor sees that point at four robot poses. The result maps sensor
// coordinates into tool coordinates.
class HandeyeCalibrator {
public:
    HandeyeCalibrator();
    ~HandeyeCalibrator();
    // matrix: 16 values, column-major (see types.h); seq: Euler sequence of
    // every pose this calibrator takes and gives.
    int initialize(const std::vector<double>& matrix, EulerAnglesSeq seq);
    int calibrateHandeyeTargetPoint(const std::vector<double>& feature_point,
                                    const std::vector<std::vector<double>>& robot_poses,
                                    const std::vector<std::vector<double>>& laser_points);
    // Sensor-to-tool transform from ten board views: poses are the robot's
    // tool poses (6 values each), corner_sets the board corners of each view
    // in the stereo frame (board order of types.h), tcp_points the four
    // corners the tool touched (base frame, order of types.h). Views without
    // the whole board are left out. lvBadArg: counts other than 10, 10, 4 or
    // values not finite; lvNoneDetected: fewer than three whole views;
    // lvDegenerate: the corners fix no rotation.
    int CalibrateHandeyeFourTargetPoint(const std::vector<std::vector<double>>& robot_poses,
                                        const std::vector<std::vector<std::vector<double>>>& corner_sets,
                                        const std::vector<std::vector<double>>& tcp_points);
    std::vector<double> getHandeye() const;      // 16 values, column-major
    std::vector<double> getHandeyePose() const;  // x, y, z, rx, ry, rz
    double getError() const;                     // RMS residual, mm
    // point: x, y, z (sensor) with optional rx, ry, rz; tcp_pose: 6 values;
    // out: the point in base coordinates as 6 values.
    int toBaseCoordinateSystem(const std::vector<double>& point, const std::vector<double>& tcp_pose,
                               std::vector<double>& out) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mtx_;
};

}  // namespace tamo_vision

using tamo_vision::CameraCalibrator;
using tamo_vision::LineStructureCameraCalibrator;
