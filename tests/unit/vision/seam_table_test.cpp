// The seam table: every joint type at poses drawn from a welding cell's
// range, under the conditions real work pieces show, through each centre
// extractor. A result is a target within the tolerance of the scene's own
// root, with the joint's frame, or a failure code with no target; never a
// success with a wrong target.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "support/scene_test_util.h"

using namespace vision_test;
using sim::render::Mat3;

namespace {

constexpr double kPi = 3.14159265358979323846;
// No success may put the target further than this from the scene's root.
constexpr double kNeverOff = 0.3;  // mm

struct JointKind {
    const char* name;
    const char* method;
    nlohmann::json joint;
};

const JointKind kJointKinds[] = {
    {"fillet", "Fillet", {{"type", "fillet"}, {"angle", 90}}},
    {"vgroove", "VGroove", {{"type", "vgroove"}, {"angle", 60}, {"depth", 6}}},
    {"lap", "Lap", {{"type", "lap"}, {"thickness", 3}}},
    {"butt", "Butt", {{"type", "butt"}, {"gap", 1}}},
};

// A pose of the work piece under the sensor: stand-off along the optical
// axis, lateral offset across the image, tilt about the seam, rotation of the
// seam in the image; `job` applies a job's detector attributes instead of the
// defaults.
struct Placement {
    double lateral;
    double standoff;
    double tilt;
    double rotation;
    bool job;
};

// Three per joint kind, none shared, so no two cases share a target.
const Placement kPlacements[4][3] = {
    {{-12, 132, 15, 8, false}, {6, 151, -20, -15, true}, {15, 168, 0, 3, false}},
    {{10, 136, -12, -5, false}, {-16, 158, 18, 12, true}, {3, 145, 5, 0, false}},
    {{-8, 142, 20, 0, false}, {12, 164, -20, 0, true}, {-3, 131, -10, 0, false}},
    {{16, 139, 10, -10, false}, {-10, 170, -17, 6, true}, {0, 153, 0, 15, false}},
};

// Where a lap's edge face is hidden, one profile leaves the seam's turn in
// the image free by one angle: the detector takes the seam square to the
// stripe, and a turned seam moves the root along the lower plate. Each lap
// pose is tried square, at the edge of the mounting condition (5 degrees)
// and beyond it (14 degrees); the root may be off by the condition's
// tolerance plus this much per degree of turn.
constexpr double kLapSquareWithin = 5.0;  // degrees
constexpr double kLapGrowth = 0.02;       // mm per degree
const double kLapTurns[] = {0, 5, -5, 14, -14};

// The turns of the seam in the image, on top of its placement's own, at
// which a joint kind is tried.
std::vector<double> turnsOf(const std::string& kind) {
    if (kind == "lap") {
        return {std::begin(kLapTurns), std::end(kLapTurns)};
    }
    return {0.0};
}

// The tolerance of a case: the condition's, and for a turned lap that plus
// the growth with the turn.
double toleranceOf(const std::string& kind, double turn, double tolerance) {
    return kind == "lap" ? tolerance + kLapGrowth * std::abs(turn) : tolerance;
}

// No success may put the target further off than kNeverOff, save a lap
// turned beyond the mounting condition, whose root is off by the turn's
// price.
double neverOffOf(const std::string& kind, double turn, double tolerance) {
    return kind == "lap" && std::abs(turn) > kLapSquareWithin ? std::max(kNeverOff, tolerance) : kNeverOff;
}

enum class Stage { None, SpatterFilter, Smooth };

struct Condition {
    const char* name;
    nlohmann::json scene;   // merged over the scene
    nlohmann::json joint;   // merged over the joint
    Stage stage;
    double tolerance;       // mm
    std::set<std::string> applies;  // joint kinds; empty: all
    bool must_find;                 // a failure code is no answer here
    bool measures = false;          // the joint's measures are checked too
};

const Condition kConditions[] = {
    {"clean", {{"noise", 0.5}}, nlohmann::json::object(), Stage::None, 0.1, {}, true, true},
    {"noise", {{"noise", 5.0}}, nlohmann::json::object(), Stage::None, 0.1, {}, true},
    {"smoothed", {{"noise", 5.0}}, nlohmann::json::object(), Stage::Smooth, 0.1, {}, true},
    {"spatter", {{"noise", 2.0}, {"spatter", 60}}, nlohmann::json::object(), Stage::SpatterFilter, 0.1, {}, true},
    {"spatter_on_stripe", {{"noise", 2.0}, {"spatter_on_stripe", 10}}, nlohmann::json::object(), Stage::None, 0.2, {}, false},
    {"reflection", {{"noise", 2.0}, {"mirror", 0.5}}, nlohmann::json::object(), Stage::None, 0.1, {}, false},
    // A previous pass on the joint: the target is its crown.
    {"bead", {{"noise", 2.0}}, {{"bead", {{"width", 4.0}, {"height", 1.0}}}}, Stage::None, 0.1, {}, true},
    {"gap", {{"noise", 2.0}}, {{"gap", 1.6}, {"root_face", 1.5}}, Stage::None, 0.1, {"vgroove", "butt"}, false, true},
    {"high_low", {{"noise", 2.0}}, {{"high_low", 1.5}, {"gap", 1.2}}, Stage::None, 0.1, {"butt"}, false, true},
};

Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 c{};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            c[r * 3 + k] = a[r * 3] * b[k] + a[r * 3 + 1] * b[3 + k] + a[r * 3 + 2] * b[6 + k];
        }
    }
    return c;
}

