// Accuracy of the stereo half against the renderer's scene geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "sim/sim.h"
#include "support/stereo_scene_util.h"
#include "vorla/calibration.h"

using tamo_vision::HandeyeCalibrator;

using namespace stereo_test;
using tamo_vision::Point3_;
using tamo_vision::StereoStripeCalibrator;

namespace {

StereoScene planeScene() { return sim::render::defaultStereoScene(); }

// Replaces the default scene's planes with one plane through (0, 0, 360) whose normal (sin 30°, 0,
// -cos 30°) is the -z normal of sphereScene and stepScene turned by 30 degrees about y.
StereoScene tiltScene() {
    StereoScene s = sim::render::defaultStereoScene();
    s.planes = {{{0, 0, 360}, {std::sin(30 * kDeg), 0, -std::cos(30 * kDeg)}, {0, 0, 0}, {0, 0, 0}}};
    return s;
}

StereoScene grooveScene() {
    StereoScene s = sim::render::defaultStereoScene();
    // z = 380 - 0.5 |x - 20|: the root runs along y, 380 mm away.
    s.planes = {{{20, 0, 380}, {0.5, 0, 1}, {20, 0, 0}, {1, 0, 0}},
                {{20, 0, 380}, {-0.5, 0, 1}, {20, 0, 0}, {-1, 0, 0}}};
    return s;
}

// A sphere of radius 40 centred at (20, 5, 340) in front of a plane at z = 400, so the sphere's
// nearest point is at z = 300 and it stands 60 mm proud of the plane behind it.
StereoScene sphereScene() {
    StereoScene s = sim::render::defaultStereoScene();
    s.planes = {{{0, 0, 400}, {0, 0, -1}, {0, 0, 0}, {0, 0, 0}}};
    s.spheres.push_back({{20, 5, 340}, 40});
    return s;
}

// A plane tilted by 25 degrees with spheres before it, one of them in the
// left image's upper right corner, where the lenses bend most: where a
// sphere's outline grazes the projector's rays, one projector column lights
// both its rim and the plane behind it.
StereoScene cornerSphereScene() {
    StereoScene s = sim::render::defaultStereoScene();
    s.planes = {{{0, 0, 390}, {std::sin(25 * kDeg), 0, -std::cos(25 * kDeg)}, {0, 0, 0}, {0, 0, 0}}};
    s.spheres.push_back({{15, 10, 350}, 30});
    s.spheres.push_back({{98, -76, 345}, 14});
    s.spheres.push_back({{-50, 50, 385}, 20});
    return s;
}

StereoScene stepScene() {
    StereoScene s = sim::render::defaultStereoScene();
    // The plane at z = 380 is the floor; the box below spans x from -20 to 200 and z from 330 to
    // 380, so its top is 50 mm nearer than the floor.
    s.planes = {{{0, 0, 380}, {0, 0, -1}, {0, 0, 0}, {0, 0, 0}}};
    // Its left edge hides a band of the floor from the projector.
    s.boxes.push_back({{-20, -300, 330}, {200, 300, 380}});
    return s;
}

StereoScene patchScene() {
    StereoScene s = sim::render::defaultStereoScene();
    // Two patches on a plane at z = 365; a case differs from planeScene only by these patches.
    s.planes = {{{0, 0, 365}, {0, 0, -1}, {0, 0, 0}, {0, 0, 0}}};
    s.patches.push_back({-60, -20, -60, 60, 0.15});
    s.patches.push_back({30, 45, -20, 20, 1.3});
    return s;
}

// One renderer per scene, shared by the tests of this file.
const StereoRenderer& rendered(const std::string& name, const std::function<StereoScene()>& make) {
    // Keyed by name only: a later call with a name already present returns the first renderer and
    // ignores `make`, so each name must stand for one scene with one noise level. The references
    // handed out stay valid because the map holds pointers and never erases them.
    static std::map<std::string, std::unique_ptr<StereoRenderer>> cache;
    auto& r = cache[name];
    if (!r) {
        r = std::make_unique<StereoRenderer>(make());
    }
    return *r;
}

// One decoding case: the scene factory, and the noise, albedo and ambient written over that scene
// before it is rendered.
struct DecodeCase {
    const char* name;
    std::function<StereoScene()> scene;
    double noise;
    double albedo;
    double ambient;
    double tolerance;  // projector columns: 99.5 % without noise, RMS with
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

// Decodes camera 0's pattern shot and compares each pixel with the projector column the renderer
// knows for it. Unlit pixels must stay undecoded, at least 98 % of lit ones must decode, none may
// land a whole period off, and the rest must meet the case's tolerance.
TEST_P(Decoding, MatchesTheProjectorColumnOfTheScene) {
    const DecodeCase& c = GetParam();
    StereoScene s = c.scene();
    s.noise = c.noise;
    s.albedo = c.albedo;
    s.ambient = c.ambient;
    const StereoRenderer r(s);
    std::vector<float> decoded;
    ASSERT_EQ(tamo_vision::decodeProjectorColumns(shot(r, 0), decoded), tamo_vision::lvOk);
    const auto& truth = r.projectorColumns(0);
    ASSERT_EQ(decoded.size(), truth.size());
    size_t lit = 0;
    size_t found = 0;
    size_t jumps = 0;
    std::vector<double> errors;
    double sum2 = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        // NaN in the truth marks a pixel the projector does not light; decoding it would put a
        // point where there is no light.
        if (std::isnan(truth[i])) {
            EXPECT_TRUE(std::isnan(decoded[i])) << "pixel " << i << " decoded without light";
            continue;
        }
        ++lit;
        if (std::isnan(decoded[i])) {
            continue;
        }
        ++found;
        const double e = std::fabs(static_cast<double>(decoded[i]) - truth[i]);
        // More than half a period off means the decoder picked the wrong period: that is counted
        // as a jump and kept out of the error statistics, and no jump is allowed.
        if (e > tamo_vision::stereo_patterns::kPeriod / 2) {
            ++jumps;
            continue;
        }
        errors.push_back(e);
        sum2 += e * e;
    }
    // Over 100000 lit pixels keeps the statistics from resting on a small corner of the image.
    ASSERT_GT(lit, 100000U);
    EXPECT_EQ(jumps, 0U);
    EXPECT_GE(static_cast<double>(found), 0.98 * static_cast<double>(lit));
    // max(found, 1) only guards the division; with nothing found the coverage check above has
    // already failed.
    const double rms = std::sqrt(sum2 / static_cast<double>(std::max<size_t>(found, 1)));
    if (c.noise == 0) {
        // Without noise only the grey levels' rounding is left, which grows
        // where the surface turns from the light; one pixel in 200 may feel it.
        ASSERT_FALSE(errors.empty());
        // Index size * 995 / 1000 is the 99.5th percentile: with 10000 errors, nth_element puts
        // the 9951st smallest at index 9950, and that value must stay within tolerance.
        auto q = errors.begin() + static_cast<std::ptrdiff_t>(errors.size() * 995 / 1000);
        std::nth_element(errors.begin(), q, errors.end());
        EXPECT_LE(*q, c.tolerance);
    } else {
        EXPECT_LE(rms, c.tolerance);
    }
}

// Noise-free cases are held to 0.05 columns at the 99.5th percentile, noisy ones to 0.2 columns
// RMS; the case name becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(
    Scenes, Decoding,
    ::testing::Values(DecodeCase{"plane", planeScene, 0.0, 0.8, 10, 0.05},
                      DecodeCase{"plane_noisy_dim", planeScene, 2.0, 0.5, 30, 0.2},
                      DecodeCase{"tilt", tiltScene, 0.0, 0.7, 5, 0.05},
                      DecodeCase{"groove_noisy", grooveScene, 2.0, 0.8, 10, 0.2},
                      DecodeCase{"sphere_bright_ambient", sphereScene, 0.0, 0.6, 40, 0.05},
                      DecodeCase{"sphere_noisy", sphereScene, 1.5, 0.9, 15, 0.2}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// Summary of a point cloud against the renderer's exact geometry, filled by judge.
struct CloudStats {
    double rms = 0;
    double outliers = 0;  // fraction further than 1 mm along the left camera's ray
    double farthest = 0;  // mm from the nearest surface of the scene
    double off_1mm = 0;   // fraction further than 1 mm from every surface
    double coverage = 0;  // points per lit and doubly seen left pixel
    // points whose left-image position has no lit and doubly seen pixel within 2 pixels
    size_t unsupported = 0;
    size_t non_finite = 0;
};

// Measures each finite point two ways: its distance to the nearest surface anywhere in the scene,
// and its distance along the left camera's ray, cast from the origin, to the first surface that
// ray hits. The cloud must therefore be in the left camera's frame. RMS covers only points within
// 1 mm along the ray; coverage compares the finite points with the count of lit and doubly seen
// left pixels, so it can exceed 1.
CloudStats judge(const StereoRenderer& r, const std::vector<Point3_<float>>& cloud) {
    CloudStats st;
    const auto& cam = r.scene().left;
    const auto& seen = r.leftLitAndSeen();
    size_t wanted = 0;
    // Adding the mask's bytes counts the wanted pixels as long as each entry is 0 or 1.
    for (uint8_t v : seen) {
        wanted += v;
    }
    double sum2 = 0;
    size_t far = 0;
    size_t off = 0;
    for (const auto& p : cloud) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            ++st.non_finite;
            continue;
        }
        const Vec3 P{p.x, p.y, p.z};
        const double gap = distanceToScene(r.scene(), P);
        st.farthest = std::max(st.farthest, gap);
        off += gap > 1.0 ? 1 : 0;
        const double len = std::sqrt(P[0] * P[0] + P[1] * P[1] + P[2] * P[2]);
        double t = 0;
        const bool hit = r.castRay({0, 0, 0}, {P[0] / len, P[1] / len, P[2] / len}, t);
        // Positive when the point lies beyond the surface the ray hits; a ray that hits nothing
        // gets 1e9, so the point always counts as an outlier.
        const double e = hit ? len - t : 1e9;
        if (std::fabs(e) > 1.0) {
            ++far;
        } else {
            sum2 += e * e;
        }
        double u = 0;
        double v = 0;
        bool supported = false;
        // A point that projects outside the image, or whose 5 x 5 neighbourhood around the rounded
        // pixel holds no lit and doubly seen pixel, counts as unsupported.
        if (cam.project(P, u, v)) {
            const int cu = static_cast<int>(std::lround(u));
            const int cv = static_cast<int>(std::lround(v));
            for (int dv = -2; dv <= 2 && !supported; ++dv) {
                for (int du = -2; du <= 2 && !supported; ++du) {
                    const int x = cu + du;
                    const int y = cv + dv;
                    supported = x >= 0 && y >= 0 && x < cam.width && y < cam.height &&
                                seen[static_cast<size_t>(y) * static_cast<size_t>(cam.width) + static_cast<size_t>(x)];
                }
            }
        }
        st.unsupported += supported ? 0 : 1;
    }
    // far never exceeds n, because both count only finite points, so n - far cannot wrap.
    const size_t n = cloud.size() - st.non_finite;
    st.rms = std::sqrt(sum2 / static_cast<double>(std::max<size_t>(n - far, 1)));
    st.outliers = static_cast<double>(far) / static_cast<double>(std::max<size_t>(n, 1));
    st.off_1mm = static_cast<double>(off) / static_cast<double>(std::max<size_t>(n, 1));
    st.coverage = static_cast<double>(n) / static_cast<double>(std::max<size_t>(wanted, 1));
    return st;
}

