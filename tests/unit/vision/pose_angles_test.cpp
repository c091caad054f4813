// The angles of every pose the library answers lie in (-180, 180]: a half
// turn reads +180 however it was reached, so a robot program that compares
// or filters targets never sees a jump of a full turn.
#include <gtest/gtest.h>

#include <cmath>

#include "support/scene_test_util.h"

using namespace vision_test;

namespace {

// Identity hand-eye: the robot-base pose of a point is then T * P, so a
// pose's angles go through the same conversion as every pose answered.
std::vector<double> identity() {
    std::vector<double> eye(16, 0.0);
    eye[0] = eye[5] = eye[10] = eye[15] = 1.0;
    return eye;
}

}  // namespace

TEST(PoseAngles, HalfTurnsReadPlusOneEightyThroughTheRobotBaseTransform) {
    const struct {
        const char* name;
        std::vector<double> tcp;
        std::vector<double> point;  // sensor frame
        double rx, ry, rz;          // the base-frame angles to read
    } table[] = {
        {"+180 stays", {0, 0, 0, 0, 0, 0}, {0, 0, 150, 180, 0, 0}, 180, 0, 0},
        {"-180 reads +180", {0, 0, 0, 0, 0, 0}, {0, 0, 150, -180, 0, 0}, 180, 0, 0},
        {"-180 with ry and rz", {0, 0, 0, 0, 0, 0}, {1, 2, 3, -180, 30, -90}, 180, 30, -90},
        {"rz -180 reads +180", {0, 0, 0, 0, 0, 0}, {1, 2, 3, 20, -10, -180}, 20, -10, 180},
        {"two half turns about x and z", {0, 0, 0, 0, 0, 0}, {1, 2, 3, -180, 0, -180}, 180, 0, 180},
        {"beyond a turn", {0, 0, 0, 0, 0, 0}, {1, 2, 3, 540, 0, -270}, 180, 0, 90},
        {"just above -180 stays", {0, 0, 0, 0, 0, 0}, {1, 2, 3, -179.5, 5, 0}, -179.5, 5, 0},
        {"through a turned tool", {400, -25.5, 300, 0, 0, 90}, {0, 0, 150, -180, 0, 0}, 180, 0, 90},
        {"tool upside down", {400, -25.5, 300, -180, 0, 0}, {0, 0, 150, 0, 0, 0}, 180, 0, 0},
        {"tool and target upside down", {400, -25.5, 300, 180, 0, 0}, {0, 0, 150, -180, 0, 0}, 0, 0, 0},
    };
    tamo_vision::HandeyeCalibrator calibrator;
    ASSERT_EQ(calibrator.initialize(identity(), tamo_vision::ZYX), lvOk);
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::vector<double> out;
        ASSERT_EQ(calibrator.toBaseCoordinateSystem(row.point, row.tcp, out), lvOk);
        ASSERT_EQ(out.size(), 6U);
        EXPECT_NEAR(out[3], row.rx, 1e-9);
        EXPECT_NEAR(out[4], row.ry, 1e-9);
        EXPECT_NEAR(out[5], row.rz, 1e-9);
        for (size_t k = 3; k < 6; ++k) {
            EXPECT_GT(out[k], -180.0) << k;
            EXPECT_LE(out[k], 180.0) << k;
            EXPECT_FALSE(out[k] == 0.0 && std::signbit(out[k])) << "angle " << k << " reads -0";
        }
    }
}

TEST(PoseAngles, AStoredHandEyeTurnedByAHalfTurnReadsPlusOneEighty) {
    // The same rotation diag(1, -1, -1) with either sign of zero in the
    // entries that decide rx, as a fitted or stored matrix may carry them.
    for (const double zero : {0.0, -0.0}) {
        SCOPED_TRACE(std::signbit(zero) ? "-0" : "+0");
        std::vector<double> m(16, 0.0);  // column-major
        m[0] = 1.0;
        m[5] = -1.0;
        m[6] = zero;  // row 2, column 1
        m[9] = zero;  // row 1, column 2
        m[10] = -1.0;
        m[15] = 1.0;
        tamo_vision::HandeyeCalibrator calibrator;
        ASSERT_EQ(calibrator.initialize(m, tamo_vision::ZYX), lvOk);
        const auto pose = calibrator.getHandeyePose();
        ASSERT_EQ(pose.size(), 6U);
        EXPECT_EQ(pose[3], 180.0);
        EXPECT_EQ(pose[4], 0.0);
        EXPECT_EQ(pose[5], 0.0);
        EXPECT_FALSE(std::signbit(pose[5])) << "rz reads -0";
    }
}

TEST(PoseAngles, WeldTargetsOnFilletsTiltedEitherWayReadPlusOneEighty) {
    // A fillet seen from above has its z axis towards the sensor: rx is a
    // half turn. Tilted about the seam one way or the other (and not at
    // all), the frame's x axis leans either way, which once decided the
    // sign of rx.
    LineStructureCameraCalibrator calibrator;
    CenterExtractor extractor;
    WeldDetector detector;
    ASSERT_EQ(detector.setMethod("Fillet"), lvOk);
    for (const double tilt : {-7.0, -0.4, 0.0, 0.4, 7.0}) {
        const auto s = scene({{"noise", 1.0}, {"joint", {{"type", "fillet"}, {"pose", {0, 0, 150, 180, tilt, 0}}}}});
        const auto truth = sim::render::groundTruth(s);
        ASSERT_EQ(calibrator.initialize(truth.intrinsics, truth.distortion, truth.plane), lvOk);
        for (uint64_t frame = 1; frame <= 4; ++frame) {
            SCOPED_TRACE("tilt " + std::to_string(tilt) + " frame " + std::to_string(frame));
            std::vector<Point2d> pixels;
            ASSERT_EQ(extractor.extract(draw(s, true, frame), pixels), lvOk);
            std::vector<tamo_vision::Point3d> points;
            ASSERT_EQ(calibrator.toPlaneCoordinateSystem(pixels, points), lvOk);
            WeldPointInfo info;
            ASSERT_EQ(detector.detect(points, info), lvOk);
            ASSERT_EQ(info.target_point.size(), 1U);
            const auto& t = info.target_point[0];
            EXPECT_EQ(t.rx, 180.0);
            EXPECT_NEAR(t.ry, tilt, 0.5);
            EXPECT_EQ(t.rz, 0.0);
            EXPECT_FALSE(std::signbit(t.rz)) << "rz reads -0";
        }
    }
}
