// A recorded shot of the default simulated stereo head, through the whole
// runtime (trigger switch, projector, both frame paths, reconstruction with
// the stored calibration, the file), against the scene it looks at.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camera_hub/camera_hub.h"
#include "global/calibration_file.h"
#include "structured_light_3D_weld_impl.h"
#include "sim/sim.h"
#include "sim/stereo_render.h"
#include "support/runtime_test_support.h"
#include "structured_light_test_support.h"
#include "vorla/stereo.h"

namespace fs = std::filesystem;
using runtime_test::workspace;

using structlight_test::readCloud;
using structlight_test::writeTrueStereoCalibration;

// Runs the default simulated stereo head through a full recorded shot and scores the one saved
// cloud against the scene the head renders.
TEST(StructLightAccuracy, RecordedCloudMatchesTheScene) {
    sim::setDeviceType("3D_StructLight");
    sim::setDescription(nlohmann::json::object());
    const auto head = sim::render::defaultStereoHeadScene();
    // Written before the runtime is built, which reads the stereo calibration as it is
    // constructed.
    writeTrueStereoCalibration(head);
    structlight_test::TestRuntime t;
    auto& rt = t.rt;
    ASSERT_TRUE(t.start());
    ASSERT_EQ(rt.recordPointCloud(), 0);
    const char* const saved = "\xe4\xbf\x9d\xe5\xad\x98\xe6\x88\x90\xe5\x8a\x9f";  // "保存成功"
    // If waitFor gives up before the save line appears, the log is polled once more.
    ASSERT_TRUE(t.log.waitFor(saved) || runtime_test::eventually([&] { return t.log.count(saved) > 0; }));
    rt.stop();

    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(workspace() + "/data")) {
        // rfind at position 0 tests for the prefix, so only names that start with point_cloud
        // count.
        if (e.path().filename().string().rfind("point_cloud", 0) == 0) {
            files.push_back(e.path());
        }
    }
    // One recorded shot must leave exactly one cloud file.
    ASSERT_EQ(files.size(), 1u);
    const auto cloud = readCloud(files[0]);
    const auto score = structlight_test::scoreAgainstScene(head, cloud);
    std::printf("points %zu rms %.4f mm outliers %.5f coverage %.3f\n", score.points, score.rms, score.outliers,
                score.coverage);
    // The shot passes only within 0.15 mm RMS, below 0.2 % outliers and with at least 90 %
    // coverage.
    EXPECT_LE(score.rms, 0.15);
    EXPECT_LT(score.outliers, 0.002);
    EXPECT_GE(score.coverage, 0.9);
}
