// The stereo calibrators' and four-point hand-eye's answers to bad input,
// what a failure leaves behind, and calls from several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "support/stereo_scene_util.h"
#include "vorla/calibration.h"
#include "vorla/logging.h"
#include "vorla/stereo_patterns.h"

using namespace stereo_test;
using tamo_vision::Bitmap;
using tamo_vision::HandeyeCalibrator;
using tamo_vision::Point3_;
using tamo_vision::StereoStripeCalibrator;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A consistent parameter set: row-major intrinsics with f = 1000, cx = 320 and cy = 240, a
// baseline of 80 mm along -x, and a Q whose -320, -240 and 1000 repeat the left camera and whose
// 0.0125 is 1 / 80.
struct Lists {
    std::vector<double> kl{1000, 0, 320, 0, 1000, 240, 0, 0, 1};
    std::vector<double> dl{0.01, 0, 0, 0, 0};
    std::vector<double> kr{1010, 0, 330, 0, 1010, 250, 0, 0, 1};
    std::vector<double> dr{0.02, 0, 0, 0, 0};
    std::vector<double> r{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<double> t{-80, 0, 0};
    std::vector<double> q{1, 0, 0, -320, 0, 1, 0, -240, 0, 0, 0, 1000, 0, 0, 0.0125, 0};
    int init(StereoStripeCalibrator& c, tamo_vision::Size2i size = {640, 480}) const {
        return c.initialize(kl, dl, kr, dr, r, t, size, q);
    }
};

// Compares each getter with the lists exactly, so the parameters must be kept unchanged, not
// recomputed.
void expectHolds(const StereoStripeCalibrator& c, const Lists& l) {
    EXPECT_EQ(c.getIntrinsicsLeft(), l.kl);
    EXPECT_EQ(c.getDistortionCoeffsLeft(), l.dl);
    EXPECT_EQ(c.getIntrinsicsRight(), l.kr);
    EXPECT_EQ(c.getDistortionCoeffsRight(), l.dr);
    EXPECT_EQ(c.getStereoRotation(), l.r);
    EXPECT_EQ(c.getStereoTranslation(), l.t);
    EXPECT_EQ(c.getDisparityToDepthMapping(), l.q);
}

TEST(StereoCalibrator, GettersAreEmptyBeforeAnyParameters) {
    const StereoStripeCalibrator c;
    EXPECT_TRUE(c.getIntrinsicsLeft().empty());
    EXPECT_TRUE(c.getDistortionCoeffsLeft().empty());
    EXPECT_TRUE(c.getIntrinsicsRight().empty());
    EXPECT_TRUE(c.getDistortionCoeffsRight().empty());
    EXPECT_TRUE(c.getStereoRotation().empty());
    EXPECT_TRUE(c.getStereoTranslation().empty());
    EXPECT_TRUE(c.getDisparityToDepthMapping().empty());
}

// Each spoil breaks one list, by length or with a non-finite value. A fresh calibrator loaded with
// the good lists must refuse the spoilt set with lvBadArg and still return the good values.
TEST(StereoCalibrator, InitializeRefusesWrongListsAndKeepsWhatItHad) {
    using Spoil = void (*)(Lists&);
    const Spoil spoils[] = {
        [](Lists& l) { l.kl.pop_back(); },      [](Lists& l) { l.dl.push_back(0); },
        [](Lists& l) { l.kr.clear(); },         [](Lists& l) { l.dr.resize(4); },
        [](Lists& l) { l.r.resize(3); },        [](Lists& l) { l.t.push_back(1); },
        [](Lists& l) { l.q.resize(9); },        [](Lists& l) { l.kl[0] = kNaN; },
        [](Lists& l) { l.t[2] = INFINITY; },    [](Lists& l) { l.q[15] = -INFINITY; },
        [](Lists& l) { l.dr[4] = kNaN; },
    };
    const Lists good;
    // sizeof over the array gives the number of spoils, so a new lambda is covered without
    // changing the loop.
    for (size_t i = 0; i < sizeof(spoils) / sizeof(spoils[0]); ++i) {
        StereoStripeCalibrator c;
        ASSERT_EQ(good.init(c), tamo_vision::lvOk);
        Lists bad;
        spoils[i](bad);
        EXPECT_EQ(bad.init(c), tamo_vision::lvBadArg) << "case " << i;
        expectHolds(c, good);
    }
}

// A zero image size is accepted, and the lists are still stored as given.
TEST(StereoCalibrator, InitializeTakesAnEmptySize) {
    StereoStripeCalibrator c;
    const Lists l;
    EXPECT_EQ(l.init(c, {0, 0}), tamo_vision::lvOk);
    expectHolds(c, l);
}

// Empty or differently sized images are invalid images, while two valid blank images simply hold
// no board; a board of one row is a bad argument.
TEST(StereoCalibrator, AppendBoardImageSaysWhatIsWrong) {
    StereoStripeCalibrator c;
    const Bitmap blank(480, 640, tamo_vision::Gray);
    const Bitmap smaller(240, 320, tamo_vision::Gray);
    EXPECT_EQ(c.appendBoardImage(Bitmap(), blank), tamo_vision::lvInvalidImage);
    EXPECT_EQ(c.appendBoardImage(blank, Bitmap()), tamo_vision::lvInvalidImage);
    EXPECT_EQ(c.appendBoardImage(blank, smaller), tamo_vision::lvInvalidImage);
    EXPECT_EQ(c.appendBoardImage(blank, blank), tamo_vision::lvNoneDetected);
    tamo_vision::BoardDescribe bad;
    bad.rows = 1;
    EXPECT_EQ(c.setBoard(bad), tamo_vision::lvBadArg);
}

// A board view as the cameras take it in free run: room light only, at the
// free-run exposure (3.3 times the reference), salted with `hot` pixels at
// full scale, one in every `hot_every` (0: none).
Bitmap freeRunView(double ambient, int camera, int hot_every = 0) {
    StereoScene s = boardScene({25, 5, 350}, 4, 12, -10);
    s.ambient = ambient;
    s.noise = 1.5;
    const StereoRenderer r(s);
    std::vector<uint8_t> px;
    r.render(camera, -1, px, 11, 60000.0 / 18000.0);
    if (hot_every > 0) {
        // Hot pixels sit at byte indices 0, hot_every, 2·hot_every and so on; with 250 that is
        // every 250th byte, starting at the first.
        for (size_t i = 0; i < px.size(); i += static_cast<size_t>(hot_every)) {
            px[i] = 255;
        }
    }
    const auto& cam = camera == 0 ? s.left : s.right;
    Bitmap b(cam.height, cam.width, tamo_vision::Gray);
    std::copy(px.begin(), px.end(), b.data());
    return b;
}

struct LightCase {
    const char* name;
    double ambient_left, ambient_right;  // white squares at about 2.8 x ambient
    int hot_every;
    int code;
};

class BoardLight : public ::testing::TestWithParam<LightCase> {};

// Clipped white squares pull the refined corners: such a view is refused
// with a reason instead of biasing the calibration.
TEST_P(BoardLight, AViewWithAClippedBoardIsRefusedWithAWarning) {
    const LightCase& c = GetParam();
    std::vector<std::string> warnings;
    // The handler captures the local vector by reference, so it is removed below before any
    // assertion can end the test.
    tamo_vision::logging::setLogHandler([&warnings](const int& level, const char*, const int&, const std::string& m) {
        if (level == tamo_vision::logging::LOG_LEVEL_WARN) {
            warnings.push_back(m);
        }
    });
    StereoStripeCalibrator cal;
    tamo_vision::BoardDescribe board;
    board.row_spacing = 10;
    board.col_spacing = 10;
    ASSERT_EQ(cal.setBoard(board), tamo_vision::lvOk);
    const Bitmap left = freeRunView(c.ambient_left, 0, c.hot_every);
    const Bitmap right = freeRunView(c.ambient_right, 1, c.hot_every);
    // Three times the same view: enough for a calibration when they count.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(cal.appendBoardImage(left, right), c.code) << "view " << k;
    }
    tamo_vision::logging::setLogHandler(nullptr);
    if (c.code == tamo_vision::lvOk) {
        // gtest builds the message only on failure, when warnings is not empty, so front() is safe
        // to call there.
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        return;
    }
    // One warning per refused view.
    ASSERT_EQ(warnings.size(), 3U);
    EXPECT_NE(warnings[0].find("over-exposed"), std::string::npos) << warnings[0];
    EXPECT_EQ(cal.calibrateStereoCamera(), tamo_vision::lvNoneDetected) << "a refused view was kept";
}

