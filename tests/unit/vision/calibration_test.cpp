// Calibrations from rendered views against the scene's ground truth.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "support/scene_test_util.h"

using namespace vision_test;
using sim::render::Pose;
using sim::render::Vec3;

namespace {

// Degrees-to-radians factor. Dividing a radian angle by it gives degrees, as angleBetween does.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// A board at the given pose under ambient 200 with noise 1.5, lit by a laser at the given power.
sim::render::Scene boardScene(const std::vector<double>& pose, double power = 3000.0) {
    return scene({{"board", {{"pose", pose}}}, {"ambient", 200.0}, {"noise", 1.5}, {"laser", {{"power", power}}}});
}

// Angle in degrees between the first three components of two vectors. The absolute cosine makes
// opposite normals count as 0°, so (0,0,1) against (0,0,-1) gives c = -1, |c| = 1, angle 0. min()
// keeps a rounding overshoot above 1 from turning acos into NaN.
double angleBetween(const std::vector<double>& a, const std::vector<double>& b) {
    const double c = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) /
                     (std::hypot(a[0], a[1], a[2]) * std::hypot(b[0], b[1], b[2]));
    return std::acos(std::min(1.0, std::abs(c))) / kDeg;
}

}  // namespace

TEST(CameraCalibration, FifteenBoardViewsRecoverTheIntrinsics) {
    CameraCalibrator calibrator;
    // An 8 x 11 board, giving the 88 corners per view that the size checks below expect.
    ASSERT_EQ(calibrator.setBoard({tamo_vision::CheckerBlackWhite, 8, 11, 5, 5}), lvOk);
    sim::render::Scene s;
    const auto views = cameraCalibrationViews();
    for (int i = 0; i < static_cast<int>(views.size()); ++i) {
        // s keeps the last view's scene, and its ground truth supplies the intrinsics compared
        // below.
        s = boardScene(views[static_cast<size_t>(i)]);
        std::vector<tamo_vision::Point2f> corners;
        std::vector<tamo_vision::Point3f> objects;
        ASSERT_EQ(calibrator.appendBoardImage(draw(s, false, static_cast<uint64_t>(i)), corners, objects), lvOk)
            << "view " << i;
        ASSERT_EQ(corners.size(), 88U);
        ASSERT_EQ(objects.size(), 88U);
    }
    ASSERT_EQ(calibrator.calibrateCamera(), lvOk);
    const auto truth = sim::render::groundTruth(s);
    const auto k = calibrator.getIntrinsics();
    ASSERT_EQ(k.size(), 9U);
    // The intrinsics are a row-major 3 x 3 matrix: k[0] and k[4] are the focal lengths, checked to
    // 0.5%, and k[2] and k[5] the principal point, checked to 2 px.
    EXPECT_NEAR(k[0], truth.intrinsics[0], truth.intrinsics[0] * 0.005);
    EXPECT_NEAR(k[4], truth.intrinsics[4], truth.intrinsics[4] * 0.005);
    EXPECT_NEAR(k[2], truth.intrinsics[2], 2.0);
    EXPECT_NEAR(k[5], truth.intrinsics[5], 2.0);
    // Rendered noise makes the error strictly positive, yet it must stay under 0.3 px.
    EXPECT_LT(calibrator.getReprojection(), 0.3);
    EXPECT_GT(calibrator.getReprojection(), 0.0);
    EXPECT_EQ(calibrator.getDistortionCoeffs().size(), 5U);
    std::vector<tamo_vision::Point2f> corners;
    // Corners are kept per view, so index 3 returns the fourth view's 88 corners.
    EXPECT_EQ(calibrator.getPixelCorner(3, corners), lvOk);
    EXPECT_EQ(corners.size(), 88U);

    // A new board discards the views; too few views fail and keep the result.
    ASSERT_EQ(calibrator.setBoard({tamo_vision::CheckerBlackWhite, 8, 11, 5, 5}), lvOk);
    EXPECT_EQ(calibrator.getPixelCorner(0, corners), lvOutofRange);
    std::vector<tamo_vision::Point3f> objects;
    ASSERT_EQ(calibrator.appendBoardImage(draw(s, false), corners, objects), lvOk);
    // One view is not enough to calibrate. The failure must leave the earlier intrinsics k
    // untouched.
    EXPECT_NE(calibrator.calibrateCamera(), lvOk);
    EXPECT_EQ(calibrator.getIntrinsics(), k);
    // No board in sight, or no image at all.
    EXPECT_EQ(calibrator.appendBoardImage(draw(scene({}), false), corners, objects), lvNoneDetected);
    EXPECT_TRUE(corners.empty());
    EXPECT_EQ(calibrator.appendBoardImage(tamo_vision::Bitmap(), corners, objects), lvInvalidImage);
}