// No point in mid-air: where two surfaces meet in the images (a sphere's
// outline before a plane), a match between the two is a point between them.
void expectOnTheSurfaces(const CloudStats& st) {
    EXPECT_LE(st.farthest, 2.0) << "mm from the nearest surface";
    EXPECT_LT(st.off_1mm, 1e-4) << "share of points more than 1 mm from every surface";
}

struct CloudCase {
    const char* name;
    std::function<StereoScene()> scene;
};

class Reconstruction : public ::testing::TestWithParam<CloudCase> {};

// Reconstructs each scene with its true calibration from noisy shots of both cameras. The cloud
// must lie on the surface, cover at least 95 % of what both cameras see lit, and hold no point
// without a lit pixel behind it.
TEST_P(Reconstruction, TrueCalibrationGivesTheSceneSurface) {
    const CloudCase& c = GetParam();
    StereoScene s = c.scene();
    s.noise = 1.5;
    // The key `name_noisy` is shared with the board-calibration test below, which sets the same
    // noise of 1.5, so both read one rendering.
    const StereoRenderer& r = rendered(std::string(c.name) + "_noisy", [s] { return s; });
    StereoStripeCalibrator cal;
    // initializeTrue loads the scene's own camera parameters, so every error measured here comes
    // from decoding and matching, not from calibration.
    ASSERT_EQ(initializeTrue(cal, s), tamo_vision::lvOk);
    std::vector<Point3_<float>> cloud;
    ASSERT_EQ(cal.constructPointsUnderStereoCoord(shot(r, 0), shot(r, 1), cloud), tamo_vision::lvOk);
    const CloudStats st = judge(r, cloud);
    EXPECT_EQ(st.non_finite, 0U);
    EXPECT_LE(st.rms, 0.1);
    EXPECT_LT(st.outliers, 0.001);
    EXPECT_GE(st.coverage, 0.95);
    EXPECT_EQ(st.unsupported, 0U) << "points where no lit and doubly seen surface is";
    expectOnTheSurfaces(st);
}

