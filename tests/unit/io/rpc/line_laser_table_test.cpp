// The line-laser method table through JsonRpcService::handleRequest, over
// recording fakes of the two interface classes, generated from their lists.
#include <map>
#include <memory>
#include <mutex>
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
#include "vision_linelaser.h"

namespace {

using rpc_table_test::calls;

// Builds a job whose only varying field is the camera exposure. The other fields are fixed, so
// jobs built from different exposures can be told apart, and each one converts to JSON with both
// its camera and alg parts filled in.
JobLineLaserParam job(double exposure) {
    JobLineLaserParam p;
    p.camera.exposure = exposure;
    p.camera.gain = 2;
    p.alg.center_extract_method = "ContourCenter";
    p.alg.weld_detect_method = "Fillet";
    p.alg.l1 = 0.5f;
    return p;
}

// The keys are written as 2 then 1, but std::map iterates in key order. The getJobParameters
// expectation in ResultsTravelInTheirJsonForms therefore lists [1, job(100)] before [2, job(200)].
std::map<int, JobLineLaserParam> jobs() { return {{2, job(200)}, {1, job(100)}}; }

}  // namespace

// The results only this mode has.
template <>
struct rpc_table_test::Canned<std::map<int, JobLineLaserParam>> {
    // ResultsTravelInTheirJsonForms expects the getJobParameters reply to be exactly this map,
    // serialised as an array of [key, value] pairs.
    static std::map<int, JobLineLaserParam> value() { return jobs(); }
};
template <>
struct rpc_table_test::Canned<JobLineLaserParamRange> {
    // A default-constructed range. ResultsTravelInTheirJsonForms compares the reply with its JSON
    // form and requires its alg_range to hold a center_extract_method key.
    static JobLineLaserParamRange value() { return {}; }
};

// Not an operation of the list.
VisionLineLaser::~VisionLineLaser() = default;

// Fakes come from the same lists that lineLaserMethods expands. Each listed operation records its
// name and arguments into calls, so the tests can see which operation a request reached and with
// what values.
RPC_TABLE_FAKES(VisionLineLaser, BRONTAL_VISION_LINELASER_METHODS)
RPC_TABLE_FAKES(SensorControl, BRONTAL_SENSOR_CONTROL_METHODS)