INSTANTIATE_TEST_SUITE_P(
    Views, BoardLight,
    ::testing::Values(LightCase{"evenly_lit", 60, 60, 0, tamo_vision::lvOk},
                      LightCase{"just_below_full_scale", 85, 85, 0, tamo_vision::lvOk},
                      LightCase{"a_few_hot_pixels", 60, 60, 250, tamo_vision::lvOk},
                      LightCase{"white_squares_clipped", 150, 150, 0, tamo_vision::lvInvalidImage},
                      LightCase{"right_camera_clipped", 60, 110, 0, tamo_vision::lvInvalidImage}),
    [](const ::testing::TestParamInfo<LightCase>& i) { return std::string(i.param.name); });

// With no views the calibration fails, and the lists loaded before must survive it.
TEST(StereoCalibrator, FailedCalibrationKeepsTheLoadedParameters) {
    StereoStripeCalibrator c;
    const Lists l;
    ASSERT_EQ(l.init(c), tamo_vision::lvOk);
    EXPECT_NE(c.calibrateStereoCamera(), tamo_vision::lvOk);
    expectHolds(c, l);
}

// The shot size checks come before the calibration check: an uncalibrated calibrator given
// well-formed shots reports lvNotCalibrated, and blank shots on a calibrated one report
// lvNoneDetected.
TEST(StereoReconstruction, BadShotsGiveCodesAndAnEmptyCloud) {
    const std::vector<Bitmap> twelve(12, Bitmap(48, 64, tamo_vision::Gray));
    const std::vector<Bitmap> eleven(11, Bitmap(48, 64, tamo_vision::Gray));
    std::vector<Bitmap> mixed = twelve;
    mixed[5] = Bitmap(40, 64, tamo_vision::Gray);
    std::vector<Bitmap> hole = twelve;
    hole[11] = Bitmap();
    struct Case {
        const char* name;
        bool calibrated;
        // The references point at locals declared above, which outlive the loop.
        const std::vector<Bitmap>& left;
        const std::vector<Bitmap>& right;
        int code;
    };
    const Case cases[] = {
        {"eleven left", true, eleven, twelve, tamo_vision::lvBadArg},
        {"eleven right", true, twelve, eleven, tamo_vision::lvBadArg},
        {"two sizes", true, twelve, mixed, tamo_vision::lvInvalidImage},
        {"empty image", true, hole, twelve, tamo_vision::lvInvalidImage},
        {"not calibrated", false, twelve, twelve, tamo_vision::lvNotCalibrated},
        {"nothing lit", true, twelve, twelve, tamo_vision::lvNoneDetected},
    };
    for (const Case& k : cases) {
        StereoStripeCalibrator c;
        if (k.calibrated) {
            ASSERT_EQ(Lists().init(c), tamo_vision::lvOk);
        }
        // The cloud starts with three points, so each failure must actively clear it.
        std::vector<Point3_<float>> cloud(3, Point3_<float>(1, 2, 3));
        EXPECT_EQ(c.constructPointsUnderStereoCoord(k.left, k.right, cloud), k.code) << k.name;
        EXPECT_TRUE(cloud.empty()) << k.name << ": a stale cloud would be saved as new";
    }
}

