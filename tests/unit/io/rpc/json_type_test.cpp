/*
 * Tests the JSON form of the line-laser and stereo job records, their range records, the two
 * device enums and int-keyed job maps, using the nlohmann json type. Two helpers drive most
 * checks: text dumps a value to compact JSON, and roundTrip writes, parses and reads it back.
 * Comparing the two texts shows that nothing was lost or renamed on the way. The tests pin default
 * values, key names and order, float widening, how sets and maps are read, which fields stay
 * assigned when reading fails, non-finite numbers and the enum fallback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "io/rpc/json_type.h"

namespace {

// A record is compared through its JSON form: two records are equal when
// they serialise to the same text, and floats keep their bit pattern through
// the widened double.
template <typename T>
std::string text(const T& value) {
    // dump() gives compact text with no spaces and object keys in sorted order, which is why every
    // expected string in these tests lists keys alphabetically.
    return json(value).dump();
}

template <typename T>
T roundTrip(const T& value) {
    // Goes through text rather than copying the json value, so the reader only sees what the
    // writer emitted; a key written under one name and read under another fails here.
    return json::parse(json(value).dump()).get<T>();
}

// Fills all sixteen fields with distinct values 0.1, 1.8, 3.5 and so on, so a reader that mixed up
// two keys, such as a min and its max, would change the dumped text.
StereoWeldDetecParamsRange stereoRange() {
    StereoWeldDetecParamsRange r{};
    double v = 0.1;
    for (double* f : {&r.min_plate_thickness, &r.max_plate_thickness, &r.min_plane_thickness,
                      &r.max_plane_thickness, &r.min_weld_search_distance, &r.max_weld_search_distance,
                      &r.min_grid_voxel_size, &r.max_grid_voxel_size, &r.min_plane_covergae,
                      &r.max_plane_covergae, &r.min_limit, &r.max_limit, &r.min_sor_filter_number,
                      &r.max_sor_filter_number, &r.min_sor_filter_threshold, &r.max_sor_filter_threshold}) {
        *f = v;
        // After a few steps the running sum is not an exact decimal, which also checks that such
        // doubles survive dump and parse unchanged.
        v += 1.7;
    }
    return r;
}

}  // namespace

// Pins the defaults that the JSON tests rely on: every length and angle of WeldDetectParams is 1
// except high, which is 5, and the range minima are 0 while the maxima are 10, 50 or 180.
TEST(RecordsTypes, Defaults) {
    const WeldDetectParams w;
    EXPECT_TRUE(w.center_extract_method.empty());
    EXPECT_TRUE(w.weld_detect_method.empty());
    for (float f : {w.l1, w.l2, w.l3, w.l4, w.w, w.angle_min, w.angle_max}) {
        EXPECT_EQ(f, 1.0f);
    }
    EXPECT_EQ(w.high, 5.0f);

    const WeldDetectParamsRange r;
    EXPECT_TRUE(r.center_extract_methods.empty());
    EXPECT_TRUE(r.weld_detect_methods.empty());
    for (float f : {r.min_l1, r.min_l2, r.min_l3, r.min_l4, r.min_high, r.min_w, r.min_angle_min, r.min_angle_max}) {
        EXPECT_EQ(f, 0.0f);
    }
    for (float f : {r.max_l1, r.max_l2, r.max_l3, r.max_l4, r.max_w}) {
        EXPECT_EQ(f, 10.0f);
    }
    EXPECT_EQ(r.max_high, 50.0f);
    EXPECT_EQ(r.max_angle_min, 180.0f);
    EXPECT_EQ(r.max_angle_max, 180.0f);

    const StereoWeldDetecParams s;
    EXPECT_EQ(s.grid_voxel_size, 0.3);  // the double literal, not a widened float
    EXPECT_EQ(s.plane_covergae, 0.01);
    // The origin defaults to three zeros; FailuresKeepEarlierFieldsAndNameTheProblem checks that
    // this value stays in place when reading fails before it.
    EXPECT_EQ(s.sensor_origin_world, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(s.limit_min, -1000);
    EXPECT_EQ(s.sor_filter_number, 10);

    const CameraParamsRange c;
    EXPECT_EQ(c.max_exposure, 100000);
    EXPECT_EQ(c.max_gain, 100000);
    // As integers Fault is 2 and Continuous is 1, but the JSON form uses enumerator names, and the
    // number 2 reads back as Ready.
    EXPECT_EQ(static_cast<int>(Fault), 2);
    EXPECT_EQ(static_cast<int>(Continuous), 1);
}

TEST(RecordsJson, DefaultLineLaserJobText) {
    // Nested records are written under alg and camera, keys are sorted at each level, floats gain
    // a trailing .0, and empty method names stay as empty strings.
    EXPECT_EQ(text(JobLineLaserParam{}),
              R"({"alg":{"angle_max":1.0,"angle_min":1.0,"center_extract_method":"","high":5.0,)"
              R"("l1":1.0,"l2":1.0,"l3":1.0,"l4":1.0,"w":1.0,"weld_detect_method":""},)"
              R"("camera":{"exposure":0.0,"gain":0.0}})");
    // sor_filter_number is written as 10.0 although its default is the whole number 10, so it is
    // held as a floating value; limit_min and limit_max default to -1000 and 1000.
    EXPECT_EQ(text(JobStructLightParam{}.alg),
              R"({"grid_voxel_size":0.3,"limit_max":1000.0,"limit_min":-1000.0,"plane_covergae":0.01,)"
              R"("plane_thickness":1.0,"plate_thickness":5.0,"sensor_origin_world":[0.0,0.0,0.0],)"
              R"("sor_filter_number":10.0,"sor_filter_threshold":1.0,"weld_search_distance":5.0})");
}

// The range record holds plural set fields but writes them under the singular keys, and the sets
// dump in sorted order: {"steger", "gravity"} comes out as ["gravity","steger"].
TEST(RecordsJson, RangeKeysAreSingularAndSorted) {
    JobLineLaserParamRange r;
    r.alg_range.center_extract_methods = {"steger", "gravity"};
    r.alg_range.weld_detect_methods = {"v"};
    const json j = r;
    EXPECT_EQ(j.at("alg_range").at("center_extract_method"), json({"gravity", "steger"}));
    EXPECT_EQ(j.at("alg_range").at("weld_detect_method"), json({"v"}));
    EXPECT_FALSE(j.at("alg_range").contains("center_extract_methods"));
    // The camera range keeps its defaults and is written under camera_range next to alg_range.
    EXPECT_EQ(j.at("camera_range").at("max_gain"), 100000.0);
}

// Fills each of the four job records with values away from the defaults, then checks that writing,
// parsing and reading give back the same text.
TEST(RecordsJson, EveryRecordRoundTrips) {
    JobLineLaserParam line;
    line.camera = {1234.5, 0.1};
    line.alg.center_extract_method = "gravity";
    line.alg.weld_detect_method = "fillet \xe7\x84\x8a";  // non-ASCII passes unchanged
    line.alg.l1 = 0.1f;
    line.alg.l2 = 0.7f;
    line.alg.l3 = -3.25f;
    // The largest finite float and the smallest subnormal float must both survive widening to
    // double, printing and narrowing back.
    line.alg.l4 = std::numeric_limits<float>::max();
    line.alg.high = std::numeric_limits<float>::denorm_min();
    line.alg.w = 1e-7f;
    line.alg.angle_min = 33.3f;
    line.alg.angle_max = 179.99f;

    JobStructLightParam stereo;
    stereo.camera = {0.3, 7};
    stereo.alg.plane_covergae = 0.123456789012345;
    // 1e300 is beyond float range, so this list only comes back whole because its elements are
    // doubles; it also has four entries rather than the default three.
    stereo.alg.sensor_origin_world = {1.5, -2.25, 1e300, 0.1};

    JobLineLaserParamRange line_range;
    line_range.alg_range.center_extract_methods = {"a", "b"};
    line_range.alg_range.max_high = 0.1f;
    line_range.camera_range.min_gain = -1;

    // The camera range stays at its defaults and the algorithm range comes from stereoRange, whose
    // sixteen distinct values catch swapped keys.
    JobStructLightParamRange stereo_range{CameraParamsRange{}, stereoRange()};

    EXPECT_EQ(text(roundTrip(line)), text(line));
    EXPECT_EQ(text(roundTrip(stereo)), text(stereo));
    EXPECT_EQ(text(roundTrip(line_range)), text(line_range));
    EXPECT_EQ(text(roundTrip(stereo_range)), text(stereo_range));

    // A float travels as its widened double and comes back as the same float.
    EXPECT_EQ(json(line.alg).at("l1").dump(), "0.10000000149011612");
    // 0.7f widened to double prints as 0.699999988079071, the shortest text that reads back to
    // that double; narrowing that double gives exactly 0.7f again, as the checks below show for
    // l1.
    EXPECT_EQ(json(line.alg).at("l2").dump(), "0.699999988079071");
    const WeldDetectParams back = roundTrip(line.alg);
    EXPECT_EQ(back.l1, 0.1f);
    EXPECT_EQ(back.l4, std::numeric_limits<float>::max());
    EXPECT_EQ(back.high, std::numeric_limits<float>::denorm_min());
    EXPECT_EQ(back.weld_detect_method, line.alg.weld_detect_method);
    // A decimal 0.1 read into a float is the float nearest 0.1.
    EXPECT_EQ(json::parse(R"({"center_extract_method":"","weld_detect_method":"","l1":0.1,"l2":1,"l3":1,)"
                          R"("l4":1,"high":5,"w":1,"angle_min":1,"angle_max":1})")
                  .get<WeldDetectParams>()
                  .l1,
              0.1f);
    EXPECT_EQ(roundTrip(stereo).alg.sensor_origin_world, stereo.alg.sensor_origin_world);
}

// Fields are looked up by name, so key order does not matter, and unknown keys such as zzz and
// camera_range are passed over without error.
TEST(RecordsJson, KeysInAnyOrderAndExtraKeysReadTheSame) {
    const json j = json::parse(R"({"zzz":1,"gain":2.5,"exposure":3,"camera_range":{}})");
    const CameraParams c = j.get<CameraParams>();
    EXPECT_EQ(c.exposure, 3);
    EXPECT_EQ(c.gain, 2.5);
}

TEST(RecordsJson, SetsSortAndCollapseDuplicates) {
    // Starts from a complete serialised range, so the only key that differs from the defaults is
    // the one under test.
    json j = JobLineLaserParamRange{}.alg_range;
    j["center_extract_method"] = {"b", "a", "a"};
    WeldDetectParamsRange r;
    r.center_extract_methods = {"old"};
    // Reading replaces the set rather than merging into it: "old" is dropped and the duplicate "a"
    // collapses, leaving {a, b}.
    j.get_to(r);
    EXPECT_EQ(r.center_extract_methods, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(json(r).at("center_extract_method").dump(), R"(["a","b"])");
}

// Each input fails at a different point; the test checks that the exception text names the key or
// the type, and for two inputs which fields were already assigned.
TEST(RecordsJson, FailuresKeepEarlierFieldsAndNameTheProblem) {
    struct Case {
        const char* name;
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {"missing list", R"({"plate_thickness":9,"plane_thickness":9,"weld_search_distance":9,"grid_voxel_size":9,)"
                         R"("plane_covergae":9,"limit_min":9,"limit_max":9,"sor_filter_number":9,)"
                         R"("sor_filter_threshold":9})",
         "key 'sensor_origin_world' not found"},
        {"text for a number", R"({"plate_thickness":9,"plane_thickness":"1"})", "type must be number, but is string"},
        {"not an object", R"([1,2])", "cannot use at() with array"},
        {"number list holds text", R"({"plate_thickness":9,"plane_thickness":9,"weld_search_distance":9,)"
                                   R"("grid_voxel_size":9,"plane_covergae":9,"limit_min":9,"limit_max":9,)"
                                   R"("sor_filter_number":9,"sor_filter_threshold":9,"sensor_origin_world":["x"]})",
         "type must be number, but is string"},
    };
    for (const auto& c : cases) {
        StereoWeldDetecParams p;
        try {
            // Reading assigns fields one at a time into p and stops at the first failure, so
            // fields before it keep their new values and fields after it keep their old ones.
            json::parse(c.input).get_to(p);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const json::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        if (std::string(c.name) == "missing list") {
            EXPECT_EQ(p.sor_filter_threshold, 9);  // assigned before the failure
            EXPECT_EQ(p.sensor_origin_world, (std::vector<double>{0, 0, 0}));
        }
        if (std::string(c.name) == "text for a number") {
            // The text "1" for plane_thickness is the failing field: plate_thickness already holds
            // 9, while plane_thickness keeps its default 1 and weld_search_distance its default 5,
            // so fields are read in plate, plane, weld order.
            EXPECT_EQ(p.plate_thickness, 9);
            EXPECT_EQ(p.plane_thickness, 1);
            EXPECT_EQ(p.weld_search_distance, 5);
        }
    }

    StereoWeldDetecParams p;
    json j = p;
    j["sensor_origin_world"] = json::array();
    // An empty array is accepted for the origin and clears it, so the reader requires no length
    // for this list.
    j.get_to(p);
    EXPECT_TRUE(p.sensor_origin_world.empty());

    // A single name where a set is expected and the other way round.
    json line = WeldDetectParams{};
    line["center_extract_method"] = {"a"};
    // The plain record wants one string for the method, so an array is a type_error; the range
    // wants an array, so a lone string is one too.
    EXPECT_THROW(line.get<WeldDetectParams>(), json::type_error);
    json range = WeldDetectParamsRange{};
    range["center_extract_method"] = "a";
    EXPECT_THROW(range.get<WeldDetectParamsRange>(), json::type_error);
    json cam = CameraParamsRange{};
    cam.erase("max_gain");
    // Range fields are required as well: removing max_gain raises out_of_range rather than keeping
    // the default 100000.
    EXPECT_THROW(cam.get<CameraParamsRange>(), json::out_of_range);
}

TEST(RecordsJson, NonFiniteNumbersCannotComeBack) {
    CameraParams c;
    c.gain = std::numeric_limits<double>::infinity();
    c.exposure = std::nan("");
    const std::string s = text(c);
    // JSON has no infinity or NaN, so both are written as null; reading null back into a double
    // throws type_error.
    EXPECT_EQ(s, R"({"exposure":null,"gain":null})");
    EXPECT_THROW(json::parse(s).get<CameraParams>(), json::type_error);
}

// Reading never throws for these enums: an unknown or miscased name, a number, null or an object
// all give the first enumerator, Ready or Trigger. Writing uses names, and a value outside the
// enumerators is written as the first name.
TEST(RecordsJson, EnumsByNameWithFirstAsFallback) {
    const struct {
        json in;
        DeviceStatus status;
        CameraMode mode;
    } cases[] = {
        {"Ready", Ready, Trigger},       {"Running", Running, Trigger}, {"Fault", Fault, Trigger},
        {"Busy", Ready, Trigger},        {"ready", Ready, Trigger},     {2, Ready, Trigger},
        {nullptr, Ready, Trigger},       {"Continuous", Ready, Continuous},
        {"continuous", Ready, Trigger},  {json::object(), Ready, Trigger},
    };
    for (const auto& c : cases) {
        // Each input is read as both enums, so "Continuous" is a valid CameraMode but falls back
        // to Ready as a DeviceStatus.
        EXPECT_EQ(c.in.get<DeviceStatus>(), c.status) << c.in.dump();
        EXPECT_EQ(c.in.get<CameraMode>(), c.mode) << c.in.dump();
    }
    EXPECT_EQ(json(Running).dump(), R"("Running")");
    EXPECT_EQ(json(Continuous).dump(), R"("Continuous")");
    EXPECT_EQ(json(static_cast<DeviceStatus>(7)).dump(), R"("Ready")");
    EXPECT_EQ(json(static_cast<CameraMode>(-1)).dump(), R"("Trigger")");
}

// An int-keyed map is written as an array of [key, value] pairs in key order, here -1 before 3,
// since JSON object keys can only be strings.
TEST(RecordsJson, JobMapsTravelAsPairs) {
    std::map<int, JobLineLaserParam> jobs;
    jobs[3].alg.high = 7;
    jobs[-1].camera.gain = 2;
    const json j = jobs;
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0][0], -1);
    EXPECT_EQ(j[1][0], 3);
    EXPECT_EQ(j[1][1].at("alg").at("high"), 7.0);
    EXPECT_EQ(text(j.get<std::map<int, JobLineLaserParam>>()), text(jobs));

    // Two pairs with one number: the first stays.
    JobStructLightParam a;
    a.alg.limit_max = 1;
    JobStructLightParam b;
    b.alg.limit_max = 2;
    std::map<int, JobStructLightParam> read;
    read[9] = {};
    // The earlier entry 9 in the target map is cleared first. Pairs are then inserted in order,
    // and a later pair with a key already present is ignored, so key 1 keeps limit_max 1 from a.
    json::array({json::array({1, a}), json::array({1, b})}).get_to(read);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.at(1).alg.limit_max, 1);

    // An empty array empties the map.
    json::array().get_to(read);
    EXPECT_TRUE(read.empty());

    try {
        // An object keyed by number text is refused with type_error rather than having its keys
        // converted.
        json::parse(R"({"1":{}})").get<std::map<int, JobStructLightParam>>();
        ADD_FAILURE() << "object accepted as a job map";
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be array, but is object"), std::string::npos) << e.what();
    }
}