Mat3 rotation(double rx, double ry, double rz) { return sim::render::poseFromList({0, 0, 0, rx, ry, rz}).R; }

// rx, ry, rz (degrees) of R = Rz * Ry * Rx.
std::vector<double> eulerOf(const Mat3& R) {
    const double ry = std::asin(std::clamp(-R[6], -1.0, 1.0));
    return {std::atan2(R[7], R[8]) * 180 / kPi, ry * 180 / kPi, std::atan2(R[3], R[0]) * 180 / kPi};
}

// Angle (degrees) of the rotation between two frames.
double angleBetween(const Mat3& a, const Mat3& b) {
    double trace = 0;
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            trace += a[r * 3 + k] * b[r * 3 + k];
        }
    }
    return std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / kPi;
}

// The work piece's pose list: the seam turned by `rotation` about the
// optical axis, the piece tilted by `tilt` about its own seam.
std::vector<double> jointPose(const Placement& p) {
    const Mat3 R = mul(mul(rotation(0, 0, p.rotation), rotation(180, 0, 0)), rotation(0, p.tilt, 0));
    const auto e = eulerOf(R);
    return {p.lateral, 0.0, p.standoff, e[0], e[1], e[2]};
}

WeldDetectAttr jobAttributes() {
    WeldDetectAttr a;
    a.l1 = 2;
    a.l2 = 2;
    a.l3 = 1.5F;
    a.l4 = 1.5F;
    a.high = 3;
    a.w = 4;
    a.gap = 2;
    a.angle_min = 20;
    a.angle_max = 170;
    return a;
}

// Cases where a failure code is the right answer, though the condition asks
// for a target: the profile does not show it. A target given there is
// still held to the condition's tolerance. `condition` null: every one.
struct Refusal {
    const char* kind;
    size_t placement;
    const char* condition;
};
const Refusal kRefused[] = {
    // A lap's bead runs on from the upper plate's edge nearly along it: no
    // toe shows where its cap begins, so neither its crown nor the root
    // under it can be told.
    {"lap", 0, "bead"},
    {"lap", 1, "bead"},
    {"lap", 2, "bead"},
    // The groove tilted 18 degrees about its seam under a bead: the crown
    // is not found between the toes.
    {"vgroove", 1, "bead"},
};

bool isRefusal(const std::string& kind, size_t placement, const std::string& condition) {
    for (const auto& r : kRefused) {
        if (kind == r.kind && placement == r.placement && (r.condition == nullptr || condition == r.condition)) {
            return true;
        }
    }
    return false;
}

