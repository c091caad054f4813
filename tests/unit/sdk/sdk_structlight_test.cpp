// The structured-light client class against a scripted SOF server: every
// request it sends, checked against the method table written out here from
// the daemon's published method list (names, parameter names, JSON kinds),
// and the conversion of canned results into the operations' types.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>

#include "scripted_sof_server.h"
#include <brontal/vision_sdk.h>

namespace {

using namespace sdktest;

// Parses a captured request text; malformed JSON from the client throws out of the json library
// and fails the test rather than matching nothing.
json request(const std::string& text) { return json::parse(text); }

// The JSON kind a parameter must arrive as.
std::string kindOf(const json& v) {
    // The order of checks decides the kind: booleans come first, and integers before the general
    // number test, because is_number is also true for integers. For example 3 gives "integer"
    // while 3.5 gives "number".
    if (v.is_boolean()) return "boolean";
    if (v.is_number_integer()) return "integer";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

// One entry of the method table. The server answers `method` with `result`, and `call` runs the
// matching client operation and checks the converted value. The keys of params are the only
// parameter names the request may carry.
struct Row {
    std::string method;
    std::map<std::string, std::string> params;  // name -> JSON kind
    json result;                                // what the server answers
    std::function<void(VisionStructLight&)> call;
};

// Six points of six zeros each; the point-cloud rows check only that six entries come back.
json sixBySix() { return json::array({{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0},
                                      {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}); }

// A whole algorithm object as the server returns it for one job. The getJobParameters row reads
// limit_max 700 and the three-element sensor_origin_world back out of it, with the keys used
// exactly as written here.
json stereoAlg() {
    return {{"plate_thickness", 6},     {"plane_thickness", 1.5},    {"weld_search_distance", 4},
            {"grid_voxel_size", 0.25},  {"plane_covergae", 0.02},    {"limit_min", -500},
            {"limit_max", 700},         {"sor_filter_number", 12},   {"sor_filter_threshold", 1.25},
            {"sensor_origin_world", {1, 2, 3}}};
}

// Every listed key gets min_ 0.5 and max_ 40, and the limit pair gets -1000 and 1000. For example
// "sor_filter_threshold" yields max_sor_filter_threshold = 40, which the range row checks.
json stereoRange() {
    json alg;
    for (const char* key : {"plate_thickness", "plane_thickness", "weld_search_distance", "grid_voxel_size",
                            "plane_covergae", "sor_filter_number", "sor_filter_threshold"}) {
        alg[std::string("min_") + key] = 0.5;
        alg[std::string("max_") + key] = 40;
    }
    alg["min_limit"] = -1000;
    alg["max_limit"] = 1000;
    return {{"camera_range", {{"min_exposure", 20}, {"max_exposure", 100000}, {"min_gain", 0}, {"max_gain", 24}}},
            {"alg_range", alg}};
}

// Camera {18000, 3} and plate_thickness 8; the request-text test expects these to be sent as the
// doubles 18000.0, 3.0 and 8.0.
JobStructLightParam job() {
    JobStructLightParam p;
    p.camera = {18000, 3};
    p.alg.plate_thickness = 8;
    return p;
}

// The table has 46 rows, and the first test asserts that count after keying the rows by method
// name, so a duplicated name would shrink the map and fail there.
std::vector<Row> rows() {
    using V = VisionStructLight;
    // The lambdas capture id by value because they run after rows() has returned.
    const std::string id = "left";
    return {
        {"openDlp", {{"enable", "boolean"}}, 0, [](V& v) { EXPECT_EQ(v.openDlp(true), 0); }},
        {"triggerPhoto", {}, 0, [](V& v) { EXPECT_EQ(v.triggerPhoto(), 0); }},
        {"getDlpStatus", {}, true, [](V& v) { EXPECT_TRUE(v.getDlpStatus()); }},
        {"setBrightness", {{"value", "number"}}, 0, [](V& v) { EXPECT_EQ(v.setBrightness(0.5f), 0); }},
        {"getBrightness", {}, 0.75, [](V& v) { EXPECT_EQ(v.getBrightness(), 0.75f); }},
        {"getCameraMode", {{"id", "string"}}, "Trigger", [=](V& v) { EXPECT_EQ(v.getCameraMode(id), Trigger); }},
        {"setExposure", {{"id", "string"}, {"exp", "number"}}, 0, [=](V& v) { EXPECT_EQ(v.setExposure(id, 8000.5f), 0); }},
        {"getExposure", {{"id", "string"}}, 8000.5, [=](V& v) { EXPECT_EQ(v.getExposure(id), 8000.5f); }},
        {"setGain", {{"id", "string"}, {"gain", "number"}}, 0, [=](V& v) { EXPECT_EQ(v.setGain(id, 2.5f), 0); }},
        {"getGain", {{"id", "string"}}, 2.5, [=](V& v) { EXPECT_EQ(v.getGain(id), 2.5f); }},
        {"setFrameRate", {{"id", "string"}, {"rate", "number"}}, 0, [=](V& v) { EXPECT_EQ(v.setFrameRate(id, 30.5f), 0); }},
        {"getFrameRate", {{"id", "string"}}, 30.5, [=](V& v) { EXPECT_EQ(v.getFrameRate(id), 30.5f); }},
        {"startCameraCalibrate", {}, 0, [](V& v) { EXPECT_EQ(v.startCameraCalibrate(), 0); }},
        {"startBinocularCalibrate", {}, 0, [](V& v) { EXPECT_EQ(v.startBinocularCalibrate(), 0); }},
        {"startHandEyeCalibrate", {}, 0, [](V& v) { EXPECT_EQ(v.startHandEyeCalibrate(), 0); }},
        {"triggerCameraCalibrateSeq", {{"index", "integer"}}, 0, [](V& v) { EXPECT_EQ(v.triggerCameraCalibrateSeq(2), 0); }},
        {"triggerBinocularCalibrateSeq", {{"index", "integer"}}, 0, [](V& v) { EXPECT_EQ(v.triggerBinocularCalibrateSeq(3), 0); }},
        {"triggerHandeyeCalibrateSeq", {{"index", "integer"}, {"pose", "array"}}, 0,
         [](V& v) { EXPECT_EQ(v.triggerHandeyeCalibrateSeq(5, {1, 2, 3, 0.1, 0.2, 0.3}), 0); }},
        {"execCameraCalibrate", {}, -1, [](V& v) { EXPECT_EQ(v.execCameraCalibrate(), -1); }},
        {"execBinocularCalibrate", {}, 0, [](V& v) { EXPECT_EQ(v.execBinocularCalibrate(), 0); }},
        {"execHandEyeCalibrate", {}, 0, [](V& v) { EXPECT_EQ(v.execHandEyeCalibrate(), 0); }},
        {"getCameraCalibrateStatus", {}, 1, [](V& v) { EXPECT_EQ(v.getCameraCalibrateStatus(), 1); }},
        {"getBinocularCalibrateStatus", {}, 2, [](V& v) { EXPECT_EQ(v.getBinocularCalibrateStatus(), 2); }},
        {"getHandeyeCalibrateStatus", {}, 3, [](V& v) { EXPECT_EQ(v.getHandeyeCalibrateStatus(), 3); }},
        {"getCameraIntrinsics", {}, {1, 2}, [](V& v) { EXPECT_EQ(v.getCameraIntrinsics(), (std::vector<double>{1, 2})); }},
        {"getCameraDistortion", {}, {3}, [](V& v) { EXPECT_EQ(v.getCameraDistortion(), (std::vector<double>{3})); }},
        {"getBinocularCalibrateResult", {}, {4, 5.5}, [](V& v) { EXPECT_EQ(v.getBinocularCalibrateResult(), (std::vector<double>{4, 5.5})); }},
        {"getHandEyeCalibrateResult", {}, {6}, [](V& v) { EXPECT_EQ(v.getHandEyeCalibrateResult(), (std::vector<double>{6})); }},
        {"getCameraCalibrateErrors", {}, 0.125, [](V& v) { EXPECT_EQ(v.getCameraCalibrateErrors(), 0.125); }},
        {"getBinocularCalibrateErrors", {}, 0.25, [](V& v) { EXPECT_EQ(v.getBinocularCalibrateErrors(), 0.25); }},
        {"getHandEyeCalibrateErrors", {}, 0.5, [](V& v) { EXPECT_EQ(v.getHandEyeCalibrateErrors(), 0.5); }},
        {"setWeldTemplate", {{"index", "integer"}}, 0, [](V& v) { EXPECT_EQ(v.setWeldTemplate(3), 0); }},
        {"getWeldTemplate", {}, 0, [](V& v) { EXPECT_EQ(v.getWeldTemplate(), 0); }},
        {"getDetectIsOk", {}, 0, [](V& v) { EXPECT_EQ(v.getDetectIsOk(), 0); }},
        {"getWeldDetectMethods", {}, {"", "", "", "", "", ""},
         [](V& v) { EXPECT_EQ(v.getWeldDetectMethods(), std::vector<std::string>(6)); }},
        {"setWeldDetectMethod", {{"method", "string"}}, 0, [](V& v) { EXPECT_EQ(v.setWeldDetectMethod("Fillet"), 0); }},
        {"getWeldDetectMethod", {}, "", [](V& v) { EXPECT_EQ(v.getWeldDetectMethod(), ""); }},
        {"addJobParameter", {{"id", "integer"}, {"param", "object"}}, 0, [](V& v) { EXPECT_EQ(v.addJobParameter(7, job()), 0); }},
        {"activeJobParameter", {{"id", "integer"}}, 0, [](V& v) { EXPECT_EQ(v.activeJobParameter(7), 0); }},
        {"removeJobParameter", {{"id", "integer"}}, 0, [](V& v) { EXPECT_EQ(v.removeJobParameter(7), 0); }},
        {"getJobParameters", {}, json::array({json::array({9, {{"camera", {{"exposure", 900}, {"gain", 3}}}, {"alg", stereoAlg()}}})}),
         [](V& v) {
             // The canned result is a list of [id, job] pairs and the client turns it into a map
             // keyed by id, so at(9) reaches the single job and throws if the id was lost.
             const auto jobs = v.getJobParameters();
             ASSERT_EQ(jobs.size(), 1u);
             EXPECT_EQ(jobs.at(9).camera.exposure, 900);
             EXPECT_EQ(jobs.at(9).alg.limit_max, 700);
             EXPECT_EQ(jobs.at(9).alg.sensor_origin_world, (std::vector<double>{1, 2, 3}));
         }},
        {"getJobParametersRange", {}, stereoRange(),
         [](V& v) {
             // Each expected value comes from stereoRange(): max_gain 24 from camera_range, 40
             // from the loop and min_limit -1000 set outside it.
             const auto range = v.getJobParametersRange();
             EXPECT_EQ(range.camera_range.max_gain, 24);
             EXPECT_EQ(range.alg_range.max_sor_filter_threshold, 40);
             EXPECT_EQ(range.alg_range.min_limit, -1000);
         }},
        {"getPointCloud", {}, sixBySix(), [](V& v) { EXPECT_EQ(v.getPointCloud().size(), 6u); }},
        {"getCentralPointCloud", {}, sixBySix(), [](V& v) { EXPECT_EQ(v.getCentralPointCloud().size(), 6u); }},
        {"recordPointCloud", {}, -1, [](V& v) { EXPECT_EQ(v.recordPointCloud(), -1); }},
        {"getWeldTarget", {}, json::array({{1.5, 2, 3, 0, 0, 0}}),
         [](V& v) { EXPECT_EQ(v.getWeldTarget(), (std::vector<std::vector<double>>{{1.5, 2, 3, 0, 0, 0}})); }},
    };
}

// Runs `f` on its own thread with a deadline, so a lost reply fails the
// test instead of hanging it.
void within(const std::function<void()>& f) {
    // std::launch::async forces a new thread, so wait_for can time out while the call is still
    // blocked.
    auto done = std::async(std::launch::async, f);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the call did not return";
    // get() rethrows on this thread whatever f threw, which lets EXPECT_ANY_THROW wrapped around
    // within() see an exception from the call.
    done.get();
}

// Drives all 46 operations against one server that knows every method, then checks each captured
// request against its row: one request per call, the full method name, and the name and JSON kind
// of every parameter.
TEST(SdkStructLight, EveryOperationSendsItsRowAndReadsItsResult) {
    const auto table = rows();
    std::map<std::string, json> results;
    for (const auto& row : table) {
        // Keys carry the "VisionStructLight." prefix because that is the method name the client
        // sends on the wire.
        results["VisionStructLight." + row.method] = row.result;
    }
    ASSERT_EQ(results.size(), 46u);
    ScriptedSofServer server([&](Peer& peer, const std::string& text) {
        const json r = request(text);
        // value("method", "") gives an empty name for a request without a method; that name
        // matches no row and gets the error reply.
        const auto it = results.find(r.value("method", ""));
        if (it == results.end()) {
            // An unknown method gets JSON-RPC error -32601 with the request's own id, so a
            // misnamed call fails inside its row instead of waiting for a reply.
            peer.reply(json{{"jsonrpc", "2.0"}, {"id", r["id"]},
                            {"error", {{"code", -32601}, {"message", "method not found"}}}}.dump());
        } else {
            peer.result(r, it->second);
        }
    });
    VisionSdk sdk("127.0.0.1", server.port());
    auto light = sdk.getStructLight();
    // The getter has to hand out the same object every time; the rows all run on this one pointer.
    ASSERT_EQ(light, sdk.getStructLight());
    for (const auto& row : table) {
        SCOPED_TRACE(row.method);
        // Counting before the call proves the call sends exactly one request. A retry or an extra
        // request would raise the count by more than one.
        const size_t seen = server.requestCount();
        within([&] { row.call(*light); });
        ASSERT_EQ(server.requestCount(), seen + 1);
        const json sent = request(server.requests().back());
        EXPECT_EQ(sent["jsonrpc"], "2.0");
        EXPECT_EQ(sent["method"], "VisionStructLight." + row.method);
        // An operation without parameters must leave out "params" altogether; an empty object
        // fails here.
        if (row.params.empty()) {
            EXPECT_FALSE(sent.contains("params")) << sent;
            continue;
        }
        ASSERT_TRUE(sent["params"].is_object()) << sent;
        std::map<std::string, std::string> kinds;
        // Recording the kind of every sent name means both an extra parameter and a missing one
        // make the two maps differ.
        for (const auto& [name, value] : sent["params"].items()) {
            kinds[name] = kindOf(value);
        }
        // A float widened to double may land on an integral value; the
        // table's "number" takes both.
        for (auto& [name, kind] : kinds) {
            // Only a parameter the table marks "number" is relaxed. A parameter marked "integer"
            // that arrives with a fraction still fails, and so does a "number" that arrives as a
            // string.
            if (kind == "integer" && row.params.count(name) && row.params.at(name) == "number") {
                kind = "number";
            }
        }
        EXPECT_EQ(kinds, row.params) << sent;
    }
}

// Checks exact values rather than kinds: a float argument after widening to double, integer job
// fields sent as doubles, and the camera id kept apart from the request id.
TEST(SdkStructLight, RequestTextsOfACameraSetterAndAJob) {
    // Every request is answered with result 0, so both calls return normally and leave exactly two
    // requests.
    ScriptedSofServer server([](Peer& peer, const std::string& text) { peer.result(request(text), 0); });
    VisionSdk sdk("127.0.0.1", server.port());
    auto light = sdk.getStructLight();
    within([&] { light->setExposure("right", 0.7f); });
    within([&] { light->addJobParameter(2, job()); });
    ASSERT_EQ(server.requestCount(), 2u);
    // "id" inside "params" is the camera; the request's own id stays the
    // request identifier.
    const json exposure = request(server.requests()[0]);
    // 0.7f widened to double is 0.699999988079071, so the expected params use that exact double
    // and not 0.7.
    EXPECT_EQ(exposure["params"], (json{{"id", "right"}, {"exp", 0.699999988079071}}));
    EXPECT_TRUE(exposure["id"].is_string());
    EXPECT_NE(exposure["id"], "right");
    const json add = request(server.requests()[1]);
    EXPECT_EQ(add["params"]["id"], 2);
    // The job's integer-looking values 18000 and 3 go out as doubles, so the comparison uses
    // 18000.0 and 3.0.
    EXPECT_EQ(add["params"]["param"]["camera"], (json{{"exposure", 18000.0}, {"gain", 3.0}}));
    EXPECT_EQ(add["params"]["param"]["alg"]["plate_thickness"], 8.0);
}

TEST(SdkStructLight, ResultsReadAsTheirTypesWithTheEnumFallback) {
    // `next` is written here and read by the handler on the server's thread; each write comes
    // before the within() call whose request reads it.
    json next;
    ScriptedSofServer server([&](Peer& peer, const std::string& text) { peer.result(request(text), next); });
    VisionSdk sdk("127.0.0.1", server.port());
    auto light = sdk.getStructLight();
    next = stereoRange();
    // With max_gain removed the range can no longer be converted; any exception type passes, since
    // only the raise is required.
    next["camera_range"].erase("max_gain");
    EXPECT_ANY_THROW(within([&] { light->getJobParametersRange(); }));
    // Only the exact name reads as Continuous; anything else falls back
    // to Trigger rather than failing the call.
    const std::vector<std::pair<json, CameraMode>> modes = {
        {"Continuous", Continuous}, {"Trigger", Trigger}, {"continuous", Trigger},
        {"Sideways", Trigger},      {1, Trigger},         {nullptr, Trigger}};
    // Each value from the table is served in turn; for example "continuous" in lower case and the
    // integer 1 must both give Trigger.
    for (const auto& [value, mode] : modes) {
        next = value;
        within([&] { EXPECT_EQ(light->getCameraMode("left"), mode) << value; });
    }
}

// Every request is answered with error -32601. The client has to rethrow it as JsonRpcException
// carrying that same code, not report some other error type.
TEST(SdkStructLight, AnErrorAnswerRaisesItsCode) {
    ScriptedSofServer server([](Peer& peer, const std::string& text) {
        const json r = request(text);
        peer.reply(json{{"jsonrpc", "2.0"}, {"id", r["id"]},
                        {"error", {{"code", -32601}, {"message", "method not found"}}}}.dump());
    });
    VisionSdk sdk("127.0.0.1", server.port());
    try {
        within([&] { sdk.getStructLight()->getDlpStatus(); });
        // Reached only when the call returned normally, which means the error answer was
        // swallowed.
        FAIL() << "no exception";
    } catch (const jsonrpccxx::JsonRpcException& e) {
        EXPECT_EQ(e.Code(), -32601);
    }
}

}  // namespace
