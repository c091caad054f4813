// The simulated stereo head as the runtime meets it: its scene in JSON,
// the truth files a test outside the process reads, scripted scene changes,
// the right sensor's mounting, the pattern cache and a held pattern.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "dlpc347x/dlpc347x_protocol.h"
#include "gxiapi/gx_feature_ids.h"
#include "sim/camera.h"
#include "sim/projector.h"
#include "sim/sim.h"
#include "sim/stereo_render.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using nlohmann::json;
using sim::render::CameraModel;
using sim::render::Pose;
using sim::render::StereoRenderer;
using sim::render::StereoScene;
using sim::render::Vec3;

namespace {

// A small head (320 x 256) over a floor 380 mm away with a raised step.
const json kScene = {
    {"left", {{"width", 320}, {"height", 256}, {"fx", 450.0}, {"fy", 451.0}, {"cx", 161.0}, {"cy", 127.0},
              {"distortion", {-0.03, 0.02, 0.0, 0.0, 0.0}}}},
    {"right", {{"width", 320}, {"height", 256}, {"fx", 455.0}, {"fy", 453.0}, {"cx", 158.0}, {"cy", 130.0},
               {"distortion", {-0.02, 0.01, 0.0, 0.0, 0.0}}, {"pose", {80.0, 0.5, 1.0, 0.3, -6.0, 0.2}}}},
    {"projector", {{"pose", {40.0, -2.0, 0.0, 0.0, -3.0, 0.0}}, {"fx", 1400.0}, {"fy", 1400.0}}},
    {"planes", {{{"point", {0, 0, 380}}, {"normal", {0, 0, -1}}}}},
    {"spheres", json::array()},
    {"boxes", {{{"min", {-60, -40, 330}}, {"max", {-20, 40, 380}}}}},
    {"ambient", 60.0},
    {"noise", 1.5}};

// Multiplies a row-major 3 x 3 matrix by a vector: R v.
Vec3 mulV(const sim::render::Mat3& m, const Vec3& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}
// Multiplies by the transpose: R^T v. Applied to p - t, it moves a point p into the frame of a
// pose (R, t).
Vec3 mulTV(const sim::render::Mat3& m, const Vec3& v) {
    return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
            m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}
Vec3 plus(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Parse failures are recorded as test failures together with the parser's error, but a default
// scene is still returned so the caller keeps running.
StereoScene parsed(const json& doc) {
    StereoScene s;
    std::string error;
    EXPECT_TRUE(sim::render::parseStereoScene(doc, s, error)) << error;
    return s;
}

// Parsing without exceptions: a missing or broken file yields a discarded value. Callers therefore
// check is_object instead of catching.
json readJson(const std::string& path) {
    std::ifstream in(path);
    return json::parse(in, nullptr, false);
}

// Writes scene.json as a test outside the process does (whole file at once).
void writeScene(const std::string& dir, const json& doc) {
    {
        // Written under a temporary name and renamed into place in one step, so the head never
        // reads a partial scene.json.
        std::ofstream out(dir + "/scene.json.tmp");
        out << doc.dump();
    }
    std::filesystem::rename(dir + "/scene.json.tmp", dir + "/scene.json");
}

// Does the segment a -> b pass through the box (slab test)?
bool crossesBox(const Vec3& a, const Vec3& b, const Vec3& lo, const Vec3& hi) {
    // [t0, t1] is the part of the segment, with t from 0 at a to 1 at b, that lies inside every
    // slab seen so far. Example: a = (0, 0, 0), b = (10, 0, 0) and a box spanning x from 2 to 4
    // give ta = 0.2 and tb = 0.4 on x. The y and z axes are parallel there, so they only need a's
    // coordinates inside the box.
    double t0 = 0;
    double t1 = 1;
    for (size_t k = 0; k < 3; ++k) {
        const double d = b[k] - a[k];
        // A segment parallel to this axis either stays inside the slab for its whole length or
        // misses the box entirely.
        if (std::fabs(d) < 1e-12) {
            if (a[k] < lo[k] || a[k] > hi[k]) {
                return false;
            }
            continue;
        }
        double ta = (lo[k] - a[k]) / d;
        double tb = (hi[k] - a[k]) / d;
        // When the segment runs in the negative direction, the far face is met first, so the two
        // are swapped.
        if (ta > tb) {
            std::swap(ta, tb);
        }
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    }
    // The overlap must be longer than 1e-6 of the segment, so a point lying on a face, or a ray
    // grazing one, does not count as crossing.
    return t0 < t1 - 1e-6;
}

void expectSameScene(const StereoScene& a, const StereoScene& b, const std::string& name) {
    SCOPED_TRACE(name);
    // The ASSERT_EQ inside this lambda only returns from the lambda, so a size mismatch is
    // reported and the comparisons that follow still run.
    auto near = [](const auto& x, const auto& y) {
        ASSERT_EQ(x.size(), y.size());
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_NEAR(x[i], y[i], 1e-9) << i;
        }
    };
    for (const auto* pair : {&a.left, &a.right}) {
        // Picks the matching camera of b by checking which member of a the pointer refers to.
        const CameraModel& other = pair == &a.left ? b.left : b.right;
        EXPECT_EQ(pair->width, other.width);
        EXPECT_EQ(pair->height, other.height);
        near(std::vector<double>{pair->fx, pair->fy, pair->cx, pair->cy},
             std::vector<double>{other.fx, other.fy, other.cx, other.cy});
        near(pair->distortion, other.distortion);
    }
    for (const auto& [p, q] : {std::pair<const Pose*, const Pose*>{&a.right_pose, &b.right_pose},
                               {&a.projector_pose, &b.projector_pose},
                               {&a.board_pose, &b.board_pose},
                               {&a.tcp, &b.tcp},
                               {&a.handeye, &b.handeye}}) {
        near(p->R, q->R);
        near(p->t, q->t);
    }
    ASSERT_EQ(a.planes.size(), b.planes.size());
    for (size_t i = 0; i < a.planes.size(); ++i) {
        near(a.planes[i].point, b.planes[i].point);
        near(a.planes[i].normal, b.planes[i].normal);
        near(a.planes[i].clip_dir, b.planes[i].clip_dir);
        near(a.planes[i].clip2_dir, b.planes[i].clip2_dir);
        near(a.planes[i].clip_point, b.planes[i].clip_point);
        near(a.planes[i].clip2_point, b.planes[i].clip2_point);
    }
    ASSERT_EQ(a.spheres.size(), b.spheres.size());
    ASSERT_EQ(a.boxes.size(), b.boxes.size());
    ASSERT_EQ(a.patches.size(), b.patches.size());
    for (size_t i = 0; i < a.patches.size(); ++i) {
        EXPECT_EQ(a.patches[i].albedo, b.patches[i].albedo);
    }
    EXPECT_EQ(a.has_board, b.has_board);
    EXPECT_EQ(a.has_robot, b.has_robot);
    EXPECT_EQ(a.board_rows, b.board_rows);
    EXPECT_EQ(a.board_cols, b.board_cols);
    // Scalar fields are packed into vectors so one tolerance check covers them all.
    near(std::vector<double>{a.board_spacing, a.albedo, a.ambient, a.power, a.noise, a.projector_fx, a.projector_cy},
         std::vector<double>{b.board_spacing, b.albedo, b.ambient, b.power, b.noise, b.projector_fx, b.projector_cy});
    near(a.falloff.from, b.falloff.from);
    near(a.falloff.to, b.falloff.to);
    EXPECT_EQ(a.falloff.ratio, b.falloff.ratio);
}

}  // namespace