INSTANTIATE_TEST_SUITE_P(Scenes, Reconstruction,
                         ::testing::Values(CloudCase{"plane", planeScene}, CloudCase{"tilt", tiltScene},
                                           CloudCase{"groove", grooveScene}, CloudCase{"sphere", sphereScene},
                                           CloudCase{"step", stepScene}, CloudCase{"patches", patchScene},
                                           CloudCase{"corner_sphere", cornerSphereScene}),
                         [](const ::testing::TestParamInfo<CloudCase>& i) { return std::string(i.param.name); });

// Fifteen board positions seen by both cameras, each a different pose.
std::vector<StereoScene> calibrationViews() {
    // Board centre (mm) and the three angles passed to boardScene.
    struct V {
        double x, y, z, spin, rx, ry;
    };
    const V v[] = {{20, 0, 350, 0, 0, 0},        {0, -30, 340, 8, 20, -10},  {60, 35, 370, -6, -18, 15},
                   {15, 30, 330, 4, 15, 20},     {45, -40, 390, 180, -12, -22}, {-20, 30, 380, -10, 25, 8},
                   {30, -20, 320, 175, 10, -25}, {0, 0, 400, 12, -25, 0},       {55, 10, 340, 0, 5, 28},
                   {-15, -10, 360, -180, -8, 18}, {25, 45, 395, 6, 22, -15},    {40, -45, 345, -4, -20, -5},
                   {-5, 15, 335, 9, 0, 24},     {15, -30, 375, 178, 18, 12},  {35, 25, 330, -8, -15, -20}};
    std::vector<StereoScene> out;
    for (const V& k : v) {
        StereoScene s = boardScene({k.x, k.y, k.z}, k.spin, k.rx, k.ry);
        s.noise = 1.0;
        out.push_back(s);
    }
    return out;
}

