// The line-laser calibrations through the runtime's operations: the hand-eye
// index table and its refusals, a hand-eye result against a known transform
// that survives a restart, and a failed camera calibration that leaves the
// stored intrinsics alone; the hand-eye read-outs against exec and against a
// detection pass holding the pipeline.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/core.h"
#include "support/runtime_test_support.h"

namespace fs = std::filesystem;
using runtime_test::LogCapture;
using runtime_test::readFile;
using runtime_test::writeFile;
using runtime_test::workspace;
using Peer = VisionLineLaserImplPeer;

namespace {

using runtime_test::Mat4;
using runtime_test::multiply;
using runtime_test::poseMatrix;
using runtime_test::rigidInverse;
using runtime_test::transformPoint;

WeldPointInfo targetAt(const std::vector<double>& p) {
    WeldPointInfo info;
    info.target_point.push_back({p[0], p[1], p[2], 0.0, 0.0, 0.0});
    return info;
}

// A result published from a frame the trigger counts as fresh.
void publishFresh(VisionLineLaserImpl& rt, const WeldPointInfo& info) {
    Peer::setResultStamped(rt, info, VisionLineLaserImpl::monotonicSeconds() + 60.0);
}

}  // namespace

TEST(HandEyeTrigger, IndexTableAndShortLists) {
    Core::instance();
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    LogCapture log;
    ASSERT_EQ(rt.startHandEyeCalibrate(), 0);
    rt.openLaser(true);
    publishFresh(rt, targetAt({1.0, 2.0, 150.0}));

    const struct {
        int index;
        std::vector<double> pose;
        int code;
        size_t feature, poses, points;
    } cases[] = {
        {1, {1.0, 2.0}, -1, 0, 0, 0},                        // too short: nothing read past the list
        {1, {}, -1, 0, 0, 0},
        {1, {4.0, 5.0, 6.0, 7.0, 8.0, 9.0}, 0, 3, 0, 0},     // first three values only
        {0, {1, 2, 3, 4, 5, 6}, 0, 3, 0, 0},                 // outside the table: nothing stored
        {6, {1, 2, 3, 4, 5, 6}, 0, 3, 0, 0},
        {-1, {1, 2, 3, 4, 5, 6}, 0, 3, 0, 0},
        {2, {1, 2, 3, 4, 5, 6}, 0, 3, 1, 1},
        {5, {1, 2, 3, 4, 5, 6}, 0, 3, 2, 2},
        {2, {1, 2, 3, 4, 5, 7}, 0, 3, 2, 2},                 // replaces
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " values " << c.pose.size());
        EXPECT_EQ(rt.triggerHandeyeCalibrateSeq(c.index, c.pose), c.code);
        EXPECT_EQ(Peer::handEyeFeature(rt).size(), c.feature);
        EXPECT_EQ(Peer::handEyePoses(rt), c.poses);
        EXPECT_EQ(Peer::handEyeLaserPoints(rt), c.points);
    }
    EXPECT_EQ(Peer::handEyeFeature(rt), (std::vector<double>{4.0, 5.0, 6.0}));
    EXPECT_EQ(log.count("feature point needs 3 values"), 2);

    // Laser off: the held result is from before, the pose is kept unpaired.
    rt.openLaser(false);
    EXPECT_EQ(rt.triggerHandeyeCalibrateSeq(3, {1, 2, 3, 4, 5, 6}), -1);
    EXPECT_EQ(Peer::handEyePoses(rt), 3u);
    EXPECT_EQ(Peer::handEyeLaserPoints(rt), 2u);
    EXPECT_EQ(log.count("Handeye Calibration index:3:empty"), 1);

    // Laser on, but no detection after the trigger (no detection thread):
    // the old target is not paired with the new pose.
    rt.openLaser(true);
    Peer::setResultStamped(rt, targetAt({1.0, 2.0, 150.0}), VisionLineLaserImpl::monotonicSeconds() - 1.0);
    EXPECT_EQ(rt.triggerHandeyeCalibrateSeq(4, {1, 2, 3, 4, 5, 6}), -1);
    EXPECT_EQ(Peer::handEyeLaserPoints(rt), 2u);

    // A fresh detection without a target.
    publishFresh(rt, WeldPointInfo{});
    EXPECT_EQ(rt.triggerHandeyeCalibrateSeq(4, {1, 2, 3, 4, 5, 6}), -1);

    // Four poses, three points: refused, nothing computed.
    EXPECT_EQ(rt.execHandEyeCalibrate(), -1);
    EXPECT_EQ(log.count("The quantity of data used for Handeye calibration is incorrect"), 1);

    ASSERT_EQ(rt.startHandEyeCalibrate(), 0);
    EXPECT_TRUE(Peer::handEyeFeature(rt).empty());
    EXPECT_EQ(Peer::handEyePoses(rt), 0u);
    EXPECT_EQ(Peer::handEyeLaserPoints(rt), 0u);
    rt.openLaser(false);
}

