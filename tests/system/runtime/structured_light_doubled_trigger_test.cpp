// One camera or both (a doubled edge on the shared line) taking one trigger
// of a shot twice, or both taking one twice and losing the last, on a
// plane in view: the shot is either saved as a cloud on the plane or
// refused with a Warning that gives both cameras' counts, never saved from
// frames of different triggers. The frames are the simulated head's renders of the 12 patterns,
// handed to the runtime as the camera layer hands them (with each camera's
// exposure stamp, in its own clock), in the order of the row; the detection
// thread first looks at the shot when both cameras have delivered 12 frames,
// the earliest moment any count could call the shot whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "sim/stereo_render.h"
#include "structured_light_3D_weld_impl.h"
#include "structured_light_test_support.h"
#include "support/runtime_test_support.h"

namespace fs = std::filesystem;
using runtime_test::workspace;
using structlight_test::Peer;
using structlight_test::TestRuntime;

namespace {

constexpr int kPatterns = static_cast<int>(VisionStructLightImpl::ShotFrames);
// The projector's period and the camera's busy time after an exposure,
// as the head's cameras stamp them (ns).
constexpr uint64_t kPeriodNs = 50'000'000;
constexpr uint64_t kDoubledAfterNs = 20'000'000;
// Each camera's clock has an origin of its own.
constexpr uint64_t kClockOrigin[2] = {1'000'000'000'000, 7'000'000};

// The plane scene at half the head's resolution: a cloud of a quarter of
// a million points, enough to tell a plane from a wrong cloud.
sim::render::StereoScene planeScene() {
    sim::render::StereoScene s = sim::render::defaultStereoScene();
    for (auto* cam : {&s.left, &s.right}) {
        cam->width /= 2;
        cam->height /= 2;
        cam->fx /= 2;
        cam->fy /= 2;
        cam->cx /= 2;
        cam->cy /= 2;
    }
    return s;
}

struct PatternFrames {
    sim::render::StereoScene scene = planeScene();
    std::vector<std::vector<uint8_t>> frames[2];

    PatternFrames() {
        const sim::render::StereoRenderer renderer(scene);
        for (int cam = 0; cam < 2; ++cam) {
            for (int k = 0; k < kPatterns; ++k) {
                frames[cam].emplace_back();
                renderer.render(cam, k, frames[cam].back(), static_cast<uint64_t>(100 * cam + k));
            }
        }
    }
};

const PatternFrames& patternFrames() {
    static const PatternFrames frames;
    return frames;
}

// One frame as a camera delivers it.
struct Delivery {
    int camera;  // 0 left, 1 right
    int pattern;
    uint64_t stamp;
    bool doubled;
};

constexpr int kBoth = 2;

struct DoubledRow {
    const char* name;
    int doubling_camera;  // 0 left, 1 right, kBoth
    int doubled_pattern;  // 1 to 12
    int first_camera;     // whose frame of each trigger comes first
    int lost_pattern;     // lost by the doubling cameras; 0 none
};

void PrintTo(const DoubledRow& row, std::ostream* os) {
    *os << row.name;
}

// The shot's frames in the order they reach the runtime.
std::vector<Delivery> deliveries(const DoubledRow& row) {
    std::vector<Delivery> out;
    for (int k = 0; k < kPatterns; ++k) {
        for (int cam : {row.first_camera, 1 - row.first_camera}) {
            const bool faulty = cam == row.doubling_camera || row.doubling_camera == kBoth;
            if (faulty && k + 1 == row.lost_pattern) {
                continue;
            }
            const uint64_t at = kClockOrigin[cam] + static_cast<uint64_t>(k) * kPeriodNs;
            out.push_back({cam, k, at, false});
            if (faulty && k + 1 == row.doubled_pattern) {
                out.push_back({cam, k, at + kDoubledAfterNs, true});
            }
        }
    }
    return out;
}

void deliver(VisionStructLightImpl& rt, const Delivery& d) {
    const auto& scene = patternFrames().scene;
    const auto& cam = d.camera == 0 ? scene.left : scene.right;
    std::vector<uint8_t> pixels = patternFrames().frames[d.camera][static_cast<size_t>(d.pattern)];
    FrameInfo info = runtime_test::frameOf(cam.width, cam.height, pixels.data());
    info.timeStamp = d.stamp;
    if (d.camera == 0) {
        rt.callbackL(&info);
    } else {
        rt.callbackR(&info);
    }
}

std::vector<fs::path> cloudFiles() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(workspace() + "/data", ec)) {
        if (e.path().filename().string().rfind("point_cloud", 0) == 0) {
            files.push_back(e.path());
        }
    }
    return files;
}