// The detector's measures of each joint kind against the scene's, each as
// the sheet cuts the joint: lengths within 0.1 mm, angles within 1 degree,
// the groove's cross-section within 2 %.
struct Measure {
    const char* kind;
    const char* name;
    double WeldPointInfo::*got;
    double sim::render::JointSection::*want;
    double tolerance;  // absolute; a share of the scene's value when `share`
    bool share;
};
const Measure kMeasures[] = {
    {"fillet", "angle", &WeldPointInfo::angle, &sim::render::JointSection::angle, 1.0, false},
    {"vgroove", "angle", &WeldPointInfo::angle, &sim::render::JointSection::angle, 1.0, false},
    {"vgroove", "width", &WeldPointInfo::width, &sim::render::JointSection::width, 0.1, false},
    {"vgroove", "deep", &WeldPointInfo::deep, &sim::render::JointSection::depth, 0.1, false},
    {"vgroove", "bottom_gap", &WeldPointInfo::bottom_gap, &sim::render::JointSection::gap, 0.1, false},
    {"vgroove", "sectional_area", &WeldPointInfo::sectional_area, &sim::render::JointSection::area, 0.02, true},
    {"lap", "deep", &WeldPointInfo::deep, &sim::render::JointSection::depth, 0.1, false},
    {"butt", "bottom_gap", &WeldPointInfo::bottom_gap, &sim::render::JointSection::gap, 0.1, false},
    {"butt", "width", &WeldPointInfo::width, &sim::render::JointSection::width, 0.1, false},
    {"butt", "deep", &WeldPointInfo::deep, &sim::render::JointSection::depth, 0.1, false},
};

// The measures of `kind` that miss the scene's; empty when all hold.
std::string measuresOff(const std::string& kind, const WeldPointInfo& info, const sim::render::JointSection& truth) {
    std::ostringstream off;
    for (const auto& m : kMeasures) {
        if (kind != m.kind) {
            continue;
        }
        const double got = info.*m.got;
        const double want = truth.*m.want;
        const double allowed = m.share ? m.tolerance * std::abs(want) : m.tolerance;
        if (!(std::abs(got - want) <= allowed)) {
            off << m.name << " " << got << " not " << want << "; ";
        }
    }
    return off.str();
}

struct Outcome {
    std::string label;
    int code;
    double error;  // mm, when found
    std::string kind;
    double turn;   // degrees, on top of the placement's own
};

}  // namespace