// A whole board under room light that falls off across it (a lamp from one
// side, a window, the lens's fall-off) is taken as one under even light.
TEST(CameraCalibration, BoardsUnderUnevenLightAreTaken) {
    // Light falls off from `from` to `to`, both in mm in the scene, with `ratio` as the brightness
    // ratio between the two ends.
    struct Case {
        const char* name;
        std::vector<double> from;
        std::vector<double> to;
        double ratio;
    };
    // The board spans x -30..30 and y -22.5..22.5 mm at 150 mm.
    const Case cases[] = {
        {"3 : 1 across the board", {-30, 0, 150}, {30, 0, 150}, 3.0},
        {"6 : 1 across the board", {30, 0, 150}, {-30, 0, 150}, 6.0},
        {"8 : 1 along its diagonal", {30, 22.5, 150}, {-30, -22.5, 150}, 8.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraCalibrator calibrator;
        ASSERT_EQ(calibrator.setBoard({tamo_vision::CheckerBlackWhite, 8, 11, 5, 5}), lvOk);
        // The board is tilted by 10, -8 and 4 at 150 mm, so the falloff crosses a board that is
        // not square to the camera.
        const auto s = scene({{"board", {{"pose", boardPose({0, 0, 150}, 10, -8, 4)}}},
                              {"ambient", 200.0},
                              {"noise", 1.5},
                              {"falloff", {{"from", c.from}, {"to", c.to}, {"ratio", c.ratio}}}});
        std::vector<tamo_vision::Point2f> corners;
        std::vector<tamo_vision::Point3f> objects;
        EXPECT_EQ(calibrator.appendBoardImage(draw(s, false, 3), corners, objects), lvOk);
        EXPECT_EQ(corners.size(), 88U);
    }
}

// A board close to the camera (squares about 50 px wide) whose light falls
// off 3 : 1 from its top row to its bottom one: every corner taken lies on
// its own corner of the scene. The finder's first guesses in the dim rows
// lie several pixels off, farther than a small refinement window reaches.
TEST(CameraCalibration, CornersOfANearUnevenlyLitBoardAreTrue) {
    // At 130 mm the board is nearer than the 150 mm used elsewhere, so its squares appear larger.
    const double z = 130.0;
    const auto s = scene({{"board", {{"pose", boardPose({0, 0, z}, 0, 0, 0)}}},
                          {"ambient", 200.0},
                          {"noise", 1.5},
                          {"falloff", {{"from", {0, -25, z}}, {"to", {0, 25, z}}, {"ratio", 3.0}}}});
    CameraCalibrator calibrator;
    ASSERT_EQ(calibrator.setBoard({tamo_vision::CheckerBlackWhite, 8, 11, 5, 5}), lvOk);
    std::vector<tamo_vision::Point2f> corners;
    std::vector<tamo_vision::Point3f> objects;
    const int code = calibrator.appendBoardImage(draw(s, false, 3), corners, objects);
    // Refusing the image passes. Only returned corners are checked against the truth.
    if (code == lvNoneDetected) {
        return;  // refused is fine; a wrong corner is not
    }
    ASSERT_EQ(code, lvOk);
    // The board's corners as the camera draws them, in any order.
    std::vector<std::array<double, 2>> truth;
    const auto& R = s.board_pose.R;
    const auto& t = s.board_pose.t;
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 11; ++c) {
            const double x = c * 5.0;
            const double y = r * 5.0;
            // A board corner (x, y, 0) maps to R * (x, y, 0) + t. Only the first two columns of
            // the row-major R matter; corner c = 10, r = 7 sits at (50, 35) on the board.
            const Vec3 p{R[0] * x + R[1] * y + t[0], R[3] * x + R[4] * y + t[1], R[6] * x + R[7] * y + t[2]};
            double u = 0;
            double v = 0;
            ASSERT_TRUE(s.camera.project(p, u, v));
            truth.push_back({u, v});
        }
    }
    // Each found corner is matched to its nearest true corner, so order does not matter, and it
    // must lie within 0.5 px of it.
    for (size_t i = 0; i < corners.size(); ++i) {
        double nearest = 1e9;
        for (const auto& q : truth) {
            nearest = std::min(nearest, std::hypot(corners[i].x - q[0], corners[i].y - q[1]));
        }
        EXPECT_LT(nearest, 0.5) << "corner " << i << " at " << corners[i].x << ", " << corners[i].y;
    }
}