namespace {

// Known sensor-to-tool transform, taught point and four poses.
struct HandEyeScene {
    const std::vector<double> hand_eye_pose{35.0, -12.0, 80.0, 5.0, -3.0, 90.0};
    const Mat4 tool_from_sensor = poseMatrix(hand_eye_pose);
    const std::vector<double> taught{620.0, 40.0, 110.0};
    const std::vector<std::vector<double>> poses{
        {600.0, 60.0, 330.0, 180.0, 0.0, 0.0},
        {640.0, 20.0, 320.0, 170.0, 10.0, 20.0},
        {590.0, 30.0, 340.0, -170.0, -8.0, -25.0},
        {630.0, 70.0, 310.0, 175.0, 12.0, 45.0},
    };
    const std::vector<double> fifth{610.0, 45.0, 325.0, 172.0, -6.0, 30.0};

    std::vector<double> sensorPoint(const std::vector<double>& tcp) const {
        return transformPoint(rigidInverse(multiply(poseMatrix(tcp), tool_from_sensor)), taught);
    }

    // Teaches the point and the four poses, then computes.
    int calibrate(VisionLineLaserImpl& rt) const {
        EXPECT_EQ(rt.startHandEyeCalibrate(), 0);
        EXPECT_EQ(rt.triggerHandeyeCalibrateSeq(1, {taught[0], taught[1], taught[2], 0.0, 0.0, 0.0}), 0);
        // Out of order: the pairs still reach the calibrator by index.
        for (int index : {5, 2, 4, 3}) {
            const auto& pose = poses[static_cast<size_t>(index - 2)];
            publishFresh(rt, targetAt(sensorPoint(pose)));
            EXPECT_EQ(rt.triggerHandeyeCalibrateSeq(index, pose), 0) << index;
        }
        return rt.execHandEyeCalibrate();
    }
};

}  // namespace

// The result matches, a fifth pose lands on the taught point, and a restart
// reads it back.
TEST(HandEyeCalibration, RecoversTheTransformAndSurvivesARestart) {
    Core::instance();
    const std::string file = workspace() + "/config/handeye.json";
    fs::remove(file);
    const HandEyeScene scene;
    const auto& taught = scene.taught;
    const auto& fifth = scene.fifth;
    const Mat4& tool_from_sensor = scene.tool_from_sensor;
    auto sensorPoint = [&](const std::vector<double>& tcp) { return scene.sensorPoint(tcp); };

    {
        VisionLineLaserInternal owner(workspace());
        VisionLineLaserImpl& rt = *owner.getImpl();
        rt.openLaser(true);
        ASSERT_EQ(scene.calibrate(rt), 0);
        publishFresh(rt, targetAt(sensorPoint(fifth)));
        const auto at_fifth = rt.getWeldTargetFromRobotBase(fifth);
        ASSERT_EQ(at_fifth.size(), 6u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(at_fifth[k], taught[static_cast<size_t>(k)], 0.2) << "axis " << k;
        }
        rt.openLaser(false);
        ASSERT_TRUE(fs::exists(file));
    }

    // Restart: the stored transform alone carries the sensor point home.
    VisionLineLaserInternal again(workspace());
    VisionLineLaserImpl& rt = *again.getImpl();
    publishFresh(rt, targetAt(sensorPoint(fifth)));
    const auto at_fifth = rt.getWeldTargetFromRobotBase(fifth);
    ASSERT_EQ(at_fifth.size(), 6u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(at_fifth[k], taught[static_cast<size_t>(k)], 0.2) << "axis " << k;
    }
    // And the transform itself: a sensor point taken through it matches.
    const Mat4 truth = multiply(poseMatrix(fifth), tool_from_sensor);
    const auto out = rt.toRobotBase({{0.0, 0.0, 0.0}, {10.0, -5.0, 150.0}}, fifth);
    ASSERT_EQ(out.size(), 2u);
    const auto origin = transformPoint(truth, {0.0, 0.0, 0.0});
    const auto far = transformPoint(truth, {10.0, -5.0, 150.0});
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(out[0][k], origin[static_cast<size_t>(k)], 0.1);
        EXPECT_NEAR(out[1][k], far[static_cast<size_t>(k)], 0.2);
    }
}

