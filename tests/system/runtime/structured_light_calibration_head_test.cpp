// Calibration triggers of the structured-light runtime on simulated cameras,
// against what else happens on the head: a shot asked for while a trigger
// waits for its pair, and stop() while a trigger waits. Each case runs in a
// namespace of its own. The cameras are small and show no board: what
// matters is whether a pair comes, not what it shows.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"
#include "structured_light_3D_weld_impl.h"
#include "structured_light_test_support.h"
#include "support/runtime_test_support.h"

using nlohmann::json;
using runtime_test::eventually;
using structlight_test::Peer;
using structlight_test::TestRuntime;

namespace {

json smallCamera(const std::string& serial, const json& faults) {
    json c = structlight_test::camera(serial);
    c["width"] = 64;
    c["height"] = 48;
    if (!faults.empty()) {
        c["faults"] = faults;
    }
    return c;
}

// Both cameras have started grabbing again since the events were cleared:
// the trigger that restarted them now waits for its pair.
bool bothRestarted() {
    return eventually([] {
        bool left = false;
        bool right = false;
        for (const auto& line : sim::events()) {
            left = left || line.find("camera SN-L stream on") != std::string::npos;
            right = right || line.find("camera SN-R stream on") != std::string::npos;
        }
        return left && right;
    });
}

// Both cameras at this many frames a second in free run.
void setRate(VisionStructLightImpl& rt, float rate) {
    ASSERT_EQ(rt.setFrameRate("left", rate), 0);
    ASSERT_EQ(rt.setFrameRate("right", rate), 0);
}

}  // namespace

// A shot asked for while a trigger waits for its pair waits its turn: the
// trigger gets a pair, then the shot starts. The right camera misses every
// trigger, so a shot that went first would hold both cameras in trigger
// mode past the trigger's wait and no pair would come. At two frames a
// second the first frame after the restart comes half a second later.
TEST(StructLightCalibrationTurn, AShotWaitsForATriggerWaitingForItsPair) {
    sim::setDescription({{"cameras", json::array({smallCamera("SN-L", json::object()),
                                                  smallCamera("SN-R", {{"drop_trigger_every", 1}})})}});
    TestRuntime t;
    ASSERT_TRUE(t.start());
    setRate(t.rt, 2.0f);
    sim::clearEvents();
    int code = 1;
    std::thread trigger([&] { code = t.rt.triggerBinocularCalibrateSeq(1); });
    ASSERT_TRUE(bothRestarted());
    int shot = 1;
    std::thread shooter([&] { shot = t.rt.triggerPhoto(); });
    trigger.join();
    shooter.join();
    EXPECT_EQ(shot, 0);
    // A pair came: the calibrator found no board in it.
    EXPECT_EQ(code, tamo_vision::lvNoneDetected);
    const std::regex taken(R"(Calibration view 1: left frame \d+, right frame \d+)");
    int pairs = 0;
    for (const auto& line : t.log.lines()) {
        pairs += std::regex_search(line, taken) ? 1 : 0;
    }
    EXPECT_EQ(pairs, 1);
    EXPECT_EQ(t.log.count("no image pair captured"), 0);
    EXPECT_EQ(Peer::cameraMode(t.rt), Trigger);  // the shot came after
    t.rt.stop();
}

// stop() wakes a trigger that waits for its pair (at a tenth of a frame a
// second it would wait 100 s): it answers -1 with an Error, and so does every
// view trigger after stop().
TEST(StructLightCalibrationTurn, StopWakesAWaitingTriggerAndRefusesLaterOnes) {
    sim::setDescription({{"cameras", json::array({smallCamera("SN-L", json::object()),
                                                  smallCamera("SN-R", json::object())})}});
    TestRuntime t;
    ASSERT_TRUE(t.start());
    setRate(t.rt, 0.1f);
    sim::clearEvents();
    int code = 0;
    std::thread trigger([&] { code = t.rt.triggerHandeyeCalibrateSeq(5, {1, 2, 3, 0, 0, 0}); });
    ASSERT_TRUE(bothRestarted());
    t.rt.stop();
    trigger.join();
    EXPECT_EQ(code, -1);
    EXPECT_EQ(t.log.count("Hand-eye view 5 not taken: the runtime is stopping"), 1);
    EXPECT_EQ(t.rt.triggerBinocularCalibrateSeq(2), -1);
    EXPECT_EQ(t.log.count("Stereo calibration view 2 not taken: the runtime is stopping"), 1);
    EXPECT_EQ(t.rt.triggerHandeyeCalibrateSeq(6, {1, 2, 3, 0, 0, 0}), -1);
    EXPECT_EQ(t.log.count("Hand-eye view 6 not taken: the runtime is stopping"), 1);
    EXPECT_EQ(t.log.count("no image pair captured"), 0);
}