namespace {

using rpc_table_test::Method;

// The line-laser table written out by hand, in registration order: the
// method names and their parameter names in positional order, as clients
// and the client library send them. The code's list must say the same.
const std::vector<Method> kHandTable = {
    {"VisionLineLaser.openLaser", {"enable"}},
    {"VisionLineLaser.getLaserStatus", {}},
    {"VisionLineLaser.getLaserTime", {}},
    {"VisionLineLaser.setBrightness", {"value"}},
    {"VisionLineLaser.getBrightness", {}},
    {"VisionLineLaser.setExposure", {"exp"}},
    {"VisionLineLaser.getExposure", {}},
    {"VisionLineLaser.setGain", {"gain"}},
    {"VisionLineLaser.getGain", {}},
    {"VisionLineLaser.getTemperature", {}},
    {"VisionLineLaser.setFrameRate", {"rate"}},
    {"VisionLineLaser.getFrameRate", {}},
    {"VisionLineLaser.getSystemRate", {}},
    {"VisionLineLaser.setMLEnable", {"enable"}},
    {"VisionLineLaser.getMLEnable", {}},
    {"VisionLineLaser.setFLEnable", {"enable"}},
    {"VisionLineLaser.getFLEnable", {}},
    {"VisionLineLaser.setSmoothEnable", {"enable"}},
    {"VisionLineLaser.getSmoothEnable", {}},
    {"VisionLineLaser.setStreamEnable", {"enable"}},
    {"VisionLineLaser.getStreamStatus", {}},
    {"VisionLineLaser.takePhoto", {}},
    {"VisionLineLaser.getRecordVedioStatus", {}},
    {"VisionLineLaser.recordVedioEnable", {"rate"}},
    {"VisionLineLaser.recordVedioDisable", {}},
    {"VisionLineLaser.startCameraCalibrate", {}},
    {"VisionLineLaser.startLineStructureCalibrate", {}},
    {"VisionLineLaser.startHandEyeCalibrate", {}},
    {"VisionLineLaser.triggerCameraCalibrateSeq", {"index"}},
    {"VisionLineLaser.triggerLineStructureCalibrateSeq", {"index", "exposure1", "exposure2"}},
    {"VisionLineLaser.triggerHandeyeCalibrateSeq", {"index", "pose"}},
    {"VisionLineLaser.execCameraCalibrate", {}},
    {"VisionLineLaser.execLineStructureCalibrate", {}},
    {"VisionLineLaser.execHandEyeCalibrate", {}},
    {"VisionLineLaser.getCameraCalibrateStatus", {}},
    {"VisionLineLaser.getLineStructureCalibrateStatus", {}},
    {"VisionLineLaser.getHandeyeCalibrateStatus", {}},
    {"VisionLineLaser.getCameraIntrinsics", {}},
    {"VisionLineLaser.getCameraDistortion", {}},
    {"VisionLineLaser.getLineStructureCalibrateResult", {}},
    {"VisionLineLaser.getHandEyeCalibrateResult", {}},
    {"VisionLineLaser.getCameraCalibrateErrors", {}},
    {"VisionLineLaser.getLineStructureCalibrateErrors", {}},
    {"VisionLineLaser.getLineStructureSystemErrors", {"threshold"}},
    {"VisionLineLaser.getHandEyeCalibrateErrors", {}},
    {"VisionLineLaser.setWeldTemplate", {"index"}},
    {"VisionLineLaser.getWeldTemplate", {}},
    {"VisionLineLaser.getDetectIsOk", {}},
    {"VisionLineLaser.getCloudPlane", {}},
    {"VisionLineLaser.getCentralExtractionMethods", {}},
    {"VisionLineLaser.setCentralExtractionMethod", {"method"}},
    {"VisionLineLaser.getCentralExtractionMethod", {}},
    {"VisionLineLaser.getWeldDetectMethods", {}},
    {"VisionLineLaser.setWeldDetectMethod", {"method"}},
    {"VisionLineLaser.getWeldDetectMethod", {}},
    {"VisionLineLaser.addJobParameter", {"id", "param"}},
    {"VisionLineLaser.activeJobParameter", {"id"}},
    {"VisionLineLaser.getActiveJob", {}},
    {"VisionLineLaser.removeJobParameter", {"id"}},
    {"VisionLineLaser.getJobParameters", {}},
    {"VisionLineLaser.getJobParametersRange", {}},
    {"VisionLineLaser.getCentralPointPixelcoordinate", {}},
    {"VisionLineLaser.getCentralPointCloud", {}},
    {"VisionLineLaser.getWeldTargetPixelcoordinate", {}},
    {"VisionLineLaser.getWeldTarget", {}},
    {"VisionLineLaser.getWeldFeature", {}},
    {"VisionLineLaser.toRobotBase", {"points", "tcp_pose"}},
    {"VisionLineLaser.getWeldTargetFromRobotBase", {"tcp_pose"}},
    {"VisionLineLaser.getWeldWidth", {}},
    {"VisionLineLaser.getWeldDepth", {}},
    {"VisionLineLaser.getWeldArea", {}},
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

// The list the daemon registers from.
std::vector<Method> lineLaserMethods() {
    // Each X row stringises the operation name and prefixes its class. The row's remaining
    // arguments must be string literals, because they initialise the vector of parameter names. A
    // row with none gives an empty list.
    std::vector<Method> out;
#define X(operation, ...) out.push_back({"VisionLineLaser." #operation, {__VA_ARGS__}});
    // Vision rows are expanded before sensor-control rows, which is the order the hand table
    // keeps.
    BRONTAL_VISION_LINELASER_METHODS(X)
#undef X
#define X(operation, ...) out.push_back({"SensorControl." #operation, {__VA_ARGS__}});
    BRONTAL_SENSOR_CONTROL_METHODS(X)
#undef X
    return out;
}

// A value of the right JSON type for every parameter name of the table,
// exact in float so the double sees what was sent.
json sample(const std::string& method, const std::string& param) {
    // Every parameter name in kHandTable needs a branch here. Names that share a branch get the
    // same value and JSON type, so each branch's type must suit every parameter with those names.
    if (param == "enable") return true;
    // recordVedioEnable gets the integer 5, while every other "rate" gets 12.5. ArgumentsAndErrors
    // shows a float is refused where an integer is required, so one value cannot serve both.
    if (param == "rate") return method == "VisionLineLaser.recordVedioEnable" ? json(5) : json(12.5);
    // 0.25 is exact in binary float. After conversion the recorded argument still equals the value
    // sent, and the comparison with the positional array holds.
    if (param == "value" || param == "threshold") return 0.25;
    if (param == "exp" || param == "exposure1") return 20000;
    if (param == "gain" || param == "exposure2") return 3.5;
    if (param == "index" || param == "id") return 3;
    // Pose samples carry six numbers.
    if (param == "pose" || param == "tcp_pose") return json::array({1, 2, 3, 0.5, 0.25, 0});
    // Two points of six numbers each, so the test sends a nested list rather than a flat one.
    if (param == "points") return json::array({json::array({1, 2, 3, 4, 5, 6}), json::array({6, 5, 4, 3, 2, 1})});
    if (param == "method") return "Fillet";
    // Goes through the job type's JSON conversion, so the argument's fields match those a full job
    // carries.
    if (param == "param") return json(job(500));
    if (param == "sn" || param == "version" || param == "name") return "abc.run";
    // ADD_FAILURE marks the test failed but lets it continue. The null return still sends the
    // request, and the failure names the missing parameter.
    ADD_FAILURE() << "no sample for " << param;
    return nullptr;
}

class RpcLineLaserTable : public ::testing::Test {
protected:
    // calls is shared by every test and every fake. Without this clear, records from an earlier
    // test would reach the next test's checks.
    void SetUp() override { calls.clear(); }
    // Each test gets a new service over new fakes.
    std::shared_ptr<JsonRpcService> service_ =
        std::make_shared<JsonRpcService>(std::make_shared<VisionLineLaser>(), std::make_shared<SensorControl>());

    // Goes through the shared helper, which leaves "params" out of the request when params is
    // null.
    json call(const std::string& method, const json& params, const json& id = 1) {
        return rpc_table_test::call(*service_, method, params, id);
    }
};

// Pins the generated list to the hand-written one row by row.
TEST(RpcLineLaserMethodList, MatchesTheHandTable) {
    const auto code = lineLaserMethods();
    ASSERT_EQ(kHandTable.size(), 83u);
    // The loop indexes kHandTable with the generated list's indices. Stopping here on a size
    // mismatch keeps it in range.
    ASSERT_EQ(code.size(), kHandTable.size());
    for (size_t i = 0; i < code.size(); ++i) {
        SCOPED_TRACE(kHandTable[i].name);
        EXPECT_EQ(code[i].name, kHandTable[i].name) << "row " << i + 1;
        EXPECT_EQ(code[i].params, kHandTable[i].params) << "row " << i + 1;
    }
}

// Every method of the hand table answers by its names and by position, and
// hands the arguments to its operation in the table's order.
TEST_F(RpcLineLaserTable, EveryMethodByNameAndByPosition) {
    // The service must register no methods beyond the 83 rows of the table.
    EXPECT_EQ(service_->methodCount(), 83u);
    rpc_table_test::expectEveryMethodAnswers(*service_, kHandTable, calls, sample);
}

TEST_F(RpcLineLaserTable, EachRowReachesTheFakeOfItsOperation) {
    rpc_table_test::expectEachRowReachesItsOperation(*service_, kHandTable, calls, sample);
}

TEST_F(RpcLineLaserTable, ResultsTravelInTheirJsonForms) {
    // Each case sends no params and compares only the "result" member of the reply with the
    // expected JSON.
    struct Case {
        const char* method;
        json result;
    };
    // getJobParameters is expected as the map's [key, value] pair array. getSystemTime is expected
    // as an unsigned number, and getBrightness as the exact digits the reply must carry.
    const Case cases[] = {
        {"VisionLineLaser.getBrightness", json::parse("0.699999988079071")},
        {"VisionLineLaser.getLaserStatus", true},
        {"VisionLineLaser.getWeldArea", 1.5},
        {"VisionLineLaser.getCloudPlane", json::parse("[[1.0,2.0],[3.0,4.0]]")},
        {"VisionLineLaser.getWeldDetectMethods", json::parse(R"(["a","b"])")},
        {"VisionLineLaser.getJobParameters", json::array({json::array({1, job(100)}), json::array({2, job(200)})})},
        {"VisionLineLaser.getJobParametersRange", json(JobLineLaserParamRange{})},
        {"SensorControl.getDeviceStatus", "Ready"},
        {"SensorControl.getSystemTime", 1700000000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const json reply = call(c.method, nullptr);
        EXPECT_EQ(reply["result"], c.result);
    }
    // Checks the raw reply text, not just its parsed value: the keys come out as id, jsonrpc,
    // result, and the brightness keeps all of its digits.
    EXPECT_EQ(service_->handleRequest(R"({"jsonrpc":"2.0","id":1,"method":"VisionLineLaser.getBrightness"})"),
              R"({"id":1,"jsonrpc":"2.0","result":0.699999988079071})");
    // EXPECT_EQ above would also pass for a signed integer of the same value. This line pins the
    // JSON number kind.
    EXPECT_TRUE(call("SensorControl.getSystemTime", nullptr)["result"].is_number_unsigned());
    EXPECT_EQ(call("VisionLineLaser.getJobParametersRange", nullptr)["result"]["alg_range"].count("center_extract_method"),
              1u);
}

TEST_F(RpcLineLaserTable, ArgumentsAndErrors) {
    // Named arguments may arrive in any order. For example, {exposure2: 3000, index: 1, exposure1:
    // 20000} reaches the operation as [1, 20000.0, 3000.0]. An unknown name counts as missing the
    // expected one, and "true" or 1 is not a boolean. A missing key inside a structured argument
    // gives -32603, while a wrong type inside it gives -32602. The other mode's methods are simply
    // not found.
    const std::vector<rpc_table_test::ArgumentCase> cases = {
        {"VisionLineLaser.triggerLineStructureCalibrateSeq", {{"exposure2", 3000}, {"index", 1}, {"exposure1", 20000}}, 0, "",
         json::array({1, 20000.0, 3000.0})},
        {"VisionLineLaser.triggerLineStructureCalibrateSeq", json::array({1, 1000.5, 20.25}), 0, "",
         json::array({1, 1000.5, 20.25})},
        {"VisionLineLaser.setExposure", {{"exp", 5000}}, 0, "", json::array({5000.0})},
        {"VisionLineLaser.setExposure", {{"exposure", 5000}}, -32602, "invalid parameter: missing named parameter \"exp\"", nullptr},
        {"VisionLineLaser.openLaser", json::array({"true"}), -32602,
         "invalid parameter: must be boolean, but is string for parameter \"enable\"", nullptr},
        {"VisionLineLaser.openLaser", json::array({1}), -32602,
         "invalid parameter: must be boolean, but is unsigned integer for parameter \"enable\"", nullptr},
        {"VisionLineLaser.triggerCameraCalibrateSeq", json::array({1.5}), -32602,
         "invalid parameter: must be integer, but is float for parameter \"index\"", nullptr},
        {"VisionLineLaser.addJobParameter", {{"id", 1}, {"param", {{"camera", {{"exposure", 1}, {"gain", 1}}}}}}, -32603,
         "internal server error: [json.exception.out_of_range.403] key 'alg' not found", nullptr},
        {"VisionLineLaser.addJobParameter", {{"id", 1}, {"param", {{"camera", {{"exposure", "x"}, {"gain", 1}}}}}}, -32602,
         "invalid parameter: [json.exception.type_error.302] type must be number, but is string", nullptr},
        {"VisionStructLight.openDlp", json::array({true}), -32601, "method not found: VisionStructLight.openDlp", nullptr},
        {"VisionStructLight.getPointCloud", nullptr, -32601, "method not found: VisionStructLight.getPointCloud", nullptr},
    };
    // Calls are cleared before each case, so a refused case must leave nothing recorded.
    rpc_table_test::expectArgumentCases(*service_, cases, calls);
}

// A long point list is answered whole and in order, although the operation
// is handed it a slice at a time.
TEST_F(RpcLineLaserTable, LongPointListIsAnsweredWhole) {
    // For i = 3, the request holds [3,0.5,-2,1e3,0,7] and the reply must hold
    // [3.0,0.5,-2.0,1000.0,0.0,7.0]. The values pass through as doubles and are written back in
    // float form.
    constexpr int kPoints = 100000;
    std::string request =
        R"({"jsonrpc":"2.0","id":7,"method":"VisionLineLaser.toRobotBase","params":{"tcp_pose":[1,2,3,0,0,0],"points":[)";
    std::string expected = R"({"id":7,"jsonrpc":"2.0","result":[)";
    for (int i = 0; i < kPoints; ++i) {
        const std::string n = std::to_string(i);
        // Only the first point has no leading comma.
        request += (i ? ",[" : "[") + n + ",0.5,-2,1e3,0,7]";
        expected += (i ? ",[" : "[") + n + ".0,0.5,-2.0,1000.0,0.0,7.0]";
    }
    request += "]}}";
    expected += "]}";
    const std::string reply = service_->handleRequest(request);
    // A plain EXPECT_EQ would print both multi-megabyte strings on failure. This prints only the
    // first 200 bytes and the size.
    EXPECT_TRUE(reply == expected) << reply.substr(0, 200) << " ... (" << reply.size() << " bytes)";
    size_t seen = 0;
    // Each recorded call is one slice, and it carries the same tcp_pose.
    for (const auto& c : calls) {
        EXPECT_EQ(c.first, "toRobotBase");
        EXPECT_EQ(c.second[1], json::array({1, 2, 3, 0, 0, 0}));
        // Each slice's first x must equal the number of points already seen. Slices therefore
        // arrive in order, with no gap and no overlap.
        EXPECT_EQ(c.second[0][0][0], static_cast<double>(seen));
        seen += c.second[0].size();
    }
    EXPECT_EQ(seen, static_cast<size_t>(kPoints));
    // More than one call shows that the list really was split into slices.
    EXPECT_GT(calls.size(), 1u);
}

TEST_F(RpcLineLaserTable, NotificationRunsNothingAndGuardAnswersUnserialisableReplies) {
    // A request without an id is a notification. It gets an empty reply and must reach no
    // operation.
    EXPECT_EQ(service_->handleRequest(R"({"jsonrpc":"2.0","method":"VisionLineLaser.openLaser","params":{"enable":true}})"), "");
    EXPECT_TRUE(calls.empty());

    // A raw 0xFF byte inside the method string. The reply must still be JSON that json::parse
    // accepts, reported as a parse error with a null id.
    const std::string reply = service_->handleRequest("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}");
    const json parsed = json::parse(reply);
    EXPECT_EQ(parsed["error"]["code"], -32700);
    EXPECT_TRUE(parsed["id"].is_null());
    const std::string message = parsed["error"]["message"];
    EXPECT_EQ(message.rfind("parse error: ", 0), 0u) << message;
    EXPECT_NE(message.find("0xFF"), std::string::npos) << message;
    // The raw reply must begin with the error object, in this key order and with this code.
    EXPECT_EQ(reply.rfind(R"({"error":{"code":-32700,"message":"parse error: )", 0), 0u);
}

TEST(RpcLineLaserService, KeepsTheInterfaceObjectsAlive) {
    auto vision = std::make_shared<VisionLineLaser>();
    auto control = std::make_shared<SensorControl>();
    std::weak_ptr<VisionLineLaser> weak_vision = vision;
    std::weak_ptr<SensorControl> weak_control = control;
    // The constructor takes over ownership of both objects from the moved-from pointers.
    auto service = std::make_shared<JsonRpcService>(std::move(vision), std::move(control));
    // The weak pointers are the only other references, so the service alone keeps both objects
    // alive.
    EXPECT_FALSE(weak_vision.expired());
    EXPECT_FALSE(weak_control.expired());
    // getLaserStatus answers with a reply that contains true.
    EXPECT_NE(service->handleRequest(R"({"jsonrpc":"2.0","id":1,"method":"VisionLineLaser.getLaserStatus"})").find("true"),
              std::string::npos);
    // Destroying the service must release both objects.
    service.reset();
    EXPECT_TRUE(weak_vision.expired());
    EXPECT_TRUE(weak_control.expired());
    // A null vision pointer is rejected when the service is constructed.
    EXPECT_THROW(JsonRpcService(VisionLineLaserPtr(), std::make_shared<SensorControl>()), std::invalid_argument);
}

}  // namespace