// One calibration from the fifteen views serves every check below (CTest
// runs each case in a process of its own, so they share one case).
TEST(StereoCalibration, FifteenBoardsGiveTheTrueCamerasAndClouds) {
    StereoStripeCalibrator cal;
    tamo_vision::BoardDescribe board;
    board.rows = 8;
    board.cols = 11;
    board.row_spacing = 10;
    board.col_spacing = 10;
    ASSERT_EQ(cal.setBoard(board), tamo_vision::lvOk);
    // Numbers the frames from 1, so each view gets its own frame number and the message can report
    // the view index as frame - 1.
    uint64_t frame = 1;
    for (const StereoScene& s : calibrationViews()) {
        const StereoRenderer r(s);
        EXPECT_EQ(cal.appendBoardImage(whiteFrame(r, 0, frame), whiteFrame(r, 1, frame)), tamo_vision::lvOk)
            << "view " << frame - 1;
        ++frame;
    }
    {
        SCOPED_TRACE("a board out of the right camera's sight is not a view");
        // A board centred at x = -95 must come back lvNoneDetected and must not count among the
        // views used for calibrating.
        StereoScene outside = boardScene({-95, 0, 330}, 0, 0, 0);
        const StereoRenderer r(outside);
        EXPECT_EQ(cal.appendBoardImage(whiteFrame(r, 0), whiteFrame(r, 1)), tamo_vision::lvNoneDetected);
    }
    ASSERT_EQ(cal.calibrateStereoCamera(), tamo_vision::lvOk);
    {
        SCOPED_TRACE("cameras");
        const StereoScene s = sim::render::defaultStereoScene();
        const auto kl = cal.getIntrinsicsLeft();
        const auto kr = cal.getIntrinsicsRight();
        ASSERT_EQ(kl.size(), 9U);
        ASSERT_EQ(kr.size(), 9U);
        // Each intrinsics list is a row-major 3 x 3 matrix, so [0] and [4] are fx and fy; both
        // must be within 0.2 % of the truth.
        EXPECT_NEAR(kl[0], s.left.fx, 0.002 * s.left.fx);
        EXPECT_NEAR(kl[4], s.left.fy, 0.002 * s.left.fy);
        EXPECT_NEAR(kr[0], s.right.fx, 0.002 * s.right.fx);
        EXPECT_NEAR(kr[4], s.right.fy, 0.002 * s.right.fy);
        const auto t = cal.getStereoTranslation();
        ASSERT_EQ(t.size(), 3U);
        const auto truth = sim::render::stereoTruth(s);
        // Only the baseline's length is compared, to within 0.5 %; its direction is left
        // unchecked.
        const double base = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
        const double true_base = std::sqrt(truth.translation[0] * truth.translation[0] +
                                           truth.translation[1] * truth.translation[1] +
                                           truth.translation[2] * truth.translation[2]);
        EXPECT_NEAR(base, true_base, 0.005 * true_base);
        EXPECT_LT(cal.getReprojection(), 0.3);
        // 16 entries: the 4 x 4 disparity-to-depth matrix.
        EXPECT_EQ(cal.getDisparityToDepthMapping().size(), 16U);
    }
    for (const CloudCase& c : {CloudCase{"tilt", tiltScene}, CloudCase{"sphere", sphereScene},
                               CloudCase{"corner_sphere", cornerSphereScene}}) {
        SCOPED_TRACE(std::string("board-made calibration over ") + c.name);
        StereoScene s = c.scene();
        s.noise = 1.5;
        const StereoRenderer& r = rendered(std::string(c.name) + "_noisy", [s] { return s; });
        std::vector<Point3_<float>> cloud;
        ASSERT_EQ(cal.constructPointsUnderStereoCoord(shot(r, 0, 3), shot(r, 1, 3), cloud), tamo_vision::lvOk);
        const CloudStats st = judge(r, cloud);
        EXPECT_EQ(st.non_finite, 0U);
        EXPECT_LE(st.rms, 0.1);
        EXPECT_LT(st.outliers, 0.001);
        EXPECT_GE(st.coverage, 0.95);
        expectOnTheSurfaces(st);
    }
    {
        SCOPED_TRACE("too few views keep the computed values");
        const auto before = cal.getIntrinsicsRight();
        const auto q = cal.getDisparityToDepthMapping();
        // setBoard leaves no views, so the calibration that follows must fail, and the intrinsics
        // and mapping read before it must come back unchanged.
        ASSERT_EQ(cal.setBoard(board), tamo_vision::lvOk);  // discards the views
        EXPECT_NE(cal.calibrateStereoCamera(), tamo_vision::lvOk);
        EXPECT_EQ(cal.getIntrinsicsRight(), before);
        EXPECT_EQ(cal.getDisparityToDepthMapping(), q);
    }
}