TEST(SeamTable, EveryJointPoseConditionAndExtractor) {
    CenterExtractor extractor;
    Filter filter;
    WeldDetector detector;
    LineStructureCameraCalibrator calibrator;
    std::vector<Outcome> outcomes;
    std::set<std::vector<long>> targets;  // rounded to 0.01 mm: all distinct
    size_t cases = 0;
    uint64_t frame = 1;
    uint64_t turned_frame = 1000000;
    for (size_t j = 0; j < 4; ++j) {
        const JointKind& kind = kJointKinds[j];
        for (size_t pi = 0; pi < 3; ++pi) {
            for (const double turn : turnsOf(kind.name)) {
                Placement place = kPlacements[j][pi];
                place.rotation += turn;
                ASSERT_EQ(detector.setAttribute(place.job ? jobAttributes() : WeldDetectAttr()), lvOk);
                ASSERT_EQ(detector.setMethod(kind.method), lvOk);
                for (size_t ci = 0; ci < std::size(kConditions); ++ci) {
                    const Condition& cond = kConditions[ci];
                    if (!cond.applies.empty() && cond.applies.count(kind.name) == 0) {
                        continue;
                    }
                    const double tolerance = toleranceOf(kind.name, turn, cond.tolerance);
                    nlohmann::json doc = cond.scene;
                    doc["joint"] = kind.joint;
                    doc["joint"].merge_patch(cond.joint);
                    // Each condition moves the piece a little, so every scene
                    // has a target of its own.
                    Placement moved = place;
                    moved.lateral += 0.37 * static_cast<double>(ci);
                    moved.standoff += 0.23 * static_cast<double>(ci);
                    doc["joint"]["pose"] = jointPose(moved);
                    const auto s = scene(doc);
                    const auto truth = sim::render::groundTruth(s);
                    ASSERT_TRUE(truth.has_target);
                    targets.insert({std::lround(truth.target[0] * 100), std::lround(truth.target[1] * 100),
                                    std::lround(truth.target[2] * 100)});
                    ASSERT_EQ(calibrator.initialize(truth.intrinsics, truth.distortion, truth.plane), lvOk);
                    // The extra turns draw their noise from frames of their
                    // own, so every other case keeps its frame.
                    tamo_vision::Bitmap image = draw(s, true, turn == 0.0 ? ++frame : ++turned_frame);
                    if (cond.stage == Stage::SpatterFilter) {
                        ASSERT_EQ(filter.spatter(image), lvOk);
                    }
                    for (const auto& method : extractor.getSupportNames()) {
                        std::ostringstream label;
                        label << kind.name << " at (" << place.lateral << ", " << place.standoff << ") tilt "
                              << place.tilt << " rotation " << place.rotation << (place.job ? " job" : "") << " "
                              << cond.name << " " << method;
                        SCOPED_TRACE(label.str());
                        ++cases;
                        ASSERT_EQ(extractor.setMethod(method), lvOk);
                        std::vector<Point2d> pixels;
                        ASSERT_EQ(extractor.extract(image, pixels), lvOk);
                        if (cond.stage == Stage::Smooth) {
                            std::vector<Point2d> smooth;
                            ASSERT_EQ(filter.smootherWhittaker(pixels, smooth, 2000.0, 4), lvOk);
                            pixels = smooth;
                        }
                        std::vector<tamo_vision::Point3d> points;
                        ASSERT_EQ(calibrator.toPlaneCoordinateSystem(pixels, points), lvOk);
                        WeldPointInfo info;
                        const int code = detector.detect(points, info);
                        // Whatever the case, a failure leaves no target behind.
                        EXPECT_EQ(info.target_point.empty(), code != lvOk) << "code " << code;
                        std::ostringstream wrong;
                        double err = 0;
                        if (code != lvOk) {
                            if (cond.must_find && !isRefusal(kind.name, pi, cond.name)) {
                                wrong << "code " << code << "; ";
                            }
                        } else {
                            const auto& t = info.target_point.at(0);
                            err = std::hypot(t.x - truth.target[0], t.y - truth.target[1], t.z - truth.target[2]);
                            if (!(err < tolerance)) {
                                wrong << "target " << t.x << " " << t.y << " " << t.z << " is " << err << " mm from "
                                      << truth.target[0] << " " << truth.target[1] << " " << truth.target[2] << "; ";
                            }
                            Point2d px{0, 0};
                            ASSERT_EQ(calibrator.toPixelCoordinateSystem(t.x, t.y, t.z, px), lvOk);
                            // A lap's root moves across the seam, where the
                            // small camera shows some 9 pixels per millimetre.
                            const double px_per_mm = kind.name == std::string("lap") ? 1200.0 / truth.target[2] : 5.0;
                            if (!(std::hypot(px.x - truth.target_u, px.y - truth.target_v) < px_per_mm * tolerance)) {
                                wrong << "pixel " << px.x << " " << px.y << " off " << truth.target_u << " "
                                      << truth.target_v << "; ";
                            }
                            if (cond.measures) {
                                wrong << measuresOff(kind.name, info, truth.section);
                            }
                            // The joint's frame: exact for a seam square to the
                            // stripe; one profile cannot show a seam turned in
                            // the image, so the frame may be off by that turn.
                            const double frame_off = angleBetween(rotation(t.rx, t.ry, t.rz), truth.joint_frame);
                            if (!(frame_off < 1.5 + std::abs(place.rotation))) {
                                wrong << "frame rx ry rz " << t.rx << " " << t.ry << " " << t.rz << " off by "
                                      << frame_off << " degrees; ";
                            }
                        }
                        // The one outcome a welding line must never get: a
                        // success with the torch sent somewhere else.
                        EXPECT_FALSE(code == lvOk && !(err <= neverOffOf(kind.name, turn, tolerance)))
                            << "success with a target " << err << " mm off";
                        if (code == lvOk && cond.must_find && isRefusal(kind.name, pi, cond.name)) {
                            std::cout << "accepted refusal now found: " << label.str() << "\n";
                        }
                        outcomes.push_back({label.str(), code, err, kind.name, turn});
                        EXPECT_TRUE(wrong.str().empty()) << wrong.str();
                    }
                }
            }
        }
    }
    EXPECT_EQ(targets.size() * 3, cases) << "every scene has a target of its own";
    std::map<std::string, int> failures;
    double worst = 0;
    for (const auto& o : outcomes) {
        if (o.code != lvOk) {
            ++failures[o.label.substr(0, o.label.find(' '))];
        }
        worst = std::max(worst, o.error);
    }
    for (const auto& f : failures) {
        std::cout << "failure codes for " << f.first << ": " << f.second << "\n";
    }
    std::cout << cases << " cases, worst target error " << worst << " mm\n";
    // What a lap's turn in the image costs, for the manual's figure.
    std::map<double, double> lap_worst;
    for (const auto& o : outcomes) {
        if (o.kind == "lap" && o.code == lvOk) {
            lap_worst[std::abs(o.turn)] = std::max(lap_worst[std::abs(o.turn)], o.error);
        }
    }
    for (const auto& [turn, error] : lap_worst) {
        std::cout << "lap turned " << turn << " degrees: worst target error " << error << " mm\n";
    }
}