// Each document is parsed, written back with toJson and parsed again, and every field of the two
// scenes must agree to within 1e-9.
TEST(StereoSceneJson, EveryKeySurvivesARoundTrip) {
    const json robot = {{"tcp", {500, 20, 300, 180, 0, 30}}, {"handeye", {10, -5, 60, 1, 2, 90}}};
    const struct {
        const char* name;
        json doc;
    } cases[] = {
        {"the small head", kScene},
        {"joints, sphere and patches",
         {{"joints", {{{"type", "vgroove"}, {"pose", {0, 0, 400, 180, 0, 10}}, {"angle", 70}, {"depth", 6}},
                      {{"type", "fillet"}, {"pose", {30, 0, 390, 170, 0, 0}}}}},
          {"spheres", {{{"centre", {-40, -30, 350}}, {"radius", 25}}}},
          {"patches", {{{"x0", -80}, {"x1", -20}, {"y0", 0}, {"y1", 40}, {"albedo", 0.1}},
                       {{"x0", 20}, {"x1", 60}, {"y0", -60}, {"y1", -20}, {"albedo", 1.0}}}},
          {"albedo", 0.6}}},
        {"board in the robot base",
         {{"robot", robot},
          {"board", {{"pose", {480, -10, 0, 0, 0, 5}}, {"rows", 8}, {"cols", 11}, {"spacing", 5}, {"frame", "base"}}},
          {"power", 150}}},
        {"board in the left frame", {{"board", {{"pose", {-30, -20, 330, 10, -5, 170}}, {"spacing", 7.5}}}}},
        {"room light falling off", {{"falloff", {{"from", {-60, 0, 350}}, {"to", {60, 10, 350}}, {"ratio", 6}}}}},
    };
    for (const auto& c : cases) {
        const StereoScene first = parsed(c.doc);
        const StereoScene second = parsed(sim::render::toJson(first));
        expectSameScene(first, second, c.name);
    }
    // The base frame is the robot's: the sensor sits at tcp * handeye.
    const StereoScene s = parsed(cases[2].doc);
    // A point in the base frame goes into the tool frame with tcp^T (p - tcp.t), then into the
    // left camera frame with handeye^T (q - handeye.t).
    const Pose tcp = sim::render::poseFromList(robot["tcp"].get<std::vector<double>>());
    const Pose eye = sim::render::poseFromList(robot["handeye"].get<std::vector<double>>());
    const Vec3 board_in_base{480, -10, 0};
    const Vec3 expected = mulTV(tcp.R, minus(board_in_base, tcp.t));  // in the tool
    const Vec3 in_left = mulTV(eye.R, minus(expected, eye.t));
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(s.board_pose.t[k], in_left[k], 1e-9);
    }
}

