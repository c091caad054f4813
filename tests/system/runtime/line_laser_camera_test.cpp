// The line-laser runtime with its camera running: start-up and stop with
// zero, one and two simulated cameras, the camera settings, detection against
// the scene's ground truth and request threads racing the detection loop.
// Each case runs in a process and network namespace of its own, because a
// started runtime serves its stream on port 8080 until the process ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <chrono>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "camera_hub/camera_hub.h"
#include "sim/render.h"
#include "sim/sim.h"
#include "support/net.h"
#include "support/runtime_test_support.h"

using runtime_test::LogCapture;
using runtime_test::eventually;
using runtime_test::workspace;
using Peer = VisionLineLaserImplPeer;
using nlohmann::json;

namespace {

const char* const kNotFound = "The camera device was not found\xef\xbc\x81";

using testing_support::portOpen;

json camera(const std::string& serial) {
    return {{"serial", serial}, {"vendor", "Daheng Imaging"}, {"model", "SIM LL"}, {"class", "GEV"}};
}

void useCameras(const std::vector<json>& cameras) {
    json d = json::object();
    d["cameras"] = json::array();
    for (const auto& c : cameras) {
        d["cameras"].push_back(c);
    }
    sim::setDescription(d);
}

// The default scene's intrinsics and laser plane as the work space's
// calibration, so that the detection thread measures in millimetres.
sim::render::GroundTruth writeTrueCalibration() {
    const auto truth = sim::render::groundTruth(sim::render::defaultScene());
    std::filesystem::create_directories(workspace() + "/config");
    std::ofstream(workspace() + "/config/camera_internal.json")
        << json{{"intrinsics", truth.intrinsics}, {"distortionCoeffs", truth.distortion}}.dump(4);
    std::ofstream(workspace() + "/config/light_plane.json") << json{{"lineStructurePlane", truth.plane}}.dump(4);
    return truth;
}

}  // namespace

TEST(LineLaserStart, NoCamera) {
    useCameras({});
    LogCapture log;
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.start();
    EXPECT_EQ(log.count(kNotFound), 1);
    EXPECT_EQ(log.count("Thread start: "), 0);
    EXPECT_FALSE(portOpen(8080));
    EXPECT_EQ(rt.setExposure(1000.0f), -1);
    rt.stop();
    EXPECT_EQ(log.count("Thread exit: "), 0);
}

// The camera whose identifier sorts first is used; the other stays closed.
TEST(LineLaserStart, TwoCamerasFirstIsUsed) {
    useCameras({camera("SN-B"), camera("SN-A")});
    LogCapture log;
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.start();
    auto& hub = CameraHub::Instance();
    const auto ids = hub.identifiers();
    ASSERT_EQ(ids.size(), 2u);
    const std::string first = *ids.begin();
    const std::string second = *std::next(ids.begin());
    EXPECT_NE(first.find("SN-A"), std::string::npos);
    EXPECT_TRUE(hub.isOpened(first));
    EXPECT_TRUE(hub.isGrabbing(first));
    EXPECT_FALSE(hub.isOpened(second));
    EXPECT_EQ(log.count("The camera SIM LL (SN-A) was successfully loaded."), 1);
    EXPECT_EQ(log.count("The camera SIM LL (SN-A) was successfully acquisition."), 1);
    EXPECT_TRUE(eventually([] { return portOpen(8080); }));  // the stream binds on its own thread
    ASSERT_TRUE(log.waitFor("Thread start: "));
    ASSERT_TRUE(eventually([&] { return rt.getSystemRate() > 0; }));  // frames flow with the laser off
    rt.stop();
    EXPECT_FALSE(hub.isOpened(first));
    EXPECT_EQ(log.count("Thread exit: "), 1);
    EXPECT_EQ(rt.getSystemRate(), 0);
}