namespace {

// A joint on the head's own camera, as the line laser runtime sees it:
// the centre extractor, the laser plane and the detector over a few frames,
// each with noise of its own. A case either must be found within the
// tolerance of the scene's root or may be refused; a target, if any, still
// holds the tolerance.
struct HeadsCameraCase {
    const char* name;
    nlohmann::json joint;
    std::vector<double> pose;
    bool must_find;
};

void expectOnTheHeadsCamera(const char* method, const std::vector<HeadsCameraCase>& cases, uint64_t frame,
                            int frames) {
    CenterExtractor extractor;
    ASSERT_EQ(extractor.setMethod("ContourCenter"), lvOk);
    WeldDetector detector;
    ASSERT_EQ(detector.setMethod(method), lvOk);
    LineStructureCameraCalibrator calibrator;
    for (const HeadsCameraCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::render::Scene s = sim::render::defaultScene();
        std::string error;
        nlohmann::json joint = c.joint;
        joint["pose"] = c.pose;
        ASSERT_TRUE(sim::render::parseScene({{"joint", joint}}, s, error)) << error;
        const auto truth = sim::render::groundTruth(s);
        ASSERT_EQ(calibrator.initialize(truth.intrinsics, truth.distortion, truth.plane), lvOk);
        for (int f = 0; f < frames; ++f) {
            std::vector<Point2d> pixels;
            ASSERT_EQ(extractor.extract(draw(s, true, ++frame, 1000), pixels), lvOk);
            std::vector<tamo_vision::Point3d> points;
            ASSERT_EQ(calibrator.toPlaneCoordinateSystem(pixels, points), lvOk);
            WeldPointInfo info;
            const int code = detector.detect(points, info);
            EXPECT_EQ(info.target_point.empty(), code != lvOk);
            if (code != lvOk) {
                EXPECT_FALSE(c.must_find) << "code " << code;
                continue;
            }
            const auto& t = info.target_point.at(0);
            EXPECT_LT(std::hypot(t.x - truth.target[0], t.y - truth.target[1], t.z - truth.target[2]), 0.1);
        }
    }
}

nlohmann::json buttJoint(double gap, double high_low) {
    return {{"type", "butt"}, {"gap", gap}, {"high_low", high_low}};
}

}  // namespace