// Each bad document must be refused, with an error that contains the expected phrase as a
// substring.
TEST(StereoSceneJson, BadKeysAndValuesSayWhatIsWrong) {
    const struct {
        json doc;
        const char* says;
    } cases[] = {
        {{{"plane", json::array()}}, "unknown key \"plane\""},
        {{{"left", {{"fx", 450}, {"focal", 3}}}}, "\"focal\" in \"left\""},
        {{{"left", {{"width", 4}}}}, "\"left\": size"},
        {{{"right", {{"pose", {1, 2, 3}}}}}, "\"right.pose\" needs 6"},
        {{{"board", {{"rows", 8}}}}, "\"board\" needs a pose"},
        {{{"board", {{"pose", {0, 0, 300, 0, 0, 0}}, {"frame", "base"}}}}, "needs a \"robot\""},
        {{{"board", {{"pose", {0, 0, 300, 0, 0, 0}}, {"rows", 2.5}}}}, "\"board.rows\" must be a whole number"},
        {{{"robot", {{"tcp", {0, 0, 0, 0, 0, 0}}}}}, "needs \"tcp\" and \"handeye\""},
        {{{"joints", {{{"type", "tee"}}}}}, "unknown joint type \"tee\""},
        {{{"planes", {{{"point", {0, 0, 1}}}}}}, "a plane needs a normal"},
        {{{"spheres", {{{"centre", {0, 0, 300}}, {"radius", -1}}}}}, "radius > 0"},
        {{{"boxes", {{{"min", {0, 0, 0}}, {"max", {1, -1, 1}}}}}}, "min < max"},
        {{{"patches", {{{"x0", 0}, {"x1", 1}, {"y0", 0}, {"y1", 1}, {"albedo", 2}}}}}, "albedo in 0..1"},
        {{{"noise", "high"}}, "\"scene.noise\" must be a finite number"},
        {{{"falloff", {{"from", {0, 0, 0}}, {"ratio", 3}}}}, "\"falloff\" needs from, to and ratio"},
        {{{"falloff", {{"from", {0, 0, 0}}, {"to", {1, 0}}, {"ratio", 3}}}}, "\"to\" needs 3 numbers"},
        {{{"falloff", {{"from", {0, 0, 9}}, {"to", {0, 0, 9}}, {"ratio", 3}}}}, "two points apart"},
        {{{"falloff", {{"from", {0, 0, 0}}, {"to", {1, 0, 0}}, {"ratio", 0.5}}}}, "a ratio of 1..1000"},
        {{{"spheres", {{"centre", {0, 0, 300}}}}}, "must be a list"},
        {json::array(), "\"scene\" must be an object"},
    };
    for (const auto& c : cases) {
        StereoScene s;
        std::string error;
        EXPECT_FALSE(sim::render::parseStereoScene(c.doc, s, error)) << c.doc.dump();
        EXPECT_NE(error.find(c.says), std::string::npos) << c.doc.dump() << " said: " << error;
    }
}

namespace {

// One pixel's record from the truth file: its 3D point and whether the pixel is both lit and seen.
struct PixelTruth {
    Vec3 point;
    bool lit_and_seen;
};

// truth.json's per-pixel file, read as its layout says.
std::vector<PixelTruth> readPixels(const std::string& dir, const json& truth, uint64_t& generation) {
    // The file name comes from truth.json's left_pixels entry and is taken relative to the sim
    // directory.
    const std::string file = dir + "/" + truth["left_pixels"]["file"].get<std::string>();
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t w = truth["left_pixels"]["width"].get<size_t>();
    const size_t h = truth["left_pixels"]["height"].get<size_t>();
    // The layout is a 16-byte header followed by 13 bytes per pixel: three floats and a flag byte.
    // For 320 x 256 that is 16 + 81920 * 13 = 1064976 bytes.
    EXPECT_EQ(bytes.size(), 16 + w * h * 13);
    if (bytes.size() != 16 + w * h * 13) {
        return {};
    }
    // The header holds a 4-byte tag followed by three uint32 values: width, height and generation.
    EXPECT_EQ(std::string(bytes.data(), 4), "STRT");
    uint32_t head[3];
    // memcpy reads the values without assuming the bytes are aligned for uint32 or float.
    std::memcpy(head, bytes.data() + 4, sizeof(head));
    EXPECT_EQ(head[0], w);
    EXPECT_EQ(head[1], h);
    generation = head[2];
    std::vector<PixelTruth> out(w * h);
    for (size_t i = 0; i < out.size(); ++i) {
        float xyz[3];
        std::memcpy(xyz, bytes.data() + 16 + i * 13, sizeof(xyz));
        // The flag is byte 12 of each record, right after the three floats. Any non-zero value
        // means lit and seen.
        out[i] = {{xyz[0], xyz[1], xyz[2]}, bytes[16 + i * 13 + 12] != 0};
    }
    return out;
}

Vec3 vec(const json& j) { return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>()}; }

// Gives each test a fresh temporary directory as BRONTAL_SIM. The TempDir member already exists by
// the time SetUp runs, and the variable is cleared in TearDown.
class SimDirectory : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("BRONTAL_SIM", dir_.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("BRONTAL_SIM"); }
    const std::string& dir() const { return dir_.path(); }

private:
    testing_support::TempDir dir_{"stereo_head"};
};

using StereoTruthFiles = SimDirectory;

}  // namespace