TEST(LaserPlaneCalibration, SixPairsRecoverThePlaneAndOnePairFails) {
    LineStructureCameraCalibrator calibrator;
    CenterExtractor extractor;
    // The ground truth of the straight-on board at 150 mm supplies the intrinsics, the distortion
    // and the laser plane.
    const auto truth = sim::render::groundTruth(boardScene(boardPose({0, 0, 150}, 0, 0, 0)));
    // Before the intrinsics: the pair is refused.
    std::vector<Point2d> centres;
    ASSERT_EQ(calibrator.setBoard({tamo_vision::CheckerBlackWhite, 8, 11, 5, 5}), lvOk);
    // Before initialize gives the intrinsics, a board image is refused as not calibrated.
    EXPECT_EQ(calibrator.appendLineStructureImage(draw(boardScene(boardPose({0, 0, 150}, 0, 0, 0)), false), centres),
              tamo_vision::lvNotCalibrated);
    ASSERT_EQ(calibrator.initialize(truth.intrinsics, truth.distortion), lvOk);

    const auto poses = laserPlaneViews();
    // Draws the same scene twice with the same frame index: once with the stripe (true, 100.0) for
    // the extractor's centres, and once without it for the board. The extract result code is not
    // checked.
    auto addPair = [&](const std::vector<double>& pose, uint64_t frame) {
        const auto s = boardScene(pose);
        extractor.extract(draw(s, true, frame, 100.0), centres);
        return calibrator.appendLineStructureImage(draw(s, false, frame), centres);
    };
    ASSERT_EQ(addPair(poses[0], 1), lvOk);
    std::vector<Point2d> used;
    // The first pair must have kept more than 100 stripe pixels that fall on the target.
    ASSERT_EQ(calibrator.getPixelIntersectingTarget(0, used), lvOk);
    EXPECT_GT(used.size(), 100U);
    // One pair: a line, not a plane; nothing is set.
    EXPECT_NE(calibrator.calibrateLineStructure(), lvOk);
    EXPECT_TRUE(calibrator.getLineStructurePlane().empty());
    for (size_t i = 1; i < poses.size(); ++i) {
        // Pair i is drawn with frame i + 1, so every pair gets its own index.
        ASSERT_EQ(addPair(poses[i], i + 1), lvOk) << "pair " << i;
    }
    ASSERT_EQ(calibrator.calibrateLineStructure(), lvOk);
    const auto plane = calibrator.getLineStructurePlane();
    ASSERT_EQ(plane.size(), 4U);
    // The normal's direction must be within 0.1° of the truth, ignoring sign, and the offset
    // plane[3] within 0.05.
    EXPECT_LT(angleBetween(plane, truth.plane), 0.1);
    EXPECT_NEAR(plane[3], truth.plane[3], 0.05);
    EXPECT_LT(calibrator.getAnglePlaneError(), 0.05);

    // A restart of the sequence with one pair fails and keeps the plane.
    ASSERT_EQ(calibrator.reset(), lvOk);
    ASSERT_EQ(addPair(poses[2], 9), lvOk);
    EXPECT_NE(calibrator.calibrateLineStructure(), lvOk);
    EXPECT_EQ(calibrator.getLineStructurePlane(), plane);
    EXPECT_EQ(calibrator.getCloudPlane(467, 1210).size(), 25U);
}