// Butt joints with a high-low on the head's camera: the plate's side wall
// hanging into the gap takes the lower plate's last points with it through
// the profile filter, and the higher plate can hide the lower one's edge.
// The hidden edge may lie anywhere behind the higher plate: there a failure
// code is the answer.
TEST(SeamTable, ButtHighLowOnTheHeadsCamera) {
    const std::vector<HeadsCameraCase> cases = {
        {"wall takes the plate's end", buttJoint(1.0, 0.8), {11, 0, 130, 180, 14, 0}, true},
        {"edge behind the higher plate", buttJoint(0.5, 1.5), {-12, 0, 150, 180, 20, 0}, false},
        // Next to the gap, the higher plate's wall, seen down into it.
        {"wall beside the lower plate", buttJoint(1.0, 1.5), {3, 0, 140, 180, -6, 0}, true},
        // A narrow gap tilted away: the higher plate's wall runs from its
        // edge down past the lower plate, and noise puts the corner between
        // wall and plate some points into the plate.
        {"wall's corner inside the higher plate", buttJoint(0.5, 0.8), {-10, 0, 150, 180, -14, 0}, true},
        {"wall's corner inside a level plate", buttJoint(0.5, 0.0), {8, 0, 150, 180, -14, 0}, true},
        // The lower plate's own end seen down the gap, the filter taking
        // the plate's last points with it.
        {"lower plate's end down the gap", buttJoint(1.0, 0.8), {1, 0, 160, 180, 6, 0}, true},
        {"lower plate's end down the gap, far", buttJoint(1.0, 0.8), {11, 0, 170, 180, 9, 0}, true},
        // The filter keeps the higher plate's wall where it passes the
        // lower plate's height, cutting the gap in two; the wall runs on
        // under the higher plate.
        {"wall kept in the gap", buttJoint(0.5, 0.8), {5, 0, 150, 180, -20, 0}, true},
        {"wall kept in the gap, far", buttJoint(0.5, 0.8), {-5, 0, 170, 180, -17, 0}, true},
        {"wall under the higher plate", buttJoint(0.5, 0.8), {10, 0, 160, 180, -20, 0}, true},
    };
    expectOnTheHeadsCamera("Butt", cases, 500, 3);
    // A frame whose noise put the corner between the higher plate's short
    // wall and the plate well into the plate.
    expectOnTheHeadsCamera("Butt", {{"short wall's corner far into the plate", buttJoint(2.0, 1.5),
                                     {5, 0, 170, 180, -9, 0}, true}},
                           117, 1);
}

// Laps, fillets and V-grooves tilted about their seam on the head's camera. A lap
// tilted towards the camera shows the upper plate's edge face, whose trace
// leans in the profile, so its points low on the face lie off the edge
// along the plate. A fillet tilted so shows one face out to where the
// stripe leaves it, past a hole the filter made.
TEST(SeamTable, TiltedJointsOnTheHeadsCamera) {
    const nlohmann::json lap = {{"type", "lap"}, {"thickness", 3}};
    expectOnTheHeadsCamera("Lap",
                           {
                               {"lap tilted 20 degrees", lap, {5, 0, 154, 180, 20, 0}, true},
                               {"lap tilted 18 degrees, far", lap, {-4, 0, 170, 180, 18, 0}, true},
                               {"lap tilted 20 degrees, near", lap, {0, 0, 135, 180, 20, 0}, true},
                           },
                           700, 8);
    const nlohmann::json fillet = {{"type", "fillet"}, {"angle", 90}};
    expectOnTheHeadsCamera("Fillet", {{"fillet tilted 15 degrees, near", fillet, {-12, 0, 132, 180, 15, 0}, true}},
                           800, 3);
    // The root faces below the walls show down the gap; their first
    // points lie next to the walls' lines.
    const nlohmann::json vgroove = {
        {"type", "vgroove"}, {"angle", 60}, {"depth", 6}, {"gap", 1.6}, {"root_face", 1.5}};
    expectOnTheHeadsCamera("VGroove",
                           {
                               {"root gap tilted -12 degrees, turned", vgroove, {10, 0, 136, 180, -12, -5}, true},
                               {"root gap tilted -15 degrees, near", vgroove, {-5, 0, 130, 180, -15, 0}, true},
                               {"root gap tilted -5 degrees", vgroove, {10, 0, 150, 180, -5, 0}, true},
                               {"root gap tilted 10 degrees, far", vgroove, {7, 0, 170, 180, 10, 0}, true},
                               // One wall's lower end unseen: it seems to end
                               // well above the other.
                               {"root gap tilted 20 degrees, a foot unseen", vgroove, {3, 0, 150, 180, 20, 0}, false},
                               {"root gap tilted -12 degrees, a foot unseen", vgroove, {8, 0, 170, 180, -12, 0}, false},
                           },
                           900, 3);
}