// What truth.json says agrees with the scene's geometry and with what the
// renderer draws in both cameras.
TEST_F(StereoTruthFiles, AgreeWithTheSceneAndBothViews) {
    json doc = kScene;
    // The robot pose and a board placed out of both views add the hand-eye and board corner
    // entries to truth.json without changing any pixel checked below.
    doc["robot"] = {{"tcp", {400, 0, 500, 180, 0, 0}}, {"handeye", {5, -3, 70, 0, 0, 90}}};
    // Out of both views: only its corners are looked at.
    doc["board"] = {{"pose", {-60, -40, 20, 0, 0, 0}}, {"rows", 4}, {"cols", 5}, {"spacing", 6},
                    {"frame", "left"}};
    // truth.json is read right after the first current(), and is expected there at generation 1.
    sim::render::StereoHead head(doc);
    const auto renderer = head.current();
    const json truth = readJson(dir() + "/truth.json");
    ASSERT_TRUE(truth.is_object());
    EXPECT_EQ(truth["generation"], 1);
    // Intrinsics come as a row-major K: fx, 0, cx, 0, fy, cy, 0, 0, 1.
    EXPECT_EQ(truth["left"]["intrinsics"], json({450.0, 0.0, 161.0, 0.0, 451.0, 127.0, 0.0, 0.0, 1.0}));
    EXPECT_EQ(truth["right"]["intrinsics"], json({455.0, 0.0, 158.0, 0.0, 453.0, 130.0, 0.0, 0.0, 1.0}));
    EXPECT_EQ(truth["right"]["distortion"], json({-0.02, 0.01, 0.0, 0.0, 0.0}));
    // X_r = R X_l + T: the right camera's centre (its pose) maps to its origin.
    sim::render::Mat3 R{};
    for (size_t k = 0; k < 9; ++k) {
        // The rotation is read row-major, the order mulV assumes.
        R[k] = truth["rotation"][k].get<double>();
    }
    const Vec3 T = vec(truth["translation"]);
    const Pose right = sim::render::poseFromList({80.0, 0.5, 1.0, 0.3, -6.0, 0.2});
    // The right camera's centre in the left frame is its pose translation. Mapping that centre
    // with R c + T must give the right camera's own origin.
    const Vec3 origin = plus(mulV(R, right.t), T);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(origin[k], 0.0, 1e-9);
    }
    // Board corners in rows of columns from the pose's first corner.
    ASSERT_EQ(truth["board_corners"].size(), 20U);
    EXPECT_NEAR(truth["board_corners"][0][0].get<double>(), -60.0, 1e-9);
    EXPECT_NEAR(truth["board_corners"][4][0].get<double>(), -60.0 + 4 * 6, 1e-9);
    EXPECT_NEAR(truth["board_corners"][5][1].get<double>(), -40.0 + 6, 1e-9);
    EXPECT_NEAR(truth["board_corners"][19][2].get<double>(), 20.0, 1e-9);
    // Hand-eye: the left camera in the tool, column-major.
    ASSERT_EQ(truth["handeye"].size(), 16U);
    // Column-major 4 x 4: elements 12, 13 and 14 hold the translation, and element 1 is row 1 of
    // column 0.
    EXPECT_NEAR(truth["handeye"][12].get<double>(), 5.0, 1e-9);
    EXPECT_NEAR(truth["handeye"][13].get<double>(), -3.0, 1e-9);
    EXPECT_NEAR(truth["handeye"][14].get<double>(), 70.0, 1e-9);
    EXPECT_NEAR(truth["handeye"][1].get<double>(), 1.0, 1e-9) << "x of the camera along y of the tool";

    uint64_t generation = 0;
    const auto pixels = readPixels(dir(), truth, generation);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(generation, 1U);
    const StereoScene& s = renderer->scene();
    const Pose proj = sim::render::poseFromList({40.0, -2.0, 0.0, 0.0, -3.0, 0.0});
    const Vec3 box_lo{-60, -40, 330};
    const Vec3 box_hi{-20, 40, 380};
    size_t floor_pixels = 0;
    size_t shadowed = 0;
    size_t lit_seen = 0;
    size_t right_checked = 0;
    size_t right_differ = 0;
    // Every third pixel in each direction is checked: 86 rows by 107 columns, or 9202 samples.
    for (int v = 0; v < 256; v += 3) {
        for (int u = 0; u < 320; u += 3) {
            const size_t i = static_cast<size_t>(v) * 320 + static_cast<size_t>(u);
            const Vec3 p = pixels[i].point;
            ASSERT_TRUE(std::isfinite(p[2])) << u << "," << v;
            double pu = 0;
            double pv = 0;
            // Each stored point must project back onto its own pixel to within 0.002 pixels.
            ASSERT_TRUE(s.left.project(p, pu, pv));
            EXPECT_NEAR(pu, u, 2e-3);
            EXPECT_NEAR(pv, v, 2e-3);
            // Only floor points at z = 380 outside the step's footprint are compared with the
            // geometry below.
            if (std::fabs(p[2] - 380.0) > 1e-3 || (p[0] >= -60 && p[0] <= -20 && p[1] >= -40 && p[1] <= 40)) {
                continue;  // the step's top or sides, the board
            }
            ++floor_pixels;
            // Geometry alone: the projector's ray and the right camera's ray
            // to the floor point, against the step.
            const bool shadow = crossesBox(p, proj.t, box_lo, box_hi);
            const Vec3 q = mulTV(proj.R, minus(p, proj.t));
            // The projector is modelled as a pinhole with focal length 1400 and centre (512, 384)
            // over a 1024 x 768 image. A point at q = (10, 0, 380) lands on column 1400 * 10 / 380
            // + 512 ≈ 548.8.
            const double column = 1400.0 * q[0] / q[2] + 512.0;
            const double row = 1400.0 * q[1] / q[2] + 384.0;
            const bool lit = !shadow && column >= 0 && column < 1024 && row >= 0 && row < 768;
            const Vec3 pr = plus(mulV(R, p), T);
            double ur = 0;
            double vr = 0;
            // The one-pixel margin keeps the rounded neighbour used below inside the right image.
            const bool in_right = s.right.project(pr, ur, vr) && ur >= 1 && vr >= 1 && ur <= 318 && vr <= 254;
            const bool seen = in_right && !crossesBox(p, right.t, box_lo, box_hi);
            shadowed += shadow ? 1 : 0;
            // Anything that the projector does not light, or that the right camera cannot see,
            // must be flagged false.
            if (!lit || !seen) {
                EXPECT_FALSE(pixels[i].lit_and_seen) << u << "," << v;
                continue;
            }
            EXPECT_TRUE(pixels[i].lit_and_seen) << u << "," << v;
            ++lit_seen;
            // Both cameras see the same projector column there.
            EXPECT_NEAR(renderer->projectorColumns(0)[i], column, 0.01);
            // The right camera's nearest pixel centre: the same column within
            // half a pixel's change, but for pixels next to the light's or
            // the step's edges, where it may see the other side.
            const size_t j = static_cast<size_t>(std::lround(vr)) * 320 + static_cast<size_t>(std::lround(ur));
            ++right_checked;
            // A right-camera pixel counts as differing when it is more than 2.5 columns off. Fewer
            // than one in fifty checked pixels may differ.
            right_differ += std::fabs(renderer->projectorColumns(1)[j] - column) <= 2.5 ? 0 : 1;
        }
    }
    // Lower bounds on the counts, so a scene that lost the floor or the step cannot pass with
    // nothing checked.
    EXPECT_GT(floor_pixels, 3000U);
    EXPECT_GT(shadowed, 20U) << "the step shades part of the floor";
    EXPECT_GT(lit_seen, 2000U);
    EXPECT_LT(right_differ, right_checked / 50);
}

