// Accuracy of the stereo half against the renderer's scene geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "stereo_scene_util.h"
#include "vorla/calibration.h"

using namespace stereo_test;
using tamo_vision::Point3_;
using tamo_vision::StereoStripeCalibrator;

namespace {

StereoScene planeScene() { return sim::render::defaultStereoScene(); }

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

StereoScene sphereScene() {
    StereoScene s = sim::render::defaultStereoScene();
    s.planes = {{{0, 0, 400}, {0, 0, -1}, {0, 0, 0}, {0, 0, 0}}};
    s.spheres.push_back({{20, 5, 340}, 40});
    return s;
}

StereoScene stepScene() {
    StereoScene s = sim::render::defaultStereoScene();
    s.planes = {{{0, 0, 380}, {0, 0, -1}, {0, 0, 0}, {0, 0, 0}}};
    // Its left edge hides a band of the floor from the projector.
    s.boxes.push_back({{-20, -300, 330}, {200, 300, 380}});
    return s;
}

StereoScene patchScene() {
    StereoScene s = sim::render::defaultStereoScene();
    s.planes = {{{0, 0, 365}, {0, 0, -1}, {0, 0, 0}, {0, 0, 0}}};
    s.patches.push_back({-60, -20, -60, 60, 0.15});
    s.patches.push_back({30, 45, -20, 20, 1.3});
    return s;
}

// One renderer per scene, shared by the tests of this file.
const StereoRenderer& rendered(const std::string& name, const std::function<StereoScene()>& make) {
    static std::map<std::string, std::unique_ptr<StereoRenderer>> cache;
    auto& r = cache[name];
    if (!r) {
        r = std::make_unique<StereoRenderer>(make());
    }
    return *r;
}

struct DecodeCase {
    const char* name;
    std::function<StereoScene()> scene;
    double noise;
    double albedo;
    double ambient;
    double tolerance;  // projector columns: 99.5 % without noise, RMS with
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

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
        if (e > tamo_vision::stereo_patterns::kPeriod / 2) {
            ++jumps;
            continue;
        }
        errors.push_back(e);
        sum2 += e * e;
    }
    ASSERT_GT(lit, 100000U);
    EXPECT_EQ(jumps, 0U);
    EXPECT_GE(static_cast<double>(found), 0.98 * static_cast<double>(lit));
    const double rms = std::sqrt(sum2 / static_cast<double>(std::max<size_t>(found, 1)));
    if (c.noise == 0) {
        // Without noise only the grey levels' rounding is left, which grows
        // where the surface turns from the light; one pixel in 200 may feel it.
        ASSERT_FALSE(errors.empty());
        auto q = errors.begin() + static_cast<std::ptrdiff_t>(errors.size() * 995 / 1000);
        std::nth_element(errors.begin(), q, errors.end());
        EXPECT_LE(*q, c.tolerance);
    } else {
        EXPECT_LE(rms, c.tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, Decoding,
    ::testing::Values(DecodeCase{"plane", planeScene, 0.0, 0.8, 10, 0.05},
                      DecodeCase{"plane_noisy_dim", planeScene, 2.0, 0.5, 30, 0.2},
                      DecodeCase{"tilt", tiltScene, 0.0, 0.7, 5, 0.05},
                      DecodeCase{"groove_noisy", grooveScene, 2.0, 0.8, 10, 0.2},
                      DecodeCase{"sphere_bright_ambient", sphereScene, 0.0, 0.6, 40, 0.05},
                      DecodeCase{"sphere_noisy", sphereScene, 1.5, 0.9, 15, 0.2}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

struct CloudStats {
    double rms = 0;
    double outliers = 0;  // fraction further than 1 mm
    double coverage = 0;  // points per lit and doubly seen left pixel
    size_t unsupported = 0;
    size_t non_finite = 0;
};

CloudStats judge(const StereoRenderer& r, const std::vector<Point3_<float>>& cloud) {
    CloudStats st;
    const auto& cam = r.scene().left;
    const auto& seen = r.leftLitAndSeen();
    size_t wanted = 0;
    for (uint8_t v : seen) {
        wanted += v;
    }
    double sum2 = 0;
    size_t far = 0;
    for (const auto& p : cloud) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            ++st.non_finite;
            continue;
        }
        const Vec3 P{p.x, p.y, p.z};
        const double len = std::sqrt(P[0] * P[0] + P[1] * P[1] + P[2] * P[2]);
        double t = 0;
        const bool hit = r.castRay({0, 0, 0}, {P[0] / len, P[1] / len, P[2] / len}, t);
        const double e = hit ? len - t : 1e9;
        if (std::fabs(e) > 1.0) {
            ++far;
        } else {
            sum2 += e * e;
        }
        double u = 0;
        double v = 0;
        bool supported = false;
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
    const size_t n = cloud.size() - st.non_finite;
    st.rms = std::sqrt(sum2 / static_cast<double>(std::max<size_t>(n - far, 1)));
    st.outliers = static_cast<double>(far) / static_cast<double>(std::max<size_t>(n, 1));
    st.coverage = static_cast<double>(n) / static_cast<double>(std::max<size_t>(wanted, 1));
    return st;
}

struct CloudCase {
    const char* name;
    std::function<StereoScene()> scene;
};

class Reconstruction : public ::testing::TestWithParam<CloudCase> {};

TEST_P(Reconstruction, TrueCalibrationGivesTheSceneSurface) {
    const CloudCase& c = GetParam();
    StereoScene s = c.scene();
    s.noise = 1.5;
    const StereoRenderer& r = rendered(std::string(c.name) + "_noisy", [s] { return s; });
    StereoStripeCalibrator cal;
    ASSERT_EQ(initializeTrue(cal, s), tamo_vision::lvOk);
    std::vector<Point3_<float>> cloud;
    ASSERT_EQ(cal.constructPointsUnderStereoCoord(shot(r, 0), shot(r, 1), cloud), tamo_vision::lvOk);
    const CloudStats st = judge(r, cloud);
    EXPECT_EQ(st.non_finite, 0U);
    EXPECT_LE(st.rms, 0.1);
    EXPECT_LT(st.outliers, 0.001);
    EXPECT_GE(st.coverage, 0.95);
    EXPECT_EQ(st.unsupported, 0U) << "points where no lit and doubly seen surface is";
}

INSTANTIATE_TEST_SUITE_P(Scenes, Reconstruction,
                         ::testing::Values(CloudCase{"plane", planeScene}, CloudCase{"tilt", tiltScene},
                                           CloudCase{"groove", grooveScene}, CloudCase{"sphere", sphereScene},
                                           CloudCase{"step", stepScene}, CloudCase{"patches", patchScene}),
                         [](const ::testing::TestParamInfo<CloudCase>& i) { return std::string(i.param.name); });

}  // namespace