struct TurnCase {
    const char* name;
    Vec3 centre;
    double spin;
};

class TurnedBoard : public ::testing::TestWithParam<TurnCase> {};

// A board spun near ±170 degrees appears upside down; its corners must still be numbered as
// printed, which truth[i] checks corner by corner.
TEST_P(TurnedBoard, KeepsEveryCornerIndex) {
    const TurnCase& c = GetParam();
    StereoScene s = boardScene(c.centre, c.spin, 6, -9);
    const StereoRenderer r(s);
    StereoStripeCalibrator cal;
    ASSERT_EQ(initializeTrue(cal, s), tamo_vision::lvOk);
    tamo_vision::BoardDescribe board;
    board.row_spacing = 10;
    board.col_spacing = 10;
    // Only the spacing is set; rows and columns keep BoardDescribe's defaults, which must match
    // the board boardScene draws.
    ASSERT_EQ(cal.setBoard(board), tamo_vision::lvOk);
    std::vector<Point3_<float>> pts;
    ASSERT_EQ(cal.solveRectifyCalibateConcerPoints(whiteFrame(r, 0), whiteFrame(r, 1), pts), tamo_vision::lvOk);
    const auto truth = sim::render::stereoTruth(s).board_corners;
    ASSERT_EQ(pts.size(), truth.size());
    // A corner given another's index would be 10 mm off; the corner finder's
    // own scatter stays far below that.
    double sum2 = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        const double e = dist({pts[i].x, pts[i].y, pts[i].z}, truth[i]);
        EXPECT_LT(e, 0.2) << "corner " << i;
        sum2 += e * e;
    }
    // Besides each corner's own 0.2 mm bound, the RMS over all corners must stay below 0.05 mm.
    EXPECT_LT(std::sqrt(sum2 / static_cast<double>(pts.size())), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Spins, TurnedBoard,
                         ::testing::Values(TurnCase{"plus170", {25, 5, 345}, 170},
                                           TurnCase{"minus170", {15, -8, 360}, -170},
                                           TurnCase{"upright", {30, 10, 335}, 3}),
                         [](const ::testing::TestParamInfo<TurnCase>& i) { return std::string(i.param.name); });

