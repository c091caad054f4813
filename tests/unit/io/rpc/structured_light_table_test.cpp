// The structured-light method table through JsonRpcService::handleRequest,
// over recording fakes of the two interface classes, generated from their
// lists.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "io/rpc/json_type.h"
#include "io/rpc/jsonrpc_service.h"
#include "method_table.h"
#include "method_table_checks.h"
#include "recording_fake.h"
#include "sensor_control.h"
#include "vision_structlight.h"

namespace {

using rpc_table_test::calls;

// Jobs differ only in exposure, so a test can tell which job came back; the other fields are fixed
// values that the result checks read.
JobStructLightParam job(double exposure) {
    JobStructLightParam p;
    p.camera.exposure = exposure;
    p.camera.gain = 2;
    p.alg.plate_thickness = 4;
    p.alg.sensor_origin_world = {1, 2, 3};
    return p;
}

// Keys are given out of order and one is negative, so the reply must show ascending order (-1,
// then 2) and keep the negative key.
std::map<int, JobStructLightParam> jobs() { return {{2, job(200)}, {-1, job(100)}}; }

JobStructLightParamRange range() {
    JobStructLightParamRange r;
    // Positional aggregate values; the 0.01 and the 20 are the values the result test reads back
    // as min_plane_covergae and max_sor_filter_number.
    r.alg_range = StereoWeldDetecParamsRange{1, 10, 1, 10, 1, 10, 0, 1, 0.01, 0.1, -1000, 1000, 1, 20, 1, 10};
    return r;
}

}  // namespace

// The results only this mode has.
template <>
struct rpc_table_test::Canned<std::map<int, JobStructLightParam>> {
    // Canned answers for the results only this mode has; they must come before the fake expansion
    // below, whose bodies use Canned of each result type.
    static std::map<int, JobStructLightParam> value() { return jobs(); }
};
template <>
struct rpc_table_test::Canned<JobStructLightParamRange> {
    static JobStructLightParamRange value() { return range(); }
};

// Not an operation of the list.
VisionStructLight::~VisionStructLight() = default;

// Generates a recording fake body for every operation of both lists; each body appends to
// rpc_table_test::calls and returns its canned value.
RPC_TABLE_FAKES(VisionStructLight, BRONTAL_VISION_STRUCTLIGHT_METHODS)
RPC_TABLE_FAKES(SensorControl, BRONTAL_SENSOR_CONTROL_METHODS)

