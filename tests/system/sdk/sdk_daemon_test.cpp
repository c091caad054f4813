// The client library against the real line-laser daemon (started by
// test_sdk.py, port 30200 on the namespace's loopback, on a calibrated work
// space): values set read back, a weld target once the seam is found, and
// every line-laser and system method accepted as the client sends it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <type_traits>

#include "function_traits.h"
#include "io/rpc/method_table.h"
#include "vision_sdk.h"

namespace {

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

JobLineLaserParam job(double exposure) {
    JobLineLaserParam p;
    p.camera = {exposure, 2};
    p.alg.center_extract_method = "ContourCenter";
    p.alg.weld_detect_method = "Fillet";
    p.alg.high = 6;
    return p;
}

class SdkDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sdk_ = new VisionSdk("127.0.0.1", "30200"); }
    static void TearDownTestSuite() {
        delete sdk_;
        sdk_ = nullptr;
    }
    static VisionSdk* sdk_;
};

VisionSdk* SdkDaemon::sdk_ = nullptr;

// First, while the daemon runs as started: the seam is found on the
// calibrated work space.
TEST_F(SdkDaemon, A_LaserOnGivesAWeldTarget) {
    auto laser = sdk_->getLineLaser();
    ASSERT_EQ(laser->openLaser(true), 0);
    EXPECT_TRUE(laser->getLaserStatus());
    ASSERT_TRUE(eventually([&] { return laser->getDetectIsOk() == 1; }));
    const auto target = laser->getWeldTarget();
    ASSERT_EQ(target.size(), 6u);
    EXPECT_NE(target[2], 0.0);
    EXPECT_EQ(laser->getWeldTargetFromRobotBase({0, 0, 0, 0, 0, 0}).size(), 6u);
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
    EXPECT_TRUE(status == Ready || status == Running) << status;
    EXPECT_GT(control->getSystemTime(), 0u);
    EXPECT_EQ(control->getVersion().rfind("0.2.2", 0), 0u);
}

// A value of each parameter's type, by its name.
template <typename T>
T sample(const std::string& op, const std::string& name) {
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

#define SAMPLE_COUNT(...) SAMPLE_COUNT_(__VA_ARGS__ __VA_OPT__(, ) 3, 2, 1, 0)
#define SAMPLE_COUNT_(a, b, c, N, ...) N
#define SAMPLE_CAT(a, b) SAMPLE_CAT_(a, b)
#define SAMPLE_CAT_(a, b) a##b
#define SAMPLE_ARG(M, op, i, n) sample<std::decay_t<arg_of_t<M, i>>>(#op, n)
#define SAMPLE_ARGS_0(M, op)
#define SAMPLE_ARGS_1(M, op, n0) SAMPLE_ARG(M, op, 0, n0)
#define SAMPLE_ARGS_2(M, op, n0, n1) SAMPLE_ARG(M, op, 0, n0), SAMPLE_ARG(M, op, 1, n1)
#define SAMPLE_ARGS_3(M, op, n0, n1, n2) SAMPLE_ARG(M, op, 0, n0), SAMPLE_ARG(M, op, 1, n1), SAMPLE_ARG(M, op, 2, n2)
#define SAMPLE_CALL(object, Class, op, ...)                                                                     \
    {#Class "." #op, [&] {                                                                                      \
         (void)object->op(SAMPLE_CAT(SAMPLE_ARGS_, SAMPLE_COUNT(__VA_ARGS__))(&Class::op, op __VA_OPT__(, ) __VA_ARGS__)); \
     }},
#define SAMPLE_LINELASER(op, ...) SAMPLE_CALL(laser, VisionLineLaser, op, __VA_ARGS__)
#define SAMPLE_SENSOR_CONTROL(op, ...) SAMPLE_CALL(control, SensorControl, op, __VA_ARGS__)

// Last, since the calibration steps change the runtime's state.
TEST_F(SdkDaemon, C_EveryMethodIsAccepted) {
    auto laser = sdk_->getLineLaser();
    auto control = sdk_->getSensorControl();
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        BRONTAL_VISION_LINELASER_METHODS(SAMPLE_LINELASER) BRONTAL_SENSOR_CONTROL_METHODS(SAMPLE_SENSOR_CONTROL)};
    EXPECT_EQ(calls.size(), 83u);
    for (const auto& [method, call] : calls) {
        SCOPED_TRACE(method);
        try {
            call();
        } catch (const jsonrpccxx::JsonRpcException& e) {
            EXPECT_NE(e.Code(), -32601) << e.what();
            EXPECT_NE(e.Code(), -32602) << e.what();
        }
    }
    laser->recordVedioDisable();
}

}  // namespace