namespace {

// Cameras of the head as the runtime opens them, on the small scene.
class HeadCameras : public SimDirectory {
protected:
    // These setters change state that outlives the fixture. TearDown restores the line-laser
    // defaults and an empty description for the tests that follow.
    void SetUp() override {
        SimDirectory::SetUp();
        sim::setDeviceType("3D_StructLight");
        sim::setDescription({{"scene", kScene}});
        sim::setProjectedPattern(-1);
    }
    void TearDown() override {
        sim::setProjectedPattern(-1);
        sim::setDescription(json::object());
        sim::setDeviceType("LineLaser");
        SimDirectory::TearDown();
    }

    // Index 0 is the left camera, and any other index the right. Width and height equal their
    // maxima, so each frame covers the whole sensor.
    static sim::CameraSpec spec(int index) {
        sim::CameraSpec s;
        s.index = index;
        s.serial = index == 0 ? "SL-L" : "SL-R";
        s.width = s.width_max = 320;
        s.height = s.height_max = 256;
        return s;
    }

    // The test reads got while the camera is still streaming, so every access goes through mtx.
    struct Frames {
        std::mutex mtx;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> got;
    };

    using Got = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;

    // Opens and streams in free run at the reference exposure.
    static void start(sim::SimCamera& camera, bool mirrored, Frames& frames) {
        // Opening with ReverseX and ReverseY both set to mirrored, at the reference exposure.
        // Free-run frames at this exposure are compared byte for byte with what the bare renderer
        // draws.
        ASSERT_EQ(camera.open(), 0);
        ASSERT_EQ(camera.setBool(GX_BOOL_REVERSE_X, mirrored), 0);
        ASSERT_EQ(camera.setBool(GX_BOOL_REVERSE_Y, mirrored), 0);
        ASSERT_EQ(camera.setFloat(GX_FLOAT_EXPOSURE_TIME, sim::render::StereoFrameSource::kReferenceExposureUs), 0);
        // Keeps each frame's id along with a copy of its bytes.
        camera.setSink([&frames](const sim::RawFrame& f) {
            std::lock_guard<std::mutex> lock(frames.mtx);
            frames.got.emplace_back(f.frame_id, std::vector<uint8_t>(f.data, f.data + f.size));
        });
        ASSERT_EQ(camera.streamOn(), 0);
    }

    // Polls done under the lock and returns whatever waitFor returns.
    static bool until(Frames& frames, const std::function<bool(const Got&)>& done) {
        return testing_support::waitFor([&] {
            std::lock_guard<std::mutex> lock(frames.mtx);
            return done(frames.got);
        });
    }