// A pixel's code depends on its own twelve grey levels only, not on where it
// sits in the row (the decoder takes several pixels a step and the row's
// rest one by one): each column of a random shot decoded alone, as a
// one-pixel-wide shot, gives the same bits as in the whole shot.
TEST(StereoDecoding, APixelsCodeDoesNotDependOnItsColumn) {
    const int rows = 40;
    const int cols = 67;  // not a multiple of any step
    // Bitmaps share their pixels when copied: one of its own per pattern.
    auto twelve = [](int r, int c) {
        std::vector<Bitmap> v;
        for (int k = 0; k < 12; ++k) {
            v.emplace_back(r, c, tamo_vision::Gray);
        }
        return v;
    };
    std::vector<Bitmap> shot = twelve(rows, cols);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Rounds to the nearest grey level and clamps it to 0..255.
    auto level = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    for (int i = 0; i < rows * cols; ++i) {
        // Each pixel gets a random projector column in [0, 1024), a base level, a swing and an
        // offset of up to ±10 on the last, full-white pattern.
        const double column = unit(rng) * 1024.0;
        const double base = 20 + 120 * unit(rng);
        const double swing = 60 * unit(rng);  // some too weak to decode
        const double white_miss = 20 * (unit(rng) - 0.5);  // about the full white's limit
        const int kind = i % 5;  // 0: noise, 1: saturated, else a pattern
        for (int k = 0; k < 12; ++k) {
            double v = base + swing * (2 * tamo_vision::stereo_patterns::brightness(k, column) - 1);
            if (kind == 0) {
                v = 255 * unit(rng);
            } else if (kind == 1 && k == 2) {
                v = 252;
            } else if (k == 11) {
                v += white_miss;
            }
            // ±3 grey levels of noise are added to every pattern of every pixel.
            shot[static_cast<size_t>(k)].data()[i] = level(v + 6 * (unit(rng) - 0.5));
        }
    }
    // The first row's sinusoids swing exactly the least that decodes.
    for (int x = 0; x < cols; ++x) {
        // Patterns 0 to 3 become b + 8, b, b - 8, b: at x = 0 that is 68, 60, 52, 60, with pattern
        // 11 at 68. Casting -8 to uint8 gives 248, and the sum wraps modulo 256 to b - 8. Patterns
        // 4 to 10 keep their random levels.
        const uint8_t b = static_cast<uint8_t>(60 + x);
        const uint8_t swing[4] = {8, 0, static_cast<uint8_t>(-8), 0};
        for (int k = 0; k < 4; ++k) {
            shot[static_cast<size_t>(k)].data()[x] = static_cast<uint8_t>(b + swing[k]);
        }
        shot[11].data()[x] = static_cast<uint8_t>(b + 8);
    }
    std::vector<float> whole;
    ASSERT_EQ(tamo_vision::decodeProjectorColumns(shot, whole), tamo_vision::lvOk);
    int decoded = 0;
    for (int x = 0; x < cols; ++x) {
        // Copies column x into a one-pixel-wide shot, so the decoder meets that pixel as the whole
        // row.
        std::vector<Bitmap> strip = twelve(rows, 1);
        for (int k = 0; k < 12; ++k) {
            for (int y = 0; y < rows; ++y) {
                strip[static_cast<size_t>(k)].data()[y] = shot[static_cast<size_t>(k)].data()[y * cols + x];
            }
        }
        std::vector<float> alone;
        ASSERT_EQ(tamo_vision::decodeProjectorColumns(strip, alone), tamo_vision::lvOk);
        for (int y = 0; y < rows; ++y) {
            const float a = whole[static_cast<size_t>(y * cols + x)];
            const float b = alone[static_cast<size_t>(y)];
            // memcmp compares the bits, so two NaNs count as equal while any difference in value
            // still shows.
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "x " << x << " y " << y << ": " << a << " vs " << b;
            decoded += std::isnan(a) ? 0 : 1;
        }
    }
    // Both kinds of pixel were there: decoded ones and refused ones.
    EXPECT_GT(decoded, rows * cols / 4);
    EXPECT_LT(decoded, rows * cols * 4 / 5);
}

