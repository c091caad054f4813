// The client library against the real line-laser daemon (started by
// test_sdk.py, port 30200 on the namespace's loopback, on a calibrated work
// space): values set read back, a weld target once the seam is found, and
// every line-laser and system method accepted as the client sends it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <type_traits>

#include "method_table.h"
#include "sdk_on_daemon.h"

namespace {

// Polls `done` every 50 ms until it returns true or 60 seconds pass, then calls it once more, so a
// condition that turns true right at the deadline still counts; false comes back only when that
// final call also fails.
template <typename F>
bool eventually(F&& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Builds a line-laser job whose camera aggregate takes the given exposure and 2, with method names
// "ContourCenter" and "Fillet" and high 6; test B reads exposure, detect method and high back from
// job 5 built this way.
JobLineLaserParam job(double exposure) {
    JobLineLaserParam p;
    p.camera = {exposure, 2};
    p.alg.center_extract_method = "ContourCenter";
    p.alg.weld_detect_method = "Fillet";
    p.alg.high = 6;
    return p;
}

using SdkDaemon = SdkOnDaemon;

// First, while the daemon runs as started: the seam is found on the
// calibrated work space.
TEST_F(SdkDaemon, A_LaserOnGivesAWeldTarget) {
    auto laser = sdk_->getLineLaser();
    ASSERT_EQ(laser->openLaser(true), 0);
    EXPECT_TRUE(laser->getLaserStatus());
    // Seam detection reports through getDetectIsOk, so the test waits up to a minute for it to
    // read 1 before asking for a target; a timeout stops the test here instead of checking a
    // target that was never computed.
    ASSERT_TRUE(eventually([&] { return laser->getDetectIsOk() == 1; }));
    const auto target = laser->getWeldTarget();
    ASSERT_EQ(target.size(), 6u);
    // The target must hold six values with a non-zero third one, so an all-zero pose fails the
    // test.
    EXPECT_NE(target[2], 0.0);
    EXPECT_EQ(laser->getWeldTargetFromRobotBase({0, 0, 0, 0, 0, 0}).size(), 6u);
    // The laser is switched off again and its status read back, so the state this test changed is
    // undone before the later tests.
    ASSERT_EQ(laser->openLaser(false), 0);
    EXPECT_FALSE(laser->getLaserStatus());
}

TEST_F(SdkDaemon, B_SetValuesReadBack) {
    auto laser = sdk_->getLineLaser();
    auto control = sdk_->getSensorControl();
    EXPECT_EQ(laser->setExposure(8000), 0);
    EXPECT_FLOAT_EQ(laser->getExposure(), 8000);
    EXPECT_EQ(laser->setGain(3), 0);
    EXPECT_FLOAT_EQ(laser->getGain(), 3);

    // Each method the daemon lists is set and read back in turn; the same lists, turned into sets,
    // must equal the method sets in the job parameter range, so the two daemon answers have to
    // agree, with duplicates collapsing in the sets.
    const auto extraction = laser->getCentralExtractionMethods();
    const auto detection = laser->getWeldDetectMethods();
    ASSERT_FALSE(extraction.empty());
    ASSERT_FALSE(detection.empty());
    for (const auto& m : extraction) {
        EXPECT_EQ(laser->setCentralExtractionMethod(m), 0) << m;
        EXPECT_EQ(laser->getCentralExtractionMethod(), m);
    }
    for (const auto& m : detection) {
        EXPECT_EQ(laser->setWeldDetectMethod(m), 0) << m;
        EXPECT_EQ(laser->getWeldDetectMethod(), m);
    }

    EXPECT_EQ(laser->addJobParameter(5, job(6000)), 0);
    const auto jobs = laser->getJobParameters();
    // count(5) is asserted first because at() on a missing key would throw instead of reporting a
    // failure.
    ASSERT_EQ(jobs.count(5), 1u);
    EXPECT_EQ(jobs.at(5).camera.exposure, 6000);
    EXPECT_EQ(jobs.at(5).alg.weld_detect_method, "Fillet");
    EXPECT_EQ(jobs.at(5).alg.high, 6.0f);
    const auto range = laser->getJobParametersRange();
    EXPECT_LT(range.camera_range.min_exposure, range.camera_range.max_exposure);
    EXPECT_EQ(range.alg_range.center_extract_methods,
              std::set<std::string>(extraction.begin(), extraction.end()));
    EXPECT_EQ(range.alg_range.weld_detect_methods, std::set<std::string>(detection.begin(), detection.end()));

    EXPECT_EQ(control->setSerialNumber("SN-SDK-7"), 0);
    EXPECT_EQ(control->getSerialNumber(), "SN-SDK-7");
    const DeviceStatus status = control->getDeviceStatus();
    // Either Ready or Running is accepted; the status is streamed into the failure message to show
    // which other value came back.
    EXPECT_TRUE(status == Ready || status == Running) << status;
    EXPECT_GT(control->getSystemTime(), 0u);
    // rfind with position 0 only tries a match at the start, so this checks that the version
    // begins with "0.2.2"; any longer text after it is allowed.
    EXPECT_EQ(control->getVersion().rfind("0.2.2", 0), 0u);
}

// A value of each parameter's type, by its name.
template <typename T>
T sample(const std::string& op, const std::string& name) {
    // Picks a value by type first and by parameter name second; if constexpr compiles only the
    // branch for T, and the closing static_assert turns any parameter type not listed here into a
    // compile error.
    if constexpr (std::is_same_v<T, bool>) {
        return false;
    } else if constexpr (std::is_same_v<T, int>) {
        if (name == "id") return 7;
        if (name == "rate") return 5;  // a recording's frame rate
        return 1;
    } else if constexpr (std::is_same_v<T, float>) {
        if (name == "exp") return 5000;
        if (name == "gain") return 2;
        if (name == "exposure1") return 20000;
        if (name == "exposure2") return 3000;
        if (name == "rate") return 10;
        return 0.5f;
    } else if constexpr (std::is_same_v<T, double>) {
        return 0.5;
    } else if constexpr (std::is_same_v<T, std::string>) {
        // Only setWeldDetectMethod gets "Fillet"; every other operation with a parameter named
        // "method" gets "ContourCenter", the same names job() uses.
        if (name == "method") return op == "setWeldDetectMethod" ? "Fillet" : "ContourCenter";
        if (name == "sn") return "SN-SDK-1";
        if (name == "version") return "absent.run";
        return "log";
    } else if constexpr (std::is_same_v<T, std::vector<double>>) {
        return {1, 2, 3, 0, 0, 0};
    } else if constexpr (std::is_same_v<T, std::vector<std::vector<double>>>) {
        return {{1, 2, 3, 0, 0, 0}};
    } else {
        static_assert(std::is_same_v<T, JobLineLaserParam>);
        return job(5000);
    }
}

// Each macro binds this sweep's object and class to SAMPLE_CALL, so every row of a method table
// expands to one {"Class.op", call} entry.
#define SAMPLE_LINELASER(op, ...) SAMPLE_CALL(laser, VisionLineLaser, op, __VA_ARGS__)
#define SAMPLE_SENSOR_CONTROL(op, ...) SAMPLE_CALL(control, SensorControl, op, __VA_ARGS__)

// Last, since the calibration steps change the runtime's state.
TEST_F(SdkDaemon, C_EveryMethodIsAccepted) {
    auto laser = sdk_->getLineLaser();
    auto control = sdk_->getSensorControl();
    const SampleCalls calls = {
        BRONTAL_VISION_LINELASER_METHODS(SAMPLE_LINELASER) BRONTAL_SENSOR_CONTROL_METHODS(SAMPLE_SENSOR_CONTROL)};
    // The count of 83 covers both tables together, so adding or removing a method in either one
    // fails this check.
    EXPECT_EQ(calls.size(), 83u);
    expectEveryCallAccepted(calls);
    // Recording is switched off once the sweep has run, leaving the daemon that way for any test
    // after this one.
    laser->recordVedioDisable();
}

TEST_F(SdkDaemon, D_TheOtherModesClassIsNotFound) {
    auto light = sdk_->getStructLight();
    const std::vector<std::function<void()>> calls = {
        [&] { light->getDlpStatus(); },
        [&] { light->setExposure("left", 5000); },
        [&] { light->getPointCloud(); },
    };
    // Every call must throw a JsonRpcException with -32601, the JSON-RPC code for an unknown
    // method; a call that returns normally is recorded with ADD_FAILURE, which, unlike FAIL, lets
    // the loop go on to the remaining calls.
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "a structured-light call was answered by the line-laser daemon";
        } catch (const jsonrpccxx::JsonRpcException& e) {
            EXPECT_EQ(e.Code(), -32601) << e.what();
        }
    }
    // The connection stays usable after the error answers.
    EXPECT_FALSE(sdk_->getSensorControl()->getVersion().empty());
}

}  // namespace