const char* const kSaved = "\xe4\xbf\x9d\xe5\xad\x98\xe6\x88\x90\xe5\x8a\x9f";  // "保存成功"
const char* const kIncomplete = "Pattern shot incomplete";

class StructLightDoubledTrigger : public ::testing::TestWithParam<DoubledRow> {};

}  // namespace

TEST_P(StructLightDoubledTrigger, SavedOnThePlaneOrWarnedWithBothCounts) {
    const DoubledRow& row = GetParam();
    structlight_test::useCameras({});
    structlight_test::writeTrueStereoCalibration(patternFrames().scene);
    TestRuntime t;
    auto& rt = t.rt;
    ASSERT_EQ(rt.recordPointCloud(), 0);  // no camera: the shot is armed, the frames come from here

    const std::vector<Delivery> all = deliveries(row);
    size_t next = 0;
    size_t counts[2] = {0, 0};
    bool doubled_in = false;
    while (counts[0] < static_cast<size_t>(kPatterns) || counts[1] < static_cast<size_t>(kPatterns)) {
        ASSERT_LT(next, all.size());
        deliver(rt, all[next]);
        ++counts[all[next].camera];
        doubled_in = doubled_in || all[next].doubled;
        ++next;
    }
    Peer::startThread(rt);
    ASSERT_TRUE(runtime_test::eventually([&] { return t.log.count(kSaved) > 0 || t.log.count(kIncomplete) > 0; }));
    // The rest of the shot comes after the detection thread ended it.
    for (; next < all.size(); ++next) {
        deliver(rt, all[next]);
    }
    rt.stop();

    const std::string counted =
        std::to_string(counts[0]) + " left and " + std::to_string(counts[1]) + " right images of 12 each";
    if (doubled_in || row.lost_pattern != 0) {
        // Frames of different triggers in the shot: no cloud.
        EXPECT_EQ(t.log.count(kIncomplete), 1);
        EXPECT_EQ(t.log.count(counted), 1) << counted;
        EXPECT_EQ(t.log.count(kSaved), 0);
        EXPECT_TRUE(cloudFiles().empty());
        EXPECT_TRUE(Peer::recordPending(rt));
        return;
    }
    // The doubled frame came after the shot's 12 of each: a whole shot.
    EXPECT_EQ(t.log.count(kIncomplete), 0);
    const auto files = cloudFiles();
    ASSERT_EQ(files.size(), 1u);
    const auto score = structlight_test::scoreAgainstScene(patternFrames().scene, structlight_test::readCloud(files[0]));
    EXPECT_GT(score.points, 100000u);
    EXPECT_LT(score.outliers, 0.002);
    EXPECT_LE(score.rms, 0.15);
}

INSTANTIATE_TEST_SUITE_P(
    StructLight, StructLightDoubledTrigger,
    ::testing::Values(DoubledRow{"Left1LeftFirst", 0, 1, 0, 0}, DoubledRow{"Left1RightFirst", 0, 1, 1, 0},
                      DoubledRow{"Left6LeftFirst", 0, 6, 0, 0}, DoubledRow{"Left6RightFirst", 0, 6, 1, 0},
                      DoubledRow{"Left12LeftFirst", 0, 12, 0, 0}, DoubledRow{"Left12RightFirst", 0, 12, 1, 0},
                      DoubledRow{"Right1LeftFirst", 1, 1, 0, 0}, DoubledRow{"Right1RightFirst", 1, 1, 1, 0},
                      DoubledRow{"Right6LeftFirst", 1, 6, 0, 0}, DoubledRow{"Right6RightFirst", 1, 6, 1, 0},
                      DoubledRow{"Right12LeftFirst", 1, 12, 0, 0}, DoubledRow{"Right12RightFirst", 1, 12, 1, 0},
                      DoubledRow{"Both1LeftFirst", kBoth, 1, 0, 0}, DoubledRow{"Both1RightFirst", kBoth, 1, 1, 0},
                      DoubledRow{"Both6LeftFirst", kBoth, 6, 0, 0}, DoubledRow{"Both6RightFirst", kBoth, 6, 1, 0},
                      DoubledRow{"Both12LeftFirst", kBoth, 12, 0, 0}, DoubledRow{"Both12RightFirst", kBoth, 12, 1, 0},
                      DoubledRow{"Both6Lost12LeftFirst", kBoth, 6, 0, 12},
                      DoubledRow{"Both6Lost12RightFirst", kBoth, 6, 1, 12}),
    [](const ::testing::TestParamInfo<DoubledRow>& i) { return std::string(i.param.name); });