// Start-up leaves the camera free-running at 30 fps with a fixed exposure;
// the settings reach the camera and read back what it holds.
TEST(LineLaserStart, CameraSettings) {
    useCameras({camera("SN-1")});
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.start();
    auto& hub = CameraHub::Instance();
    const std::string id = *hub.identifiers().begin();
    int64_t trigger = -1;
    EXPECT_EQ(hub.getEnumValue(id, "TriggerMode", trigger), 0);
    EXPECT_EQ(trigger, 0);
    float rate = 0.0f;
    EXPECT_EQ(hub.getFloatValue(id, "AcquisitionFrameRate", rate), 0);
    EXPECT_FLOAT_EQ(rate, 30.0f);
    EXPECT_FLOAT_EQ(rt.getExposure(), 1000.0f);

    EXPECT_EQ(rt.setExposure(2500.0f), 0);
    EXPECT_FLOAT_EQ(rt.getExposure(), 2500.0f);
    EXPECT_EQ(rt.setGain(3.0f), 0);
    EXPECT_FLOAT_EQ(rt.getGain(), 3.0f);
    EXPECT_EQ(rt.setFrameRate(20.0f), 0);
    EXPECT_EQ(hub.getFloatValue(id, "AcquisitionFrameRate", rate), 0);
    EXPECT_FLOAT_EQ(rate, 20.0f);
    float current = -1.0f;
    EXPECT_EQ(hub.getFloatValue(id, "CurrentAcquisitionFrameRate", current), 0);
    EXPECT_FLOAT_EQ(rt.getFrameRate(), current);
    EXPECT_GT(rt.getTemperature(), 0.0f);
    EXPECT_NE(rt.setExposure(-5.0f), 0);  // the camera refuses it; the status comes back unchanged
    rt.stop();
    EXPECT_EQ(rt.setExposure(1000.0f), -1);  // closed
}