// A result that cannot be saved would be gone at the next start: the
// calibration fails, says why, and the stored file stays as it was.
TEST(HandEyeCalibration, AResultThatCannotBeSavedIsAFailure) {
    Core::instance();
    const std::string file = workspace() + "/config/handeye.json";
    fs::remove_all(file);
    fs::create_directories(file);  // in the way of the rename
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    LogCapture log;
    rt.openLaser(true);
    EXPECT_EQ(HandEyeScene().calibrate(rt), -1);
    rt.openLaser(false);
    EXPECT_EQ(rt.getHandeyeCalibrateStatus(), -1);
    EXPECT_TRUE(log.waitFor("Calibration file " + file + " not saved: Is a directory"));
    EXPECT_EQ(log.count("Exec hand eye calibrate finish"), 0);
    EXPECT_TRUE(fs::is_directory(file));
    fs::remove_all(file);
}

// Every read a Modbus register update makes, as a table: a poll must not wait
// behind a detection pass, which holds the pipeline lock for a whole frame.
TEST(HandEyeThreads, RegisterReadsDoNotWaitForADetectionPass) {
    Core::instance();
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    const std::vector<double> tcp{600.0, 60.0, 330.0, 180.0, 0.0, 0.0};
    const std::vector<std::pair<const char*, std::function<void()>>> reads{
        {"getTemperature", [&] { rt.getTemperature(); }},
        {"getLaserStatus", [&] { rt.getLaserStatus(); }},
        {"getDetectIsOk", [&] { rt.getDetectIsOk(); }},
        {"getActiveJob", [&] { rt.getActiveJob(); }},
        {"getExposure", [&] { rt.getExposure(); }},
        {"getHandeyeCalibrateStatus", [&] { rt.getHandeyeCalibrateStatus(); }},
        {"getHandEyeCalibrateErrors", [&] { rt.getHandEyeCalibrateErrors(); }},
        {"getWeldTarget", [&] { rt.getWeldTarget(); }},
        {"getHandEyeCalibrateResult", [&] { rt.getHandEyeCalibrateResult(); }},
        {"getWeldTargetFromRobotBase", [&] { rt.getWeldTargetFromRobotBase(tcp); }},
        {"getLaserTime", [&] { rt.getLaserTime(); }},
    };
    publishFresh(rt, targetAt({1.0, 2.0, 150.0}));  // a target to transform
    for (const auto& [name, read] : reads) {
        SCOPED_TRACE(name);
        std::unique_lock<std::mutex> pass(Peer::pipelineLock(rt));
        std::atomic<bool> returned{false};
        std::thread poll([&] {
            read();
            returned = true;
        });
        EXPECT_TRUE(runtime_test::eventually([&] { return returned.load(); })) << "waited for the pipeline lock";
        pass.unlock();
        poll.join();
    }
}