TEST(PlaneProjection, PixelToPlaneToPixelRoundTrips) {
    const auto truth = sim::render::groundTruth(scene({}));
    LineStructureCameraCalibrator calibrator;
    std::vector<tamo_vision::Point3d> points;
    EXPECT_EQ(calibrator.toPlaneCoordinateSystem({{1.0, 1.0}}, points), tamo_vision::lvNotCalibrated);
    ASSERT_EQ(calibrator.initialize(truth.intrinsics, truth.distortion, truth.plane), lvOk);
    std::vector<Point2d> pixels;
    // Steps of 37.3 and 41.7 give 18 u values and 13 v values, 234 pixels off the integer grid
    // across the 640 x 512 image.
    for (double u = 0; u < 640; u += 37.3) {
        for (double v = 0; v < 512; v += 41.7) {
            pixels.push_back({u, v});
        }
    }
    ASSERT_EQ(calibrator.toPlaneCoordinateSystem(pixels, points), lvOk);
    ASSERT_EQ(points.size(), pixels.size());
    for (const auto& p : points) {
        // Each back-projected point must satisfy the plane equation to 1e-9.
        EXPECT_NEAR(truth.plane[0] * p.x + truth.plane[1] * p.y + truth.plane[2] * p.z + truth.plane[3], 0.0, 1e-9);
    }
    // The scene's own camera sees each plane point at the pixel it came
    // from: the library's model agrees with the renderer's, not only with
    // itself.
    const auto s = scene({});
    for (size_t i = 0; i < pixels.size(); ++i) {
        double u = 0;
        double v = 0;
        ASSERT_TRUE(s.camera.project({points[i].x, points[i].y, points[i].z}, u, v));
        EXPECT_LT(std::hypot(u - pixels[i].x, v - pixels[i].y), 0.01) << pixels[i].x << " " << pixels[i].y;
    }
    // And the other way: points of the sheet the scene projects.
    std::vector<tamo_vision::Point3d> sheet;
    std::vector<Point2d> seen;
    // 9 x values and 8 z values. y is solved from the plane, which needs plane[1] to be non-zero.
    for (double x = -30; x <= 30; x += 7.5) {
        for (double z = 135; z <= 170; z += 5) {
            // On the plane: solve a*x + b*y + c*z + d = 0 for y.
            const double y = -(truth.plane[0] * x + truth.plane[2] * z + truth.plane[3]) / truth.plane[1];
            double u = 0;
            double v = 0;
            ASSERT_TRUE(s.camera.project({x, y, z}, u, v));
            sheet.emplace_back(x, y, z);
            seen.push_back({u, v});
        }
    }
    std::vector<Point2d> projected;
    // The renderer is the reference both ways: projected points must be within 0.01 px, and
    // back-projected pixels within 1e-3 of the sheet points.
    ASSERT_EQ(calibrator.toPixelCoordinateSystem(sheet, projected), lvOk);
    std::vector<tamo_vision::Point3d> found;
    ASSERT_EQ(calibrator.toPlaneCoordinateSystem(seen, found), lvOk);
    for (size_t i = 0; i < sheet.size(); ++i) {
        EXPECT_LT(std::hypot(projected[i].x - seen[i].x, projected[i].y - seen[i].y), 0.01);
        EXPECT_LT(std::hypot(found[i].x - sheet[i].x, found[i].y - sheet[i].y, found[i].z - sheet[i].z), 1e-3);
    }
    std::vector<Point2d> back;
    // Pixel to plane to pixel must return to the start within 0.01 px.
    ASSERT_EQ(calibrator.toPixelCoordinateSystem(points, back), lvOk);
    ASSERT_EQ(back.size(), pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
        EXPECT_LT(std::hypot(back[i].x - pixels[i].x, back[i].y - pixels[i].y), 0.01);
    }
    // A plane whose normal is all zero is rejected.
    EXPECT_EQ(calibrator.initialize(truth.intrinsics, truth.distortion, {0, 0, 0, 1}), lvBadArg);
}