// Each failure path must also empty the output: uncalibrated, an empty image, and no board found.
TEST(StereoReconstruction, CornerSearchGivesCodesAndClearsItsOutput) {
    const Bitmap blank(48, 64, tamo_vision::Gray);
    StereoStripeCalibrator c;
    std::vector<Point3_<float>> points(2);
    EXPECT_EQ(c.solveRectifyCalibateConcerPoints(blank, blank, points), tamo_vision::lvNotCalibrated);
    EXPECT_TRUE(points.empty());
    ASSERT_EQ(Lists().init(c), tamo_vision::lvOk);
    points.resize(2);
    EXPECT_EQ(c.solveRectifyCalibateConcerPoints(Bitmap(), blank, points), tamo_vision::lvInvalidImage);
    EXPECT_TRUE(points.empty());
    points.resize(2);
    EXPECT_EQ(c.solveRectifyCalibateConcerPoints(blank, blank, points), tamo_vision::lvNoneDetected);
    EXPECT_TRUE(points.empty());
}

// n distinct six-value poses: x grows by 1 mm and the last angle by 5 from one pose to the next.
std::vector<std::vector<double>> poses(size_t n) {
    std::vector<std::vector<double>> p;
    for (size_t i = 0; i < n; ++i) {
        p.push_back({400.0 + static_cast<double>(i), 10, 300, 180, 0, static_cast<double>(i) * 5});
    }
    return p;
}

// Twelve points on a 4 x 3 grid with 5 mm spacing, all at depth z.
std::vector<std::vector<double>> grid(double z) {
    std::vector<std::vector<double>> g;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            g.push_back({c * 5.0, r * 5.0, z});
        }
    }
    return g;
}