// Exec on one request thread against the hand-eye read-outs that every
// Modbus poll makes on another: under ThreadSanitizer this shows any use of
// the calibrator without a common guard. Each read sees the transform from
// before exec or after it, and the target in the robot base is untransformed
// (zeros) or the taught point, never a mix.
TEST(HandEyeThreads, ExecAgainstThePerRequestReadOuts) {
    Core::instance();
    fs::remove(workspace() + "/config/handeye.json");
    const HandEyeScene scene;
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.openLaser(true);
    ASSERT_EQ(rt.startHandEyeCalibrate(), 0);
    ASSERT_EQ(rt.triggerHandeyeCalibrateSeq(1, {scene.taught[0], scene.taught[1], scene.taught[2], 0, 0, 0}), 0);
    for (int index = 2; index <= 5; ++index) {
        const auto& pose = scene.poses[static_cast<size_t>(index - 2)];
        publishFresh(rt, targetAt(scene.sensorPoint(pose)));
        ASSERT_EQ(rt.triggerHandeyeCalibrateSeq(index, pose), 0) << index;
    }
    publishFresh(rt, targetAt(scene.sensorPoint(scene.fifth)));

    const std::vector<double> before = rt.getHandEyeCalibrateResult();
    std::atomic<bool> done{false};
    std::mutex seen_mtx;
    std::vector<std::vector<double>> seen;
    std::thread exec([&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(rt.execHandEyeCalibrate(), 0);
        }
        done = true;
    });
    auto near = [](const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
        for (size_t k = 0; k < want.size(); ++k) {
            if (k >= got.size() || std::fabs(got[k] - want[k]) > tolerance) return false;
        }
        return true;
    };
    const std::vector<double> zeros(6, 0.0);
    std::vector<std::thread> readers;
    readers.emplace_back([&] {
        while (!done) {
            auto pose = rt.getHandEyeCalibrateResult();
            rt.getHandEyeCalibrateErrors();
            std::lock_guard<std::mutex> lock(seen_mtx);
            if (seen.empty() || seen.back() != pose) seen.push_back(std::move(pose));
        }
    });
    readers.emplace_back([&] {
        while (!done) {
            const auto at_fifth = rt.getWeldTargetFromRobotBase(scene.fifth);
            EXPECT_TRUE(near(at_fifth, zeros, 0.0) || near(at_fifth, scene.taught, 0.2));
            const auto origin = rt.toRobotBase({{0.0, 0.0, 0.0}}, scene.fifth);
            ASSERT_EQ(origin.size(), 1u);
        }
    });
    exec.join();
    for (auto& t : readers) {
        t.join();
    }
    rt.openLaser(false);
    EXPECT_EQ(rt.getHandeyeCalibrateStatus(), 1);
    const std::vector<double> after = rt.getHandEyeCalibrateResult();
    EXPECT_NE(after, before);
    for (const auto& pose : seen) {
        EXPECT_TRUE(pose == before || pose == after);
    }
    fs::remove(workspace() + "/config/handeye.json");
}

// Too few views: the failure code, and the stored intrinsics stay as they were.
TEST(CameraCalibration, FailureLeavesTheStoredFileAlone) {
    Core::instance();
    const std::string file = workspace() + "/config/camera_internal.json";
    const std::string stored =
        "{\"intrinsics\": [1000, 0, 320, 0, 1000, 240, 0, 0, 1], \"distortionCoeffs\": [0, 0, 0, 0, 0]}\n";
    writeFile(file, stored);
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    writeFile(workspace() + "/data/camera/7_src.bmp", "old");
    ASSERT_EQ(rt.startCameraCalibrate(), 0);
    EXPECT_FALSE(fs::exists(workspace() + "/data/camera/7_src.bmp"));
    EXPECT_NE(rt.execCameraCalibrate(), 0);
    EXPECT_EQ(readFile(file), stored);
    // No camera delivers frames here: the trigger gives up with its code.
    EXPECT_EQ(rt.triggerCameraCalibrateSeq(1), VisionLineLaserImpl::NoFreshFrame);
}

// Fifty frames wait in the queue from before the trigger and the detection
// thread takes none of them: the trigger still uses the frame captured after it.
TEST(CameraCalibration, TriggerUsesAFrameCapturedAfterIt) {
    Core::instance();
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    ASSERT_EQ(rt.startCameraCalibrate(), 0);
    auto feedGrey = [&](uint8_t grey) {
        std::vector<uint8_t> pixels(64 * 48, grey);
        runtime_test::deliverFrame(rt, 64, 48, pixels.data());
    };
    for (int i = 0; i < 50; ++i) {
        feedGrey(10);
    }
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        feedGrey(200);
    });
    const int code = rt.triggerCameraCalibrateSeq(5);
    late.join();
    EXPECT_NE(code, VisionLineLaserImpl::NoFreshFrame);
    const std::string written = readFile(workspace() + "/data/camera/5_src.bmp");
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(static_cast<uint8_t>(written.back()), 200);
}