// The spheres stand at different heights, so the sheet cuts them at
// different distances from their centres: a measurement that left out the
// caps' heights, or took one height for both, is off.
TEST(SphereGauge, MeasuresTheKnownCentreDistance) {
    // The radii and heights differ, so the stripe crosses each sphere at its own distance from the
    // centre.
    const auto s = scene({{"spheres", {{{"centre", {-19.2, 1.0, 156.0}}, {"radius", 12.7016}},
                                        {{"centre", {19.9, 2.5, 165.0}}, {"radius", 12.70775}}}},
                          {"background", 200.0},
                          {"noise", 1.5}});
    const auto truth = sim::render::groundTruth(s);
    ASSERT_EQ(truth.sphere_centres.size(), 2U);
    const auto& c1 = truth.sphere_centres[0];
    const auto& c2 = truth.sphere_centres[1];
    const double distance = std::hypot(c1[0] - c2[0], c1[1] - c2[1], c1[2] - c2[2]);
    LineStructureCameraCalibrator calibrator;
    ASSERT_EQ(calibrator.initialize(truth.intrinsics, truth.distortion, truth.plane), lvOk);
    CenterExtractor extractor;
    std::vector<Point2d> centres;
    ASSERT_EQ(extractor.extract(draw(s, true), centres), lvOk);
    tamo_vision::SphereCfg cfg{0.2, 12.7016, 12.70775, distance};
    double measured = 0;
    ASSERT_EQ(calibrator.calculateSphericalCenterDistance(centres, cfg, measured), lvOk);
    // The measured centre distance must match the truth to 0.01.
    EXPECT_NEAR(measured, distance, 0.01);
    // A stripe without spheres.
    ASSERT_EQ(extractor.extract(draw(scene({}), true), centres), lvOk);
    // A stripe from an empty scene yields no spheres.
    EXPECT_EQ(calibrator.calculateSphericalCenterDistance(centres, cfg, measured), lvNoneDetected);
}

TEST(HandEye, FourPosesRecoverTheTransformAndCollinearPointsFail) {
    const std::vector<double> he_pose{12.0, -35.0, 110.0, 2.0, -3.0, 91.0};
    const Pose X = sim::render::poseFromList(he_pose);
    // A fixed feature in the base frame, seen from four robot poses.
    const Vec3 F{850.0, -120.0, 310.0};
    const std::vector<std::vector<double>> tcp = {{850, -120, 480, 180, 0, 0},
                                                  {860, -100, 470, 175, 5, 10},
                                                  {835, -140, 490, -176, -6, -8},
                                                  {870, -125, 475, 178, -4, 25}};
    // Where the sensor sees F at each pose: X^-1 * T^-1 * F.
    auto seen = [&](const std::vector<double>& pose) {
        const Pose T = sim::render::poseFromList(pose);
        // T.R[r], T.R[3 + r], T.R[6 + r] form column r of the row-major R, so this computes R^T (F
        // - t), the inverse of T. The same step with X follows.
        Vec3 q{F[0] - T.t[0], F[1] - T.t[1], F[2] - T.t[2]};
        Vec3 tool{};
        for (int r = 0; r < 3; ++r) {
            tool[r] = T.R[r] * q[0] + T.R[3 + r] * q[1] + T.R[6 + r] * q[2];
        }
        q = {tool[0] - X.t[0], tool[1] - X.t[1], tool[2] - X.t[2]};
        std::vector<double> p(3);
        for (int r = 0; r < 3; ++r) {
            p[r] = X.R[r] * q[0] + X.R[3 + r] * q[1] + X.R[6 + r] * q[2];
        }
        return p;
    };
    std::vector<std::vector<double>> laser;
    for (const auto& pose : tcp) {
        laser.push_back(seen(pose));
    }
    tamo_vision::HandeyeCalibrator calibrator;
    ASSERT_EQ(calibrator.calibrateHandeyeTargetPoint({F[0], F[1], F[2]}, tcp, laser), lvOk);
    const auto m = calibrator.getHandeye();
    ASSERT_EQ(m.size(), 16U);
    // The result is a column-major 4 x 4: the translation sits at m[12..14] and R(r, c) at m[r +
    // 4c]. Rotation entries are allowed 0.05 * kDeg, about 0.00087.
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(m[static_cast<size_t>(12 + r)], X.t[r], 0.1);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(m[static_cast<size_t>(r + 4 * c)], X.R[r * 3 + c], 0.05 * kDeg);
        }
    }
    const auto pose = calibrator.getHandeyePose();
    ASSERT_EQ(pose.size(), 6U);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(pose[i], he_pose[i], i < 3 ? 0.1 : 0.05) << i;
    }
    // Exact synthetic data leaves almost no residual.
    EXPECT_LT(calibrator.getError(), 1e-6);
    std::vector<double> base;
    // The sensor point seen at pose 2, mapped with that pose, must land on F.
    ASSERT_EQ(calibrator.toBaseCoordinateSystem(laser[2], tcp[2], base), lvOk);
    ASSERT_EQ(base.size(), 6U);
    EXPECT_NEAR(std::hypot(base[0] - F[0], base[1] - F[1], base[2] - F[2]), 0.0, 1e-6);

    // The stored matrix read back gives the same transform.
    tamo_vision::HandeyeCalibrator loaded;
    std::vector<double> out(6, 0.0);
    // A fresh calibrator refuses to map. Once initialized from the stored matrix, it maps laser[1]
    // to F.
    EXPECT_EQ(loaded.toBaseCoordinateSystem(laser[0], tcp[0], out), tamo_vision::lvNotCalibrated);
    ASSERT_EQ(loaded.initialize(m, tamo_vision::ZYX), lvOk);
    ASSERT_EQ(loaded.toBaseCoordinateSystem(laser[1], tcp[1], out), lvOk);
    EXPECT_NEAR(std::hypot(out[0] - F[0], out[1] - F[1], out[2] - F[2]), 0.0, 1e-6);

    // Sensor points on one line fix no rotation: refused, the result stays.
    const std::vector<std::vector<double>> line = {{0, 0, 150}, {1, 0, 150}, {2, 0, 150}, {3, 0, 150}};
    EXPECT_EQ(calibrator.calibrateHandeyeTargetPoint({F[0], F[1], F[2]}, tcp, line), tamo_vision::lvDegenerate);
    EXPECT_EQ(calibrator.getHandeye(), m);
    // Wrong sizes are bad arguments: a 2-element feature, one pose with four sensor points, or a
    // 2-element sensor point.
    EXPECT_EQ(calibrator.calibrateHandeyeTargetPoint({F[0], F[1]}, tcp, laser), lvBadArg);
    EXPECT_EQ(calibrator.calibrateHandeyeTargetPoint({F[0], F[1], F[2]}, {tcp[0]}, laser), lvBadArg);
    EXPECT_EQ(calibrator.toBaseCoordinateSystem({1, 2}, tcp[0], out), lvBadArg);

    // Measured points are never exact: with 0.05 mm of noise on each the
    // solution stays close, reports an error of about that size, and maps
    // every measured point back onto the feature within a few tenths.
    const double noise[4][3] = {{0.04, -0.05, 0.02}, {-0.05, 0.03, -0.04}, {0.02, 0.05, 0.05}, {-0.03, -0.02, -0.05}};
    std::vector<std::vector<double>> measured = laser;
    for (size_t i = 0; i < 4; ++i) {
        for (size_t k = 0; k < 3; ++k) {
            measured[i][k] += noise[i][k];
        }
    }
    tamo_vision::HandeyeCalibrator noisy;
    ASSERT_EQ(noisy.calibrateHandeyeTargetPoint({F[0], F[1], F[2]}, tcp, measured), lvOk);
    // Above 1e-3 shows the noise is seen. Below 0.5 keeps it near the size of the noise.
    EXPECT_GT(noisy.getError(), 1e-3);
    EXPECT_LT(noisy.getError(), 0.5);
    const auto pose_noisy = noisy.getHandeyePose();
    ASSERT_EQ(pose_noisy.size(), 6U);
    for (size_t i = 0; i < 6; ++i) {
        // Translation within 2 and angles within 1 of the true pose.
        EXPECT_NEAR(pose_noisy[i], he_pose[i], i < 3 ? 2.0 : 1.0) << i;
    }
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(noisy.toBaseCoordinateSystem(measured[i], tcp[i], out), lvOk);
        EXPECT_LT(std::hypot(out[0] - F[0], out[1] - F[1], out[2] - F[2]), 0.3) << i;
    }
}