// Each bad input must yield its own code and leave the transform at identity. The checks cover
// list counts and lengths first, then non-finite values, then too few usable views, then collinear
// points.
TEST(FourPointHandeye, BadInputGivesCodesAndKeepsTheTransform) {
    const auto tcp = std::vector<std::vector<double>>{{0, 0, 0}, {15, 0, 0}, {0, 10, 0}, {15, 10, 0}};
    const std::vector<std::vector<std::vector<double>>> sets(10, grid(300));
    auto short_pose = poses(10);
    short_pose[3].pop_back();
    auto nan_pose = poses(10);
    nan_pose[9][4] = kNaN;
    auto nan_tcp = tcp;
    nan_tcp[2][1] = kNaN;
    auto line_tcp = std::vector<std::vector<double>>{{0, 0, 0}, {15, 0, 0}, {30, 0, 0}, {45, 0, 0}};
    std::vector<std::vector<std::vector<double>>> mostly_empty(10);
    mostly_empty[0] = grid(300);
    mostly_empty[1] = grid(301);
    std::vector<std::vector<std::vector<double>>> on_a_line(10);
    for (auto& s : on_a_line) {
        for (int k = 0; k < 12; ++k) {
            s.push_back({k * 5.0, 0, 300});
        }
    }
    struct Case {
        const char* name;
        std::vector<std::vector<double>> poses;
        std::vector<std::vector<std::vector<double>>> sets;
        std::vector<std::vector<double>> tcp;
        int code;
    };
    const Case cases[] = {
        {"nine poses", poses(9), sets, tcp, tamo_vision::lvBadArg},
        {"eleven sets", poses(10), std::vector<std::vector<std::vector<double>>>(11, grid(300)), tcp,
         tamo_vision::lvBadArg},
        {"three tcp", poses(10), sets, {tcp[0], tcp[1], tcp[2]}, tamo_vision::lvBadArg},
        {"pose of five", short_pose, sets, tcp, tamo_vision::lvBadArg},
        {"pose not finite", nan_pose, sets, tcp, tamo_vision::lvBadArg},
        {"tcp not finite", poses(10), sets, nan_tcp, tamo_vision::lvBadArg},
        {"two whole views", poses(10), mostly_empty, tcp, tamo_vision::lvNoneDetected},
        {"tcp on a line", poses(10), sets, line_tcp, tamo_vision::lvDegenerate},
        {"corners on a line", poses(10), on_a_line, tcp, tamo_vision::lvDegenerate},
    };
    // The 4 x 4 identity, the same in row- and column-major order.
    const std::vector<double> eye{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (const Case& k : cases) {
        HandeyeCalibrator h;
        EXPECT_EQ(h.CalibrateHandeyeFourTargetPoint(k.poses, k.sets, k.tcp), k.code) << k.name;
        EXPECT_EQ(h.getHandeye(), eye) << k.name;
    }
}

// A shot reconstructs from the parameters it started with while another
// thread calibrates, fails and re-initialises the same calibrator.
TEST(StereoReconstruction, ShotsRunBesideCalibrationCalls) {
    // Shrinks the images to 160 x 128, with focal lengths and principal point divided by 8, and
    // halves the projector's focal lengths.
    StereoScene s = sim::render::defaultStereoScene();
    for (auto* cam : {&s.left, &s.right}) {
        cam->width = 160;
        cam->height = 128;
        cam->fx /= 8;
        cam->fy /= 8;
        cam->cx /= 8;
        cam->cy /= 8;
    }
    s.projector_fx /= 2;
    s.projector_fy /= 2;
    const StereoRenderer r(s);
    const auto left = shot(r, 0);
    const auto right = shot(r, 1);
    StereoStripeCalibrator c;
    ASSERT_EQ(initializeTrue(c, s), tamo_vision::lvOk);
    std::atomic<bool> done{false};
    // Keeps calling the calibrator's other methods on the same object, ignoring their codes, until
    // the main thread has finished its 20 reconstructions.
    std::thread other([&] {
        const Bitmap blank(128, 160, tamo_vision::Gray);
        while (!done) {
            c.appendBoardImage(blank, blank);
            c.calibrateStereoCamera();
            initializeTrue(c, s);
            std::vector<Point3_<float>> pts;
            c.solveRectifyCalibateConcerPoints(blank, blank, pts);
        }
    });
    for (int i = 0; i < 20; ++i) {
        std::vector<Point3_<float>> cloud;
        // Each reconstruction must succeed with over 1000 points however the other thread's calls
        // interleave with it.
        EXPECT_EQ(c.constructPointsUnderStereoCoord(left, right, cloud), tamo_vision::lvOk);
        EXPECT_GT(cloud.size(), 1000U);
    }
    done = true;
    other.join();
}

}  // namespace