    // Streams until `done` holds for the frames so far.
    static void stream(sim::SimCamera& camera, bool mirrored, Frames& frames,
                       const std::function<bool(const Got&)>& done) {
        // The stream is switched off after the wait, even when done never held.
        start(camera, mirrored, frames);
        EXPECT_TRUE(until(frames, done));
        ASSERT_EQ(camera.streamOff(), 0);
    }
};

// The frame a camera's source drew for frame id `id` (numbered from 1).
std::vector<uint8_t> expected(int camera, int pattern, uint64_t id) {
    // The scene is parsed on every call, but the static renderer is built once from the first
    // call's scene, which is always kScene. Frame ids start at 1 and frame numbers at 0, so id 5
    // is rendered as frame 4.
    std::string error;
    StereoScene s;
    sim::render::parseStereoScene(kScene, s, error);
    static const StereoRenderer renderer(s);
    std::vector<uint8_t> px;
    renderer.render(camera, pattern, px, id - 1);
    return px;
}

}  // namespace

// The right sensor is rolled: raw frames are upside down, and ReverseX with
// ReverseY give the upright view the truth describes. A bright marker placed
// where the upright right view's pixel (40, 30) meets the floor shows there.
TEST_F(HeadCameras, RightCameraIsUprightOnlyWhenMirrored) {
    // Back-projects through the pinhole alone, leaving distortion out.
    const StereoScene base = parsed(kScene);
    // Back-project the right camera's pixel (40, 30) onto the floor (z = 380).
    const Pose right = base.right_pose;
    // For pixel (40, 30): x = (40 - 158) / 455 ≈ -0.259 and y = (30 - 130) / 453 ≈ -0.221.
    const double x = (40 - base.right.cx) / base.right.fx;
    const double y = (30 - base.right.cy) / base.right.fy;
    Vec3 dir = mulV(right.R, {x, y, 1.0});
    // Scales the ray so it reaches the floor plane at z = 380.
    const double t = (380.0 - right.t[2]) / dir[2];
    const Vec3 spot = plus(right.t, {dir[0] * t, dir[1] * t, dir[2] * t});
    json doc = kScene;
    // A dark floor with albedo 0.1 and one bright 8 x 8 mm patch with albedo 1 centred on the
    // spot.
    doc["albedo"] = 0.1;
    doc["patches"] = {{{"x0", spot[0] - 4}, {"x1", spot[0] + 4}, {"y0", spot[1] - 4}, {"y1", spot[1] + 4},
                       {"albedo", 1.0}}};
    sim::setDescription({{"scene", doc}});
    for (const bool mirrored : {true, false}) {
        SCOPED_TRACE(mirrored ? "mirrored" : "raw");
        sim::SimCamera camera(spec(1));
        Frames frames;
        stream(camera, mirrored, frames, [](const auto& got) { return !got.empty(); });
        std::lock_guard<std::mutex> lock(frames.mtx);
        ASSERT_FALSE(frames.got.empty());
        const auto& img = frames.got.front().second;
        ASSERT_EQ(img.size(), 320U * 256U);
        // The far corner is the same pixel turned through 180 degrees: (319 - 40, 255 - 30) =
        // (279, 225).
        const int near_corner = img[30 * 320 + 40];
        const int far_corner = img[(255 - 30) * 320 + (319 - 40)];
        // Mirrored, the patch shows at (40, 30) and the turned pixel stays dark. Raw, the two
        // swap.
        if (mirrored) {
            EXPECT_GT(near_corner, 45);
            EXPECT_LT(far_corner, 15);
        } else {
            EXPECT_LT(near_corner, 15);
            EXPECT_GT(far_corner, 45);
        }
    }
}

// The pattern cache gives the frame the per-pixel path gives, whatever was
// asked before (other patterns, cameras, gains).
// Noise of 40 grey takes the frames' wide noise table.
TEST(StereoPatternFrames, EqualThePixelByPixelFrame) {
    // The test runs at the scene's noise of 1.5 and at 40.
    for (const double sigma : {1.5, 40.0}) {
        SCOPED_TRACE("noise " + std::to_string(sigma));
        StereoScene scene = parsed(kScene);
        scene.noise = sigma;
        const StereoRenderer renderer(scene);
        const struct {
            int camera;
            int pattern;
            uint64_t frame;
            double gain;
        } cases[] = {{0, 0, 1, 1.0}, {0, 5, 2, 1.0}, {1, 5, 2, 1.0}, {1, 11, 9, 1.0}, {0, -1, 4, 1.0},
                     {0, 5, 3, 0.5}, {0, 5, 3, 1.0}, {1, 3, 7, 2.0}, {0, 11, 8, 3.0}};
        std::vector<uint8_t> fast;
        std::vector<uint8_t> slow;
        for (const auto& c : cases) {
            // render, which uses the cache, and renderReference, which works pixel by pixel, must
            // agree on every byte.
            renderer.render(c.camera, c.pattern, fast, c.frame, c.gain);
            renderer.renderReference(c.camera, c.pattern, slow, c.frame, c.gain);
            ASSERT_EQ(fast.size(), slow.size());
            size_t differ = 0;
            for (size_t i = 0; i < fast.size(); ++i) {
                differ += fast[i] != slow[i] ? 1 : 0;
            }
            EXPECT_EQ(differ, 0U) << "camera " << c.camera << " pattern " << c.pattern << " gain " << c.gain;
        }
        // Noise differs between frame numbers; the noise-free light does not.
        std::vector<uint8_t> other;
        renderer.render(0, 5, other, 2);
        renderer.render(0, 5, fast, 3);
        EXPECT_NE(other, fast);
    }
}