namespace {

using rpc_table_test::Method;

// The structured-light table written out by hand, in registration order:
// method names and parameter names in positional order, as clients and the
// client library send them. The code's list must say the same.
const std::vector<Method> kHandTable = {
    {"VisionStructLight.openDlp", {"enable"}},
    {"VisionStructLight.triggerPhoto", {}},
    {"VisionStructLight.getDlpStatus", {}},
    {"VisionStructLight.setBrightness", {"value"}},
    {"VisionStructLight.getBrightness", {}},
    {"VisionStructLight.getCameraMode", {"id"}},
    {"VisionStructLight.setExposure", {"id", "exp"}},
    {"VisionStructLight.getExposure", {"id"}},
    {"VisionStructLight.setGain", {"id", "gain"}},
    {"VisionStructLight.getGain", {"id"}},
    {"VisionStructLight.setFrameRate", {"id", "rate"}},
    {"VisionStructLight.getFrameRate", {"id"}},
    {"VisionStructLight.startCameraCalibrate", {}},
    {"VisionStructLight.startBinocularCalibrate", {}},
    {"VisionStructLight.startHandEyeCalibrate", {}},
    {"VisionStructLight.triggerCameraCalibrateSeq", {"index"}},
    {"VisionStructLight.triggerBinocularCalibrateSeq", {"index"}},
    {"VisionStructLight.triggerHandeyeCalibrateSeq", {"index", "pose"}},
    {"VisionStructLight.execCameraCalibrate", {}},
    {"VisionStructLight.execBinocularCalibrate", {}},
    {"VisionStructLight.execHandEyeCalibrate", {}},
    {"VisionStructLight.getCameraCalibrateStatus", {}},
    {"VisionStructLight.getBinocularCalibrateStatus", {}},
    {"VisionStructLight.getHandeyeCalibrateStatus", {}},
    {"VisionStructLight.getCameraIntrinsics", {}},
    {"VisionStructLight.getCameraDistortion", {}},
    {"VisionStructLight.getBinocularCalibrateResult", {}},
    {"VisionStructLight.getHandEyeCalibrateResult", {}},
    {"VisionStructLight.getCameraCalibrateErrors", {}},
    {"VisionStructLight.getBinocularCalibrateErrors", {}},
    {"VisionStructLight.getHandEyeCalibrateErrors", {}},
    {"VisionStructLight.setWeldTemplate", {"index"}},
    {"VisionStructLight.getWeldTemplate", {}},
    {"VisionStructLight.getDetectIsOk", {}},
    {"VisionStructLight.getWeldDetectMethods", {}},
    {"VisionStructLight.setWeldDetectMethod", {"method"}},
    {"VisionStructLight.getWeldDetectMethod", {}},
    {"VisionStructLight.addJobParameter", {"id", "param"}},
    {"VisionStructLight.activeJobParameter", {"id"}},
    {"VisionStructLight.removeJobParameter", {"id"}},
    {"VisionStructLight.getJobParameters", {}},
    {"VisionStructLight.getJobParametersRange", {}},
    {"VisionStructLight.getPointCloud", {}},
    {"VisionStructLight.getCentralPointCloud", {}},
    {"VisionStructLight.recordPointCloud", {}},
    {"VisionStructLight.getWeldTarget", {}},
    {"SensorControl.getVersion", {}},
    {"SensorControl.getSystemTime", {}},
    {"SensorControl.setSerialNumber", {"sn"}},
    {"SensorControl.getSerialNumber", {}},
    {"SensorControl.getDeviceStatus", {}},
    {"SensorControl.installPack", {"version"}},
    {"SensorControl.uninstallPack", {"version"}},
    {"SensorControl.getPackList", {}},
    {"SensorControl.getUploadProcess", {"name"}},
    {"SensorControl.dowloadFiles", {"name"}},
    {"SensorControl.compressFiles", {"name"}},
    {"SensorControl.reboot", {}},
};

// Builds the table from the code's own lists, structured-light rows first, then SensorControl,
// each name qualified with its interface; this order must match kHandTable's.
std::vector<Method> structLightMethods() {
    std::vector<Method> out;
// X turns one list row into a qualified name plus its parameter names, then is undefined so the
// second list can reuse the name.
#define X(operation, ...) out.push_back({"VisionStructLight." #operation, {__VA_ARGS__}});
    BRONTAL_VISION_STRUCTLIGHT_METHODS(X)
#undef X
#define X(operation, ...) out.push_back({"SensorControl." #operation, {__VA_ARGS__}});
    BRONTAL_SENSOR_CONTROL_METHODS(X)
#undef X
    return out;
}

// A value of the right JSON type for every parameter name, exact in float.
json sample(const std::string& param) {
    // Float samples (0.25, 12.5, 0.5) are exact in binary, so they compare equal after passing
    // through float and back; 8000 is sent as an integer and arrives as 8000.0.
    if (param == "enable") return true;
    if (param == "id") return 3;
    if (param == "exp") return 8000;
    if (param == "value") return 0.25;
    if (param == "gain" || param == "rate") return 12.5;
    if (param == "index") return 7;
    if (param == "pose") return json::array({1, 2, 3, 0.5, 0.25, 0});
    if (param == "method") return "Fillet";
    // A whole job in its JSON form, for addJobParameter's "param".
    if (param == "param") return json(job(500));
    if (param == "sn" || param == "version" || param == "name") return "abc.run";
    // An unknown name fails the test, but returns null so the calling loop goes on.
    ADD_FAILURE() << "no sample for " << param;
    return nullptr;
}

// A camera "id" is a string, unlike a job's.
json sampleFor(const std::string& method, const std::string& param) {
    // Methods whose names contain "JobParameter" take an integer job id; every other "id" is a
    // camera and gets the string "left".
    const bool job_method = method.find("JobParameter") != std::string::npos;
    if (param == "id" && !job_method) return "left";
    return sample(param);
}

class RpcStructLightTable : public ::testing::Test {
protected:
    // The log is a shared global, so it is cleared before each test to hold only that test's
    // calls.
    void SetUp() override { calls.clear(); }
    // Each test gets a fresh service over fresh fakes.
    std::shared_ptr<JsonRpcService> service_ =
        std::make_shared<JsonRpcService>(std::make_shared<VisionStructLight>(), std::make_shared<SensorControl>());