TEST(Whittaker, SmoothsEachRunWithoutBridgingGaps) {
    Filter filter;
    std::vector<Point2d> in;
    uint32_t state = 1;
    // A linear congruential generator that wraps mod 2^32 from seed 1. Bits 8 and up taken mod
    // 1000 give values in [-0.15, 0.15), the same on every run.
    auto noise = [&] {
        state = state * 1664525U + 1013904223U;
        return 0.3 * (((state >> 8) % 1000) / 1000.0 - 0.5);
    };
    for (int x = 0; x < 200; ++x) {
        in.push_back({static_cast<double>(x), 100.0 + 0.1 * x + noise()});
    }
    for (int x = 230; x < 400; ++x) {
        in.push_back({static_cast<double>(x), 300.0 + noise()});
    }
    std::vector<Point2d> out;
    ASSERT_EQ(filter.smootherWhittaker(in, out, 2000.0, 4), lvOk);
    ASSERT_EQ(out.size(), in.size());
    double raw = 0;
    double smooth = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].x, in[i].x);
        // No input lies in the gap, so any split between 200 and 229 works.
        const double ideal = in[i].x < 215 ? 100.0 + 0.1 * in[i].x : 300.0;
        raw += std::pow(in[i].y - ideal, 2);
        smooth += std::pow(out[i].y - ideal, 2);
    }
    // The squared error against the ideal must fall at least fourfold.
    EXPECT_LT(smooth, raw / 4);
    // out[199] is x = 199 with ideal 119.9, and out[200] is x = 230 with ideal 300. Smoothing
    // across the gap would pull these two ends toward each other.
    EXPECT_NEAR(out[199].y, 119.9, 0.15) << "the run before the gap ends on its own line";
    EXPECT_NEAR(out[200].y, 300.0, 0.15);
    // A negative third argument or a zero fourth one is rejected.
    EXPECT_EQ(filter.smootherWhittaker(in, out, -1.0, 4), lvBadArg);
    EXPECT_EQ(filter.smootherWhittaker(in, out, 2000.0, 0), lvBadArg);
    // Empty input succeeds and clears out.
    ASSERT_EQ(filter.smootherWhittaker({}, out, 2000.0, 4), lvOk);
    EXPECT_TRUE(out.empty());
}