// A frame is its noise-free grey plus noise of the scene's sigma, unbiased;
// where the light alone is far past white the sensor clips: white in every
// frame, whatever the noise.
TEST(StereoPatternFrames, NoiseHasTheScenesSigmaAndWhiteStaysWhite) {
    // The same scene is rendered with no noise and with noise of 1.5. The difference between the
    // two frames is the noise.
    StereoScene scene = parsed(kScene);
    scene.noise = 0.0;
    const StereoRenderer clean(scene);
    scene.noise = 1.5;
    const StereoRenderer noisy(scene);
    std::vector<uint8_t> truth;
    std::vector<uint8_t> frame;
    double sum = 0;
    double squares = 0;
    size_t count = 0;
    for (const int pattern : {0, 2, 5, 11}) {
        clean.render(0, pattern, truth, 0);
        for (uint64_t k = 1; k <= 3; ++k) {
            noisy.render(0, pattern, frame, k);
            for (size_t i = 0; i < truth.size(); ++i) {
                // Only truth levels from 10 to 245 are counted, so clipping at 0 or 255 cannot
                // bias the mean or the spread.
                if (truth[i] >= 10 && truth[i] <= 245) {
                    const double d = static_cast<double>(frame[i]) - truth[i];
                    sum += d;
                    squares += d * d;
                    ++count;
                }
            }
        }
    }
    // At most 12 frames of 81920 pixels each can count: 983040 in all.
    ASSERT_GT(count, 100000U);
    const double mean = sum / static_cast<double>(count);
    EXPECT_NEAR(mean, 0.0, 0.02);
    // The spread is the square root of E[d^2] minus the squared mean.
    EXPECT_NEAR(std::sqrt(squares / static_cast<double>(count) - mean * mean), 1.5, 0.1);

    // White at a gain of 2.5 means a level past 300 at 3.
    clean.render(0, 11, truth, 0, 2.5);
    size_t white = 0;
    for (uint64_t k = 1; k <= 3; ++k) {
        noisy.render(0, 11, frame, k, 3.0);
        for (size_t i = 0; i < truth.size(); ++i) {
            if (truth[i] == 255) {
                ++white;
                ASSERT_EQ(frame[i], 255) << "pixel " << i << " frame " << k;
            }
        }
    }
    EXPECT_GT(white, 1000U);
}

// openDlp(true) starts the sequence and pauses it at once: the projector
// then holds its first pattern, and free-running cameras see it; stop makes
// it dark again.
TEST_F(HeadCameras, HeldPatternShowsInFreeRun) {
    sim::ProjectorController projector(json::object(), nullptr);
    // Every command must be accepted by the controller.
    auto send = [&](std::vector<uint8_t> bytes) { ASSERT_TRUE(projector.write(bytes.data(), bytes.size())); };
    auto showing = [](int pattern) {
        // The final value of run is the length of the last unbroken streak of frames that match
        // the pattern exactly, each rendered for its own frame id.
        return [pattern](const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& got) {
            // Three frames in a row of this pattern, each with its own noise.
            int run = 0;
            for (const auto& [id, img] : got) {
                run = img == expected(0, pattern, id) ? run + 1 : 0;
            }
            return run >= 3;
        };
    };
    // Selects the internal-pattern mode, then starts the sequence and pauses it, leaving the
    // controller in the Paused state.
    send({DLPC347X_OP_WRITE_OPERATING_MODE_SELECT, DLPC347X_OM_SENS_INTERNAL_PATTERN});
    send({DLPC347X_OP_WRITE_INTERNAL_PATTERN_CONTROL, DLPC347X_PC_START, 0});
    send({DLPC347X_OP_WRITE_INTERNAL_PATTERN_CONTROL, DLPC347X_PC_PAUSE, 0});
    ASSERT_EQ(projector.sequence(), sim::ProjectorController::Sequence::Paused);
    {
        sim::SimCamera camera(spec(0));
        Frames frames;
        stream(camera, false, frames, showing(0));
    }
    // Once stopped, frames must match pattern -1, the dark projector.
    send({DLPC347X_OP_WRITE_INTERNAL_PATTERN_CONTROL, DLPC347X_PC_STOP, 0});
    {
        sim::SimCamera camera(spec(0));
        Frames frames;
        stream(camera, false, frames, showing(-1));
    }
}

// The frame number of a camera's first frame of scene `generation`, from
// the event log.
bool firstFrameOf(int camera, uint64_t generation, uint64_t& frame_number) {
    // Looks for the first event line that contains "camera N frame " and ends with " scene G".
    // Example: "camera 1 frame 42 scene 2" gives 42.
    const std::string head = "camera " + std::to_string(camera) + " frame ";
    const std::string tail = " scene " + std::to_string(generation);
    for (const auto& line : sim::events()) {
        const size_t at = line.find(head);
        if (at != std::string::npos && line.size() > tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            // stoull reads the digits after the head and stops at the space before " scene".
            frame_number = std::stoull(line.substr(at + head.size()));
            return true;
        }
    }
    // No such line has been logged yet.
    return false;
}