// Request threads call getters and setters while the detection loop runs
// with every stage on and targets being published; under ThreadSanitizer
// (make test-tsan) this shows any unguarded state.
TEST(LineLaserConcurrency, RequestsAgainstTheRunningLoop) {
    // The vision library's worker pool is not instrumented: its handovers
    // would read as races. Run it serially; the runtime's own threads stay.
    cv::setNumThreads(0);
    sim::setDescription(json::object());
    writeTrueCalibration();
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.start();
    rt.openLaser(true);
    ASSERT_TRUE(eventually([&] { return rt.getDetectIsOk() == 1; }));
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            rt.setMLEnable(i % 2 == 0);
            rt.setFLEnable(i % 3 == 0);
            rt.setSmoothEnable(i % 5 != 0);
            rt.setStreamEnable(i % 7 != 0);
            rt.setExposure(900.0f + static_cast<float>(i));
            rt.openLaser(i % 11 != 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        done = true;
    });
    // One thread per getter: a thread that also took other locks could gain
    // an ordering with the detection thread by accident and hide a race.
    const std::vector<std::function<void()>> getters{
        [&] { rt.getCentralPointPixelcoordinate(); },
        [&] { rt.getCentralPointCloud(); },
        [&] { rt.getWeldTargetPixelcoordinate(); },
        [&] { rt.getWeldTarget(); },
        [&] { rt.getWeldFeature(); },
        [&] { rt.getWeldTargetFromRobotBase({0, 0, 0, 0, 0, 0}); },
        [&] { rt.toRobotBase({{1, 2, 3}}, {0, 0, 0, 0, 0, 0}); },
        [&] { rt.getDetectIsOk(); },
        [&] { rt.getSystemRate(); },
        [&] { rt.getLaserTime(); },
        [&] { rt.getLaserStatus(); },
        [&] { rt.getExposure(); },
        [&] { rt.getStreamStatus(); },
    };
    for (const auto& get : getters) {
        threads.emplace_back([&] {
            while (!done) {
                get();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    rt.openLaser(false);
    rt.stop();
}

// The simulated camera over a fillet that is not the default one (off the
// axis, nearer, tilted about its seam) on a robot, the true calibration and
// hand-eye in the work space: with the laser on the detection thread reports
// the scene's seam, and the target in the robot base carries the joint's
// frame as the torch orientation; switched off, the flag drops and the last
// result stays.
TEST(LineLaserDetection, CameraFramesMatchTheGroundTruth) {
    const std::vector<double> tcp{420, -35, 310, 178, -4, 92};
    const std::vector<double> handeye{12, -25, 80, 0, 0, 3};
    const std::vector<double> joint_pose{-7.5, 0, 158, 180, -9, 0};
    sim::setDescription(
        {{"scene",
          {{"robot", {{"tcp", tcp}, {"handeye", handeye}}}, {"joint", {{"type", "fillet"}, {"pose", joint_pose}}}}}});
    sim::render::Scene scene;
    std::string error;
    ASSERT_TRUE(sim::render::parseScene(sim::description()["scene"], scene, error)) << error;
    const auto truth = sim::render::groundTruth(scene);
    ASSERT_TRUE(truth.has_target);
    ASSERT_GT(std::hypot(truth.target[0], truth.target[1], truth.target[2] - 150.0), 5.0);
    std::filesystem::create_directories(workspace() + "/config");
    std::ofstream(workspace() + "/config/camera_internal.json")
        << json{{"intrinsics", truth.intrinsics}, {"distortionCoeffs", truth.distortion}}.dump(4);
    std::ofstream(workspace() + "/config/light_plane.json") << json{{"lineStructurePlane", truth.plane}}.dump(4);
    std::ofstream(workspace() + "/config/handeye.json") << json{{"HandEye", truth.handeye}}.dump(4);

    // The root and the joint's axes in the robot base, from the scene.
    const auto tool = sim::render::poseFromList(tcp);
    const auto eye = sim::render::poseFromList(handeye);
    auto apply = [](const sim::render::Pose& p, const sim::render::Vec3& v) {
        return sim::render::Vec3{p.R[0] * v[0] + p.R[1] * v[1] + p.R[2] * v[2] + p.t[0],
                                 p.R[3] * v[0] + p.R[4] * v[1] + p.R[5] * v[2] + p.t[1],
                                 p.R[6] * v[0] + p.R[7] * v[1] + p.R[8] * v[2] + p.t[2]};
    };
    const sim::render::Vec3 root_in_base = apply(tool, apply(eye, truth.target));
    const sim::render::Vec3 origin = apply(tool, apply(eye, {0, 0, 0}));
    sim::render::Mat3 joint_in_base{};
    for (size_t col = 0; col < 3; ++col) {
        const sim::render::Vec3 axis{truth.joint_frame[col], truth.joint_frame[3 + col], truth.joint_frame[6 + col]};
        const auto moved = apply(tool, apply(eye, axis));
        for (size_t row = 0; row < 3; ++row) {
            joint_in_base[row * 3 + col] = moved[row] - origin[row];
        }
    }

    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.start();
    ASSERT_EQ(rt.openLaser(true), 0);
    ASSERT_TRUE(eventually([&] { return rt.getDetectIsOk() == 1; }));
    const auto target = rt.getWeldTarget();
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(target[static_cast<size_t>(k)], truth.target[static_cast<size_t>(k)], 0.1) << "axis " << k;
    }

    rt.openLaser(false);
    ASSERT_TRUE(eventually([&] { return rt.getDetectIsOk() == 0; }));
    // The last result stays, so every read below sees the same frame.
    const auto kept = rt.getWeldTarget();
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(kept[static_cast<size_t>(k)], truth.target[static_cast<size_t>(k)], 0.1) << "axis " << k;
    }
    const auto in_base = rt.getWeldTargetFromRobotBase(tcp);
    ASSERT_EQ(in_base.size(), 6u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(in_base[k], root_in_base[k], 0.1) << "axis " << k;
    }
    // The seam runs square to the stripe here, so the frame is the joint's.
    const auto found = sim::render::poseFromList({0, 0, 0, in_base[3], in_base[4], in_base[5]}).R;
    double trace = 0;
    for (size_t i = 0; i < 9; ++i) {
        trace += found[i] * joint_in_base[i];
    }
    EXPECT_LT(std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / 3.14159265358979323846, 1.5)
        << "rx ry rz " << in_base[3] << " " << in_base[4] << " " << in_base[5];
    const auto via_points = rt.toRobotBase({kept}, tcp);
    ASSERT_EQ(via_points.size(), 1u);
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(via_points[0][k], in_base[k], 1e-9) << "value " << k;
    }
    rt.stop();
}