    // Forwards to the shared helper with this fixture's service and a default request id of 1.
    json call(const std::string& method, const json& params, const json& id = 1) {
        return rpc_table_test::call(*service_, method, params, id);
    }
};

TEST(RpcStructLightMethodList, MatchesTheHandTable) {
    const auto code = structLightMethods();
    // Pins the count: 46 structured-light rows plus 12 SensorControl rows make 58.
    ASSERT_EQ(kHandTable.size(), 58u);
    ASSERT_EQ(code.size(), kHandTable.size());
    for (size_t i = 0; i < code.size(); ++i) {
        SCOPED_TRACE(kHandTable[i].name);
        // Rows are compared by position, so a reordered list fails here; the reported row number
        // is 1-based.
        EXPECT_EQ(code[i].name, kHandTable[i].name) << "row " << i + 1;
        EXPECT_EQ(code[i].params, kHandTable[i].params) << "row " << i + 1;
    }
}

TEST_F(RpcStructLightTable, EveryMethodByNameAndByPosition) {
    // The service registers exactly the rows of both lists and nothing else.
    EXPECT_EQ(service_->methodCount(), 58u);
    // The helper gets the hand table, the call log and sampleFor, which supplies a value for each
    // parameter.
    rpc_table_test::expectEveryMethodAnswers(*service_, kHandTable, calls, sampleFor);
}

TEST_F(RpcStructLightTable, EachRowReachesTheFakeOfItsOperation) {
    rpc_table_test::expectEachRowReachesItsOperation(*service_, kHandTable, calls, sampleFor);
}

TEST_F(RpcStructLightTable, ResultsTravelInTheirJsonForms) {
    struct Case {
        const char* method;
        json result;
    };
    const Case cases[] = {
        {"VisionStructLight.getBrightness", json::parse("0.699999988079071")},
        {"VisionStructLight.getDlpStatus", true},
        {"VisionStructLight.getCameraMode", "Trigger"},
        {"VisionStructLight.getHandEyeCalibrateErrors", 1.5},
        {"VisionStructLight.getPointCloud", json::parse("[[1.0,2.0],[3.0,4.0]]")},
        {"VisionStructLight.getWeldDetectMethods", json::parse(R"(["a","b"])")},
        {"VisionStructLight.getWeldDetectMethod", "text"},
        // Pairs in ascending job number, not an object keyed by number.
        {"VisionStructLight.getJobParameters", json::array({json::array({-1, job(100)}), json::array({2, job(200)})})},
        {"VisionStructLight.getJobParametersRange", json(range())},
        {"SensorControl.getDeviceStatus", "Ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // getCameraMode needs a camera id, so it gets ["left"]; every other case sends null
        // params.
        const bool camera = std::string(c.method) == "VisionStructLight.getCameraMode";
        EXPECT_EQ(call(c.method, camera ? json::array({"left"}) : json(nullptr))["result"], c.result);
    }
    const json r = call("VisionStructLight.getJobParametersRange", nullptr)["result"];
    // Spot-checks field names inside the range object, which the whole-object comparison above
    // would not pinpoint on failure.
    EXPECT_EQ(r["alg_range"]["min_plane_covergae"], 0.01);
    EXPECT_EQ(r["alg_range"]["max_sor_filter_number"], 20.0);
    // Index [1] is the pair for job 2 and [1][1] its job, whose sensor_origin_world comes from
    // job().
    EXPECT_EQ(call("VisionStructLight.getJobParameters", nullptr)["result"][1][1]["alg"]["sensor_origin_world"],
              json::array({1.0, 2.0, 3.0}));
}

TEST_F(RpcStructLightTable, ArgumentsAndErrors) {
    // A job with one field removed and one with a wrongly typed field: the first is reported as an
    // internal error (-32603), the second as an invalid parameter (-32602).
    json missing = job(1);
    missing["alg"].erase("plane_covergae");
    json wrong = job(1);
    wrong["camera"]["gain"] = "high";
    // Positional and named params record the same arguments, with 8000 arriving as 8000.0. Named
    // params may come in any order, like pose before index, and a negative index is accepted. A
    // swapped id, or 1.5 for an integer index, is refused with -32602, while line-laser methods
    // are not in this table and give -32601.
    const std::vector<rpc_table_test::ArgumentCase> cases = {
        {"VisionStructLight.setExposure", json::array({"left", 8000}), 0, "", json::array({"left", 8000.0})},
        {"VisionStructLight.setExposure", {{"exp", 8000}, {"id", "left"}}, 0, "", json::array({"left", 8000.0})},
        {"VisionStructLight.setExposure", json::array({8000, "left"}), -32602,
         "invalid parameter: must be string, but is unsigned integer for parameter \"id\"", nullptr},
        {"VisionStructLight.triggerHandeyeCalibrateSeq", {{"pose", {1, 2}}, {"index", -7}}, 0, "",
         json::array({-7, json::array({1.0, 2.0})})},
        {"VisionStructLight.triggerBinocularCalibrateSeq", json::array({1.5}), -32602,
         "invalid parameter: must be integer, but is float for parameter \"index\"", nullptr},
        {"VisionStructLight.addJobParameter", {{"id", 1}, {"param", missing}}, -32603,
         "internal server error: [json.exception.out_of_range.403] key 'plane_covergae' not found", nullptr},
        {"VisionStructLight.addJobParameter", {{"id", 1}, {"param", wrong}}, -32602,
         "invalid parameter: [json.exception.type_error.302] type must be number, but is string", nullptr},
        {"VisionLineLaser.openLaser", json::array({true}), -32601, "method not found: VisionLineLaser.openLaser",
         nullptr},
        {"VisionLineLaser.getActiveJob", nullptr, -32601, "method not found: VisionLineLaser.getActiveJob", nullptr},
    };
    // The helper runs each case against the service and compares results or errors with the
    // recorded calls.
    rpc_table_test::expectArgumentCases(*service_, cases, calls);
}

TEST(RpcStructLightService, KeepsTheInterfaceObjectsAlive) {
    auto vision = std::make_shared<VisionStructLight>();
    auto control = std::make_shared<SensorControl>();
    std::weak_ptr<VisionStructLight> weak_vision = vision;
    // The objects are moved in, so the service holds the only owning references.
    auto service = std::make_shared<JsonRpcService>(std::move(vision), std::move(control));
    EXPECT_FALSE(weak_vision.expired());
    service.reset();
    // Once the service is gone the vision object is destroyed, so nothing else kept a reference to
    // it.
    EXPECT_TRUE(weak_vision.expired());
    // A null vision pointer is refused at construction with invalid_argument.
    EXPECT_THROW(JsonRpcService(VisionStructLightPtr(), std::make_shared<SensorControl>()), std::invalid_argument);
}

}  // namespace