// A board facing the head in room light that falls off steeply along its
// rows, so that its black outer square at the bright end is brighter than
// the white one at the dim end: each camera's corners keep the printed
// board's order, or the view is refused. Read back to front in one camera
// or in both, the corners would be far from their own truth (in both, the
// board's own width; in one, not on the board at all).
TEST(UnevenlyLitBoard, KeepsEveryCornerIndexOrIsRefused) {
    struct Case {
        const char* name;
        double ratio;
        double from_x;  // board x (mm, along the rows) of the full light
        double to_x;    // and of 1 / ratio
        uint64_t frame;
    };
    // Both cases use frame 11 and differ in the ratio and in where along the row it is reached.
    const Case cases[] = {
        {"12 : 1 from the first inner corner to the last", 12.0, 0, 100, 11},
        {"11.2 : 1 between the outer squares", 11.2, -5, 105, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StereoScene s = boardScene({0, 0, 350}, 0, 0, 0);
        s.ambient = 60.0;
        s.noise = 1.5;
        // Maps the board-local point (x, 35, 0) through the board's pose into scene coordinates,
        // so the falloff runs along a line at y = 35 on the board.
        const auto onBoard = [&s](double x) {
            const Vec3 q = mulV(s.board_pose.R, Vec3{x, 35, 0});
            return Vec3{q[0] + s.board_pose.t[0], q[1] + s.board_pose.t[1], q[2] + s.board_pose.t[2]};
        };
        s.falloff = {onBoard(c.from_x), onBoard(c.to_x), c.ratio};
        const StereoRenderer r(s);
        // Room light alone at the free-run exposure, as a calibration sees it.
        tamo_vision::Bitmap images[2];
        for (int camera = 0; camera < 2; ++camera) {
            std::vector<uint8_t> px;
            // Pattern -1 renders room light only; each camera gets its own frame number, and 60000
            // / 18000 (about 3.33) scales the exposure to free run.
            r.render(camera, -1, px, c.frame + static_cast<uint64_t>(camera), 60000.0 / 18000.0);
            // Both images take the left camera's size, which assumes the two cameras have the same
            // resolution.
            images[camera] = tamo_vision::Bitmap(s.left.height, s.left.width, tamo_vision::Gray);
            std::copy(px.begin(), px.end(), images[camera].data());
        }
        StereoStripeCalibrator cal;
        ASSERT_EQ(initializeTrue(cal, s), tamo_vision::lvOk);
        tamo_vision::BoardDescribe board;
        board.row_spacing = 10;
        board.col_spacing = 10;
        std::vector<Point3_<float>> pts;
        const int code = cal.solveRectifyCalibateConcerPoints(images[0], images[1], board, pts);
        // Refusing the view is an accepted outcome; only a view that is accepted has to keep every
        // corner index.
        if (code == tamo_vision::lvNoneDetected) {
            continue;
        }
        ASSERT_EQ(code, tamo_vision::lvOk);
        const auto truth = sim::render::stereoTruth(s).board_corners;
        ASSERT_EQ(pts.size(), truth.size());
        double worst = 0;
        for (size_t i = 0; i < pts.size(); ++i) {
            worst = std::max(worst, dist({pts[i].x, pts[i].y, pts[i].z}, truth[i]));
        }
        EXPECT_LT(worst, 0.5) << "corner 0 found at " << pts[0].x << ", " << pts[0].y << ", " << pts[0].z
                              << ", truth " << truth[0][0] << ", " << truth[0][1] << ", " << truth[0][2];
    }
}

// Ten rendered robot poses: the sensor (left camera) sits on the tool at
// `eye`; the board lies still in the robot's base.
TEST(FourPointHandeyeAccuracy, TenViewsGiveTheMountedTransform) {
    const Pose eye = sim::render::poseFromList({12, -25, 90, 1.5, -2.5, 88});
    const Pose board_in_base = sim::render::poseFromList({650, 120, 40, 180, 0, 25});
    struct V {
        double x, y, z, spin, rx, ry;
    };
    const V views[] = {{20, 0, 330, 0, 0, 0},      {-10, -25, 320, 15, 12, -8}, {50, 20, 350, -20, -10, 14},
                       {10, 30, 310, 30, 18, 5},   {40, -30, 370, -35, -15, -12}, {0, 10, 360, 45, 8, 18},
                       {30, -15, 315, -50, 14, -16}, {-15, 20, 340, 60, -18, 10}, {55, -5, 380, -10, 5, -20},
                       {25, 35, 325, 25, -8, 22}};
    std::vector<std::vector<double>> poses;
    std::vector<std::vector<std::vector<double>>> sets;
    StereoStripeCalibrator cal;
    ASSERT_EQ(initializeTrue(cal, sim::render::defaultStereoScene()), tamo_vision::lvOk);
    tamo_vision::BoardDescribe board;  // 8 x 11, 5 mm
    ASSERT_EQ(cal.setBoard(board), tamo_vision::lvOk);
    uint64_t frame = 40;
    for (const V& v : views) {
        StereoScene s = boardScene({v.x, v.y, v.z}, v.spin, v.rx, v.ry, 8, 11, 5.0);
        s.noise = 1.0;
        const StereoRenderer r(s);
        // Since board_in_base = tool · eye · board_in_camera, the tool pose is board_in_base ·
        // board_in_camera⁻¹ · eye⁻¹.
        const Pose tool = compose(compose(board_in_base, inverse(s.board_pose)), inverse(eye));
        poses.push_back(toPoseList(tool));
        std::vector<Point3_<float>> pts;
        EXPECT_EQ(cal.solveRectifyCalibateConcerPoints(whiteFrame(r, 0, frame), whiteFrame(r, 1, frame), pts),
                  tamo_vision::lvOk);
        ++frame;
        std::vector<std::vector<double>> set;
        for (const auto& p : pts) {
            set.push_back({p.x, p.y, p.z});
        }
        sets.push_back(set);
    }
    std::vector<std::vector<double>> tcp;
    // The board's four outer corners as (row, col) of the 8 x 11 grid at 5 mm: (7, 10), for one,
    // sits at local (50, 35, 0) and is then mapped into the base.
    for (const auto& rc : {std::pair<int, int>{0, 0}, {0, 10}, {7, 0}, {7, 10}}) {
        const Vec3 local{rc.second * 5.0, rc.first * 5.0, 0};
        const Vec3 b = mulV(board_in_base.R, local);
        tcp.push_back({b[0] + board_in_base.t[0], b[1] + board_in_base.t[1], b[2] + board_in_base.t[2]});
    }
    HandeyeCalibrator h;
    ASSERT_EQ(h.CalibrateHandeyeFourTargetPoint(poses, sets, tcp), tamo_vision::lvOk);
    const auto m = h.getHandeye();  // column-major
    Mat3 R{};
    // In column-major order, element (r, c) is at r + 4c, and the translation is at 12, 13 and 14.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            R[static_cast<size_t>(r * 3 + c)] = m[static_cast<size_t>(r + 4 * c)];
        }
    }
    const Mat3 d = mulM(transpose(R), eye.R);
    // The angle of the residual rotation Rᵀ·eye.R comes from its trace, acos((trace - 1) / 2); the
    // clamp keeps rounding from pushing acos outside [-1, 1].
    const double angle = std::acos(std::max(-1.0, std::min(1.0, (d[0] + d[4] + d[8] - 1) / 2))) / kDeg;
    EXPECT_LT(angle, 0.1);
    EXPECT_LT(dist({m[12], m[13], m[14]}, eye.t), 0.2);
    EXPECT_LT(h.getError(), 0.2);
}