TEST(HandEye, PoseAnglesFollowTheEulerSequenceOfTheStoredMatrix) {
    // rx, ry, rz applied in the order the sequence names: R = R_first * R_second * R_third.
    auto axis = [](int a, double deg) {
        const double c = std::cos(deg * kDeg);
        const double s = std::sin(deg * kDeg);
        if (a == 0) {
            return std::array<double, 9>{1, 0, 0, 0, c, -s, 0, s, c};
        }
        if (a == 1) {
            return std::array<double, 9>{c, 0, s, 0, 1, 0, -s, 0, c};
        }
        return std::array<double, 9>{c, -s, 0, s, c, 0, 0, 0, 1};
    };
    // Row-major 3 x 3 product.
    auto mul = [](const std::array<double, 9>& A, const std::array<double, 9>& B) {
        std::array<double, 9> C{};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                for (int k = 0; k < 3; ++k) {
                    C[r * 3 + c] += A[r * 3 + k] * B[k * 3 + c];
                }
            }
        }
        return C;
    };
    const struct {
        tamo_vision::EulerAnglesSeq seq;
        int order[3];
    } table[] = {{tamo_vision::XYZ, {0, 1, 2}}, {tamo_vision::XZY, {0, 2, 1}}, {tamo_vision::YXZ, {1, 0, 2}},
                 {tamo_vision::YZX, {1, 2, 0}}, {tamo_vision::ZXY, {2, 0, 1}}, {tamo_vision::ZYX, {2, 1, 0}}};
    // Angles are indexed by axis, so pose[3 + k] must match angles[k] whatever the order.
    const double angles[3] = {12.5, -33.0, 71.0};  // rx, ry, rz
    for (const auto& row : table) {
        SCOPED_TRACE(row.seq);
        const auto R = mul(mul(axis(row.order[0], angles[row.order[0]]), axis(row.order[1], angles[row.order[1]])),
                           axis(row.order[2], angles[row.order[2]]));
        std::vector<double> m(16, 0.0);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Copies the row-major R into the column-major 4 x 4 and puts the translation (1,
                // 2, 3) in the last column.
                m[static_cast<size_t>(r + 4 * c)] = R[static_cast<size_t>(r * 3 + c)];
            }
        }
        m[12] = 1.0;
        m[13] = 2.0;
        m[14] = 3.0;
        m[15] = 1.0;
        tamo_vision::HandeyeCalibrator calibrator;
        ASSERT_EQ(calibrator.initialize(m, row.seq), lvOk);
        const auto pose = calibrator.getHandeyePose();
        ASSERT_EQ(pose.size(), 6U);
        EXPECT_NEAR(pose[0], 1.0, 1e-9);
        EXPECT_NEAR(pose[2], 3.0, 1e-9);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(pose[static_cast<size_t>(3 + k)], angles[k], 1e-9) << "angle " << k;
        }
    }
    tamo_vision::HandeyeCalibrator calibrator;
    // A matrix of 15 values instead of 16 is rejected.
    EXPECT_EQ(calibrator.initialize(std::vector<double>(15, 0.0), tamo_vision::ZYX), lvBadArg);
}