// A test outside the process moves the board by rewriting scene.json while
// both cameras stream: truth.json follows, and each camera says which of
// its frames is the first of the new scene; that frame shows it.
TEST_F(HeadCameras, ScriptedBoardMoveReachesTruthAndBothCameras) {
    // Events are cleared so lines from earlier tests cannot answer firstFrameOf.
    sim::clearEvents();
    sim::SimCamera left(spec(0));
    sim::SimCamera right(spec(1));
    Frames frames[2];
    start(left, false, frames[0]);
    start(right, true, frames[1]);
    // Both cameras must be delivering frames before the scene changes, so the change lands
    // mid-stream.
    ASSERT_TRUE(until(frames[0], [](const Got& got) { return !got.empty(); }));
    ASSERT_TRUE(until(frames[1], [](const Got& got) { return !got.empty(); }));
    const json moved = {{"board", {{"pose", {-40, -30, 360, 0, 0, 10}}, {"rows", 5}, {"cols", 7}, {"spacing", 10}}}};
    writeScene(dir(), moved);
    uint64_t first[2] = {0, 0};
    for (int c = 0; c < 2; ++c) {
        ASSERT_TRUE(until(frames[c], [&](const Got& got) {
            // Waits until the log names the first frame of scene 2 and that frame has arrived.
            // Frame number n carries id n + 1, so got.back().first > n means id n + 1 or later has
            // come in.
            return firstFrameOf(c, 2, first[c]) && !got.empty() && got.back().first > first[c];
        })) << "camera " << c;
    }
    ASSERT_EQ(left.streamOff(), 0);
    ASSERT_EQ(right.streamOff(), 0);

    const json truth = readJson(dir() + "/truth.json");
    ASSERT_TRUE(truth.is_object());
    EXPECT_EQ(truth["generation"], 2);
    // Five rows of seven columns give 35 corners, the first at the pose's origin.
    ASSERT_EQ(truth["board_corners"].size(), 35U);
    EXPECT_NEAR(truth["board_corners"][0][0].get<double>(), -40.0, 1e-9);
    EXPECT_NEAR(truth["board_corners"][0][2].get<double>(), 360.0, 1e-9);
    json doc = kScene;
    // merge_patch overlays the moved board onto kScene to build the scene the cameras should now
    // show.
    doc.merge_patch(moved);
    const StereoRenderer board(parsed(doc));
    for (int c = 0; c < 2; ++c) {
        std::lock_guard<std::mutex> lock(frames[c].mtx);
        bool checked = false;
        for (const auto& [id, img] : frames[c].got) {
            // Frame numbers count from 0, ids from 1.
            if (id == first[c] + 1) {
                std::vector<uint8_t> px;
                board.render(c, -1, px, first[c]);
                EXPECT_EQ(img, px) << "camera " << c << ": the first frame of the new scene shows the board";
                checked = true;
            }
            // Id first is frame number first - 1, still scene 1. The new scene rendered at that
            // number must not match it.
            if (id == first[c]) {
                std::vector<uint8_t> px;
                board.render(c, -1, px, first[c] - 1);
                EXPECT_NE(img, px) << "camera " << c << ": the frame before it does not";
            }
        }
        // The first frame of the new scene must actually have been among the frames received.
        EXPECT_TRUE(checked) << "camera " << c;
    }
}

// A scene.json the head cannot use leaves the description's scene in place
// and says why; a good one after it is drawn.
TEST_F(StereoTruthFiles, RejectedSceneFileKeepsTheBaseSceneAndSaysWhy) {
    sim::clearEvents();
    json base = kScene;
    // The base board has 3 x 4 = 12 corners.
    base["board"] = {{"pose", {-30, -20, 300, 0, 0, 0}}, {"rows", 3}, {"cols", 4}, {"spacing", 5}};
    sim::render::StereoHead head(base);
    uint64_t generation = 0;
    head.current(&generation);
    EXPECT_EQ(generation, 1U);
    const struct {
        const char* text;
        // A null says skips the event-log check.
        const char* says;  // nullptr: drawn as written
        size_t corners;
    } steps[] = {
        {R"({"planez": []})", "unknown key \"planez\"", 12},
        {"{ not json", nullptr, 12},
        {R"({"board": {"pose": [-30, -20, 300, 0, 0, 0], "rows": 4, "cols": 5, "spacing": 5}})", nullptr, 20},
    };
    uint64_t expected_generation = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        {
            std::ofstream out(dir() + "/scene.json.tmp");
            out << step.text;
        }
        std::filesystem::rename(dir() + "/scene.json.tmp", dir() + "/scene.json");
        // A file rewritten within the clock's resolution keeps its stamp.
        std::filesystem::last_write_time(dir() + "/scene.json", std::filesystem::file_time_type::clock::now() +
                                                                   std::chrono::seconds(expected_generation));
        head.current(&generation);
        // The generation goes up on every rewrite, a rejected one included, and truth.json carries
        // the same number.
        EXPECT_EQ(generation, ++expected_generation);
        const json truth = readJson(dir() + "/truth.json");
        EXPECT_EQ(truth["generation"], generation);
        // The corner count shows which board was drawn: 12 while the base scene is kept, and 4 x 5
        // = 20 once the good file is taken.
        EXPECT_EQ(truth["board_corners"].size(), step.corners);
        if (step.says != nullptr) {
            bool said = false;
            for (const auto& line : sim::events()) {
                // The reason must appear in some event line.
                said = said || line.find(step.says) != std::string::npos;
            }
            EXPECT_TRUE(said);
        }
    }
}