// The cameras' frame source on the structured-light device: each camera
// index gets its own view of the pattern the projector shows, the right one
// rolled as its sensor is mounted.
TEST(DefaultStereoHead, ShotThroughTheCamerasSourceMatchesTheScene) {
    // makeFrameSource follows the device type set at the time, which is set to LineLaser again
    // right after the source is made.
    sim::setDeviceType("3D_StructLight");
    auto source = sim::makeFrameSource(nlohmann::json::object());
    sim::setDeviceType("LineLaser");
    ASSERT_NE(source, nullptr);
    const StereoScene scene = sim::render::defaultStereoHeadScene();
    std::vector<tamo_vision::Bitmap> images[2];
    for (int camera = 0; camera < 2; ++camera) {
        // For each camera every pattern is requested in turn; pattern k gets frame number 100 + k
        // for both cameras.
        for (int k = 0; k < tamo_vision::stereo_patterns::kPatternCount; ++k) {
            sim::FrameRequest req;
            req.camera_index = camera;
            req.pattern_index = k;
            req.width = scene.left.width;
            req.height = scene.left.height;
            req.exposure_us = sim::render::StereoFrameSource::kReferenceExposureUs;
            req.frame_number = static_cast<uint64_t>(100 + k);
            sim::Image img;
            ASSERT_TRUE(source->render(req, img));
            ASSERT_EQ(img.channels, 1);
            tamo_vision::Bitmap b(img.height, img.width, tamo_vision::Gray);
            // The right sensor is rolled by 180 degrees; its camera's
            // ReverseX and ReverseY turn the frame upright.
            if (camera == 1) {
                // For a single-channel frame, reversing the whole buffer reverses both rows and
                // columns, which turns the image by 180 degrees.
                std::reverse_copy(img.data.begin(), img.data.end(), b.data());
            } else {
                std::copy(img.data.begin(), img.data.end(), b.data());
            }
            images[camera].push_back(b);
        }
    }
    StereoStripeCalibrator cal;
    ASSERT_EQ(initializeTrue(cal, scene), tamo_vision::lvOk);
    std::vector<Point3_<float>> cloud;
    ASSERT_EQ(cal.constructPointsUnderStereoCoord(images[0], images[1], cloud), tamo_vision::lvOk);
    // The frame source's own renderer is not reachable, so a cached renderer of the same head
    // scene serves as the truth.
    const StereoRenderer& truth = rendered("default_head", [] { return sim::render::defaultStereoHeadScene(); });
    const CloudStats st = judge(truth, cloud);
    EXPECT_EQ(st.non_finite, 0U);
    EXPECT_LE(st.rms, 0.1);
    EXPECT_LT(st.outliers, 0.001);
    EXPECT_GE(st.coverage, 0.95);
    EXPECT_EQ(st.unsupported, 0U);
    expectOnTheSurfaces(st);
}

}  // namespace

