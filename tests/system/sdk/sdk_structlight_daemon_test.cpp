// The client library against the real structured-light daemon (started by
// test_sdk.py, port 30200 on the namespace's loopback): every
// structured-light method accepted as the client sends it, values set read
// back, a whole point-cloud answer after a shot, and the line-laser class
// refused by this mode.
#include <gtest/gtest.h>

#include <functional>

#include "method_table.h"
#include "sdk_on_daemon.h"

namespace {

// Builds a structured-light job from an exposure and a plate thickness, with the camera
// aggregate's second value 2 and the sensor origin {0, 0, 1}; test A reads the origin back from
// job 2.
JobStructLightParam job(double exposure, double plate) {
    JobStructLightParam p;
    p.camera = {exposure, 2};
    p.alg.plate_thickness = plate;
    p.alg.sensor_origin_world = {0, 0, 1};
    return p;
}

using SdkStructLightDaemon = SdkOnDaemon;

TEST_F(SdkStructLightDaemon, A_SetValuesReadBack) {
    auto light = sdk_->getStructLight();
    // Both camera names get the same checks, and SCOPED_TRACE adds the name to any failure so a
    // fault in one camera is told apart from the other.
    for (const char* camera : {"left", "R"}) {
        SCOPED_TRACE(camera);
        // Each camera must report Continuous mode before anything is set on it.
        EXPECT_EQ(light->getCameraMode(camera), Continuous);
        EXPECT_EQ(light->setGain(camera, 3), 0);
        EXPECT_FLOAT_EQ(light->getGain(camera), 3);
        EXPECT_EQ(light->setExposure(camera, 30000), 0);
        EXPECT_FLOAT_EQ(light->getExposure(camera), 30000);
    }
    // Two jobs are stored so that removing job 2 is checked while job 4 remains.
    EXPECT_EQ(light->addJobParameter(4, job(12000, 6.5)), 0);
    EXPECT_EQ(light->addJobParameter(2, job(9000, 3)), 0);
    const auto jobs = light->getJobParameters();
    // The counts are asserted before at(), which would throw on a missing key.
    ASSERT_EQ(jobs.count(4), 1u);
    ASSERT_EQ(jobs.count(2), 1u);
    EXPECT_EQ(jobs.at(4).camera.exposure, 12000);
    EXPECT_EQ(jobs.at(4).alg.plate_thickness, 6.5);
    EXPECT_EQ(jobs.at(2).alg.sensor_origin_world, (std::vector<double>{0, 0, 1}));
    const auto range = light->getJobParametersRange();
    EXPECT_LT(range.camera_range.min_exposure, range.camera_range.max_exposure);
    EXPECT_LT(range.alg_range.min_plate_thickness, range.alg_range.max_plate_thickness);
    EXPECT_EQ(light->removeJobParameter(2), 0);
    EXPECT_EQ(light->getJobParameters().count(2), 0u);
}

TEST_F(SdkStructLightDaemon, B_APointCloudAnswerComesWholeAfterAShot) {
    auto light = sdk_->getStructLight();
    (void)light->triggerPhoto();
    const auto cloud = light->getPointCloud();
    // The answer must arrive whole: six points of six zeros each, and six empty method names from
    // getWeldDetectMethods, which checks the answer's size and shape rather than any measured
    // geometry.
    ASSERT_EQ(cloud.size(), 6u);
    for (const auto& point : cloud) {
        EXPECT_EQ(point, std::vector<double>(6, 0.0));
    }
    EXPECT_EQ(light->getWeldDetectMethods(), std::vector<std::string>(6));
}

// A value of each parameter's type, by its name.
template <typename T>
T sample(const std::string& op, const std::string& name) {
    if constexpr (std::is_same_v<T, bool>) {
        return false;
    } else if constexpr (std::is_same_v<T, int>) {
        // Every int parameter gets 1, except that triggerHandeyeCalibrateSeq gets 4.
        return op == "triggerHandeyeCalibrateSeq" ? 4 : 1;
    } else if constexpr (std::is_same_v<T, float>) {
        if (name == "exp") return 20000;
        if (name == "gain") return 2;
        if (name == "rate") return 30;
        return 0.5f;
    } else if constexpr (std::is_same_v<T, std::string>) {
        // A string parameter named "id" gets the camera name "left"; any other string parameter
        // gets an empty string.
        return name == "id" ? "left" : "";
    } else if constexpr (std::is_same_v<T, std::vector<double>>) {
        return {100, 20, 300, 0, 0, 0};
    } else {
        static_assert(std::is_same_v<T, JobStructLightParam>);
        return job(15000, 5);
    }
}

#define SAMPLE_STRUCTLIGHT(op, ...) SAMPLE_CALL(light, VisionStructLight, op, __VA_ARGS__)

// Last, since the calibration steps change the runtime's state.
TEST_F(SdkStructLightDaemon, C_EveryMethodIsAccepted) {
    auto light = sdk_->getStructLight();
    const SampleCalls calls = {
        BRONTAL_VISION_STRUCTLIGHT_METHODS(SAMPLE_STRUCTLIGHT)};
    // The count of 46 pins the structured-light table size, so adding or removing a method fails
    // this check.
    EXPECT_EQ(calls.size(), 46u);
    expectEveryCallAccepted(calls);
}

TEST_F(SdkStructLightDaemon, D_TheLineLaserClassIsNotFound) {
    try {
        // FAIL ends the test if the call returns normally; on the error reply the code must be
        // -32601.
        sdk_->getLineLaser()->getLaserStatus();
        FAIL() << "a line-laser call was answered by the structured-light daemon";
    } catch (const jsonrpccxx::JsonRpcException& e) {
        EXPECT_EQ(e.Code(), -32601) << e.what();
    }
    // A structured-light call right after the error reply must still be answered, with 0.
    EXPECT_EQ(sdk_->getStructLight()->getWeldTemplate(), 0);
}

}  // namespace