// The truths the table holds the detector to, worked out by hand for the
// default pose: the piece faces the camera 150 mm away and the sheet comes
// from (0, -60, 0) through (0, 0, 150), so a point at depth Z into the piece
// lies on the sheet at z = 150 - Z, y = -60 + 0.4 z: depths stretch by
// sqrt(1 + 0.4^2) on the sheet, widths across the seam stay.
TEST(SeamTruth, CrownAndCutFromTheSceneGeometry) {
    const double stretch = std::sqrt(1 + 0.4 * 0.4);
    auto truthOf = [](const nlohmann::json& joint) { return sim::render::groundTruth(scene({{"joint", joint}})); };
    {
        // A 4 mm bead 1 mm high in a 90 degree fillet: toes 2 mm deep on
        // the faces, the crown 1 mm above their line.
        const auto t = truthOf({{"type", "fillet"}, {"bead", {{"width", 4.0}, {"height", 1.0}}}});
        ASSERT_TRUE(t.has_target);
        EXPECT_NEAR(t.target[0], 0.0, 1e-9);
        EXPECT_NEAR(t.target[1], -60 + 0.4 * 147, 1e-9);
        EXPECT_NEAR(t.target[2], 147.0, 1e-9);
        EXPECT_NEAR(t.section.angle, 2 * std::atan(1 / stretch) * 180 / kPi, 1e-9);
    }
    {
        const auto t = truthOf({{"type", "vgroove"}, {"angle", 60}, {"depth", 6}});
        const double width = 12 * std::tan(kPi / 6);
        EXPECT_NEAR(t.target[2], 150.0, 1e-9);
        EXPECT_NEAR(t.section.width, width, 1e-9);
        EXPECT_NEAR(t.section.depth, 6 * stretch, 1e-9);
        EXPECT_NEAR(t.section.gap, 0.0, 1e-9);
        EXPECT_NEAR(t.section.angle, 2 * std::atan(width / 2 / (6 * stretch)) * 180 / kPi, 1e-9);
        EXPECT_NEAR(t.section.area, 0.5 * width * 6 * stretch, 1e-9);
    }
    {
        // The root gap's middle at the top of the root faces; the walls'
        // lines meet below it.
        const auto t = truthOf({{"type", "vgroove"}, {"angle", 60}, {"depth", 6}, {"gap", 2}, {"root_face", 1}});
        EXPECT_NEAR(t.target[2], 150.0, 1e-9);
        EXPECT_NEAR(t.section.gap, 2.0, 1e-9);
        EXPECT_NEAR(t.section.width, 12 * std::tan(kPi / 6) + 2, 1e-9);
        EXPECT_NEAR(t.section.area, 0.5 * (t.section.width + 2) * 6 * stretch, 1e-9);
    }
    {
        const auto t = truthOf({{"type", "butt"}, {"gap", 1}, {"high_low", 1.5}});
        EXPECT_NEAR(t.target[2], 150.0 - 0.75, 1e-9);
        EXPECT_NEAR(t.section.gap, 1.0, 1e-9);
        EXPECT_NEAR(t.section.depth, 1.5 * stretch, 1e-9);
    }
    {
        const auto t = truthOf({{"type", "lap"}, {"thickness", 3}});
        EXPECT_NEAR(t.section.depth, 3 * stretch, 1e-9);
        EXPECT_TRUE(std::isnan(t.section.angle));
    }
    {
        // A 4.8 mm bead 1.5 mm high over a 1 mm root gap of a 60 degree
        // groove: its toes on the walls 1.9 / tan 30 degrees above the
        // gap, its crown 1.5 mm above them; the walls' lines would meet
        // 0.5 / tan 30 degrees below the gap.
        const auto t = truthOf({{"type", "vgroove"}, {"gap", 1.0}, {"bead", {{"width", 4.8}, {"height", 1.5}}}});
        const double crown = 1.9 / std::tan(kPi / 6) + 1.5;
        EXPECT_NEAR(t.target[0], 0.0, 1e-9);
        EXPECT_NEAR(t.target[1], -60 + 0.4 * (150 - crown), 1e-9);
        EXPECT_NEAR(t.target[2], 150 - crown, 1e-9);
    }
    {
        // A 4 mm bead 1 mm high over a butt standing 1.5 mm high-low: its
        // toes 2 mm either side of the seam on either plate, its crown 1 mm
        // from the middle of their chord, square to it.
        const auto t = truthOf({{"type", "butt"}, {"gap", 1}, {"high_low", 1.5}, {"bead", {{"width", 4.0}, {"height", 1.0}}}});
        const double chord = std::hypot(4.0, 1.5);
        EXPECT_NEAR(t.target[0], -1.5 / chord, 1e-9);
        EXPECT_NEAR(t.target[2], 150 - (0.75 + 4.0 / chord), 1e-9);
    }
}
