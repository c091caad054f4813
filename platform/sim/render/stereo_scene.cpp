// The stereo head's scene as JSON, its truth as files, and the head both
// cameras share (scene.json reloaded while the daemon runs).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>

#include "sim/stereo_render.h"
#include "render_pixels.h"
#include "geometry.h"

namespace sim {
namespace render {

namespace {

using namespace geo;

// One name serves both the binary file that writeStereoTruth writes into the state directory and
// the "left_pixels.file" entry of truth.json, so a reader of the JSON can find the pixel record.
constexpr const char* kTruthPixelsFile = "truth_left.bin";

// Rejects keys of an object that are not in `known`.
bool onlyKeys(const nlohmann::json& obj, const char* where, std::initializer_list<const char*> known,
              std::string& error) {
    // A non-object is rejected here before any key lookups, so the field readers below only ever
    // see objects that have already passed this check.
    if (!obj.is_object()) {
        error = std::string("\"") + where + "\" must be an object";
        return false;
    }
    // Each key is compared by string against every entry of `known`, and the first unknown key in
    // the object's iteration order is the one reported.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool ok = false;
        for (const char* k : known) {
            ok = ok || it.key() == k;
        }
        if (!ok) {
            error = std::string("unknown key \"") + it.key() + "\" in \"" + where + "\"";
            return false;
        }
    }
    return true;
}

// An absent key succeeds and leaves `out` untouched, so callers preload the default and get it
// back when the JSON omits the field; NaN and infinities are rejected even when the JSON holds
// them.
bool number(const nlohmann::json& obj, const char* key, const char* where, double& out, std::string& error) {
    const auto it = obj.find(key);
    if (it == obj.end()) {
        return true;
    }
    if (!it->is_number() || !std::isfinite(it->get<double>())) {
        error = std::string("\"") + where + "." + key + "\" must be a finite number";
        return false;
    }
    out = it->get<double>();
    return true;
}

bool integer(const nlohmann::json& obj, const char* key, const char* where, int& out, std::string& error) {
    // Seeding from `out` keeps the caller's default when the key is absent, because number() then
    // never writes `v`.
    double v = out;
    if (!number(obj, key, where, v, error)) {
        return false;
    }
    // Fractions and magnitudes above 1e6 are refused, which also keeps the cast to int in range:
    // 640 passes, 640.5 and 2e6 fail.
    if (v != std::floor(v) || std::fabs(v) > 1e6) {
        error = std::string("\"") + where + "." + key + "\" must be a whole number";
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// An absent key leaves `out` as it was; a present one must be an array of exactly `n` finite
// numbers, so a 4-element "point" fails rather than being truncated.
bool list(const nlohmann::json& obj, const char* key, const char* where, size_t n, std::vector<double>& out,
          std::string& error) {
    const auto it = obj.find(key);
    if (it == obj.end()) {
        return true;
    }
    const std::string name = std::string("\"") + where + "." + key + "\"";
    if (!it->is_array() || it->size() != n) {
        error = name + " needs " + std::to_string(n) + " numbers";
        return false;
    }
    out.clear();
    for (const auto& v : *it) {
        if (!v.is_number() || !std::isfinite(v.get<double>())) {
            error = name + " needs finite numbers";
            return false;
        }
        out.push_back(v.get<double>());
    }
    return true;
}

bool vec3(const nlohmann::json& obj, const char* key, const char* where, Vec3& out, std::string& error) {
    // Starting `v` from the current value means an absent key writes the old three components back
    // unchanged.
    std::vector<double> v(out.begin(), out.end());
    if (!list(obj, key, where, 3, v, error)) {
        return false;
    }
    out = {v[0], v[1], v[2]};
    return true;
}

bool pose(const nlohmann::json& obj, const char* key, const char* where, Pose& out, std::string& error) {
    // The presence check is needed because `v` starts empty: without it, an absent key would pass
    // an empty list to poseFromList.
    if (!obj.contains(key)) {
        return true;
    }
    std::vector<double> v;
    if (!list(obj, key, where, 6, v, error)) {
        return false;
    }
    out = poseFromList(v);
    return true;
}

bool camera(const nlohmann::json& c, const char* where, CameraModel& cam, std::string& error) {
    // Fields missing from the JSON keep the values already in `cam` (the default head's or earlier
    // ones). "pose" is allowed so the right camera's pose, which the caller reads separately,
    // passes the key check.
    if (!onlyKeys(c, where, {"width", "height", "fx", "fy", "cx", "cy", "distortion", "pose"}, error) ||
        !integer(c, "width", where, cam.width, error) || !integer(c, "height", where, cam.height, error) ||
        !number(c, "fx", where, cam.fx, error) || !number(c, "fy", where, cam.fy, error) ||
        !number(c, "cx", where, cam.cx, error) || !number(c, "cy", where, cam.cy, error)) {
        return false;
    }
    // The coefficients go through a vector because list() fills vectors; when "distortion" is
    // absent the copy writes the old five values back.
    std::vector<double> d(cam.distortion.begin(), cam.distortion.end());
    if (!list(c, "distortion", where, 5, d, error)) {
        return false;
    }
    std::copy(d.begin(), d.end(), cam.distortion.begin());
    // The range check runs on the merged result, so a width given alone is tested against the
    // default height; the negated form `!(fx > 0)` also rejects NaN.
    if (cam.width < 8 || cam.height < 8 || cam.width > 8192 || cam.height > 8192 || !(cam.fx > 0) ||
        !(cam.fy > 0)) {
        error = std::string("\"") + where + "\": size or focal length out of range";
        return false;
    }
    return true;
}

template <typename Fn>
bool eachOf(const nlohmann::json& doc, const char* key, std::string& error, const Fn& fn) {
    // An absent key is success with nothing done. Items run in order and stop at the first one
    // that fails, so items before it have already been appended to the scene.
    const auto it = doc.find(key);
    if (it == doc.end()) {
        return true;
    }
    if (!it->is_array()) {
        error = std::string("\"") + key + "\" must be a list";
        return false;
    }
    for (const auto& item : *it) {
        if (!fn(item)) {
            return false;
        }
    }
    return true;
}

// A joint's faces as clipped planes (see the header for its frame).
bool joint(const nlohmann::json& j, StereoScene& s, std::string& error) {
    // A missing "type" means fillet. Defaults are the pose list {0, 0, 380, 180, 0, 0}, an angle
    // of 60 for a vgroove or 90 for a fillet, and a depth of 8.
    if (!onlyKeys(j, "joints[]", {"type", "pose", "angle", "depth"}, error)) {
        return false;
    }
    const std::string type = j.value("type", std::string("fillet"));
    if (type != "fillet" && type != "vgroove") {
        error = "unknown joint type \"" + type + "\" (fillet, vgroove)";
        return false;
    }
    const bool groove = type == "vgroove";
    Pose p = poseFromList({0, 0, 380, 180, 0, 0});
    double angle = groove ? 60.0 : 90.0;
    double depth = 8.0;
    if (!pose(j, "pose", "joints[]", p, error) || !number(j, "angle", "joints[]", angle, error) ||
        !number(j, "depth", "joints[]", depth, error)) {
        return false;
    }
    if (!(angle > 0 && angle < 180) || !(depth > 0)) {
        error = "a joint needs 0 < angle < 180 and depth > 0";
        return false;
    }
    // Half the opening angle in radians, angle/2 * pi/180: 90 gives pi/4 and 60 gives pi/6.
    const double half = angle * 3.14159265358979323846 / 360.0;
    // Only the rotation is applied, so directions use toLeft alone and points are built as
    // add(root, toLeft(offset)).
    auto toLeft = [&](const Vec3& v) { return mul(p.R, v); };
    const Vec3 root = p.t;
    // Side -1 and side +1 each give one face. The normal (cos h, 0, -side sin h) is perpendicular
    // to the face direction (side sin h, 0, cos h): their dot product is side sin h cos h - side
    // sin h cos h = 0.
    for (const double side : {-1.0, 1.0}) {
        // The face runs from the root along (side sin, 0, cos).
        StereoScene::Plane face;
        face.point = root;
        face.normal = toLeft({std::cos(half), 0, -side * std::sin(half)});
        face.clip_point = root;
        face.clip_dir = toLeft({side, 0, 0});
        // In a groove each face gets a second clip at the joint's depth, plus a flat top plane.
        // That top sits at x = side * depth * tan(h), where the face line reaches z = depth: for
        // angle 60 and depth 8 that is 8 * tan 30° ≈ 4.62. A fillet adds 2 planes and a vgroove
        // adds 4, each top being pushed before its face.
        if (groove) {
            face.clip2_point = add(root, toLeft({0, 0, depth}));
            face.clip2_dir = toLeft({0, 0, -1});
            const double w = depth * std::tan(half);
            StereoScene::Plane top;
            top.point = add(root, toLeft({side * w, 0, depth}));
            top.normal = toLeft({0, 0, 1});
            top.clip_point = top.point;
            top.clip_dir = toLeft({side, 0, 0});
            s.planes.push_back(top);
        }
        s.planes.push_back(face);
    }
    return true;
}

// The pose is left out here; toJson adds it for the right camera only.
nlohmann::json cameraJson(const CameraModel& c) {
    return {{"width", c.width}, {"height", c.height}, {"fx", c.fx}, {"fy", c.fy}, {"cx", c.cx}, {"cy", c.cy},
            {"distortion", c.distortion}};
}

nlohmann::json vecJson(const Vec3& v) { return {v[0], v[1], v[2]}; }

// The 3x3 camera matrix read row by row: [fx 0 cx; 0 fy cy; 0 0 1].
std::vector<double> intrinsics(const CameraModel& c) { return {c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1}; }

}  // namespace

bool parseStereoScene(const nlohmann::json& doc, StereoScene& s, std::string& error) {
    // Each call starts from the default head, so any field the document omits keeps its default
    // and a null document yields the default head unchanged. When this returns false, `s` may be
    // only partly filled and must not be used.
    s = defaultStereoHeadScene();
    if (doc.is_null()) {
        return true;
    }
    if (!onlyKeys(doc, "scene",
                  {"left", "right", "projector", "planes", "joints", "spheres", "boxes", "patches", "albedo",
                   "board", "robot", "ambient", "falloff", "power", "noise"},
                  error)) {
        return false;
    }
    if (doc.contains("left") && !camera(doc["left"], "left", s.left, error)) {
        return false;
    }
    // The right camera's intrinsics are read first and then its pose from the same object, so both
    // are checked under "right".
    if (doc.contains("right") &&
        (!camera(doc["right"], "right", s.right, error) || !pose(doc["right"], "pose", "right", s.right_pose, error))) {
        return false;
    }
    if (doc.contains("projector")) {
        const auto& p = doc["projector"];
        if (!onlyKeys(p, "projector", {"pose", "fx", "fy", "cx", "cy"}, error) ||
            !pose(p, "pose", "projector", s.projector_pose, error) ||
            !number(p, "fx", "projector", s.projector_fx, error) ||
            !number(p, "fy", "projector", s.projector_fy, error) ||
            !number(p, "cx", "projector", s.projector_cx, error) ||
            !number(p, "cy", "projector", s.projector_cy, error)) {
            return false;
        }
        // The negated comparisons also catch a focal length that is NaN.
        if (!(s.projector_fx > 0) || !(s.projector_fy > 0)) {
            error = "\"projector\" needs focal lengths > 0";
            return false;
        }
    }
    // Listed objects replace the default head's.
    for (const char* key : {"planes", "joints"}) {
        // Either key wipes all default planes before any list is read, so "planes" and "joints"
        // from the same document append together. A document holding only "joints": [{}] yields
        // exactly the two fillet planes.
        if (doc.contains(key)) {
            s.planes.clear();
        }
    }
    if (doc.contains("spheres")) {
        s.spheres.clear();
    }
    if (doc.contains("boxes")) {
        s.boxes.clear();
    }
    if (doc.contains("patches")) {
        s.patches.clear();
    }
    const bool ok =
        eachOf(doc, "planes", error,
               [&](const nlohmann::json& p) {
                   StereoScene::Plane plane;
                   if (!onlyKeys(p, "planes[]", {"point", "normal", "clip"}, error) ||
                       !vec3(p, "point", "planes[]", plane.point, error) ||
                       !vec3(p, "normal", "planes[]", plane.normal, error)) {
                       return false;
                   }
                   // The presence check is needed because vec3 leaves the default normal in place
                   // when the key is absent. A zero normal is refused before unit() divides by its
                   // length.
                   if (!p.contains("normal") || !(norm(plane.normal) > 0)) {
                       error = "a plane needs a normal";
                       return false;
                   }
                   plane.normal = unit(plane.normal);
                   if (p.contains("clip")) {
                       const auto& clips = p["clip"];
                       if (!clips.is_array() || clips.size() > 2) {
                           error = "a plane's \"clip\" is a list of at most 2 {point, dir}";
                           return false;
                       }
                       // The first clip fills clip_point/clip_dir and the second fills
                       // clip2_point/clip2_dir; any slot without a clip keeps what a fresh Plane
                       // holds.
                       for (size_t k = 0; k < clips.size(); ++k) {
                           Vec3& cp = k == 0 ? plane.clip_point : plane.clip2_point;
                           Vec3& cd = k == 0 ? plane.clip_dir : plane.clip2_dir;
                           if (!onlyKeys(clips[k], "clip[]", {"point", "dir"}, error) ||
                               !vec3(clips[k], "point", "clip[]", cp, error) ||
                               !vec3(clips[k], "dir", "clip[]", cd, error)) {
                               return false;
                           }
                       }
                   }
                   s.planes.push_back(plane);
                   return true;
               }) &&
        eachOf(doc, "joints", error, [&](const nlohmann::json& j) { return joint(j, s, error); }) &&
        eachOf(doc, "spheres", error,
               [&](const nlohmann::json& p) {
                   // The radius starts at 0, so a sphere with no "radius" fails the check below.
                   Scene::Sphere sp{{0, 0, 0}, 0};
                   if (!onlyKeys(p, "spheres[]", {"centre", "radius"}, error) ||
                       !vec3(p, "centre", "spheres[]", sp.centre, error) ||
                       !number(p, "radius", "spheres[]", sp.radius, error)) {
                       return false;
                   }
                   if (!(sp.radius > 0)) {
                       error = "a sphere needs a radius > 0";
                       return false;
                   }
                   s.spheres.push_back(sp);
                   return true;
               }) &&
        eachOf(doc, "boxes", error,
               [&](const nlohmann::json& p) {
                   // Both corners start at zero, so a box missing "min" or "max" fails the min <
                   // max test.
                   StereoScene::Box b{{0, 0, 0}, {0, 0, 0}};
                   if (!onlyKeys(p, "boxes[]", {"min", "max"}, error) || !vec3(p, "min", "boxes[]", b.min, error) ||
                       !vec3(p, "max", "boxes[]", b.max, error)) {
                       return false;
                   }
                   if (!(b.min[0] < b.max[0] && b.min[1] < b.max[1] && b.min[2] < b.max[2])) {
                       error = "a box needs min < max on every axis";
                       return false;
                   }
                   s.boxes.push_back(b);
                   return true;
               }) &&
        eachOf(doc, "patches", error, [&](const nlohmann::json& p) {
            // Patches are read before the top-level "albedo" (further down), so a patch without
            // its own albedo takes the albedo `s` holds at this point, which is the default
            // head's.
            StereoScene::Patch q{0, 0, 0, 0, s.albedo};
            if (!onlyKeys(p, "patches[]", {"x0", "x1", "y0", "y1", "albedo"}, error) ||
                !number(p, "x0", "patches[]", q.x0, error) || !number(p, "x1", "patches[]", q.x1, error) ||
                !number(p, "y0", "patches[]", q.y0, error) || !number(p, "y1", "patches[]", q.y1, error) ||
                !number(p, "albedo", "patches[]", q.albedo, error)) {
                return false;
            }
            // Equal bounds are allowed, so a patch can have zero width or zero height.
            if (!(q.x0 <= q.x1 && q.y0 <= q.y1 && q.albedo >= 0 && q.albedo <= 1)) {
                error = "a patch needs x0 <= x1, y0 <= y1 and an albedo in 0..1";
                return false;
            }
            s.patches.push_back(q);
            return true;
        });
    if (!ok) {
        return false;
    }
    // These four values, like "falloff", are range-checked below only after all of them have been
    // read.
    if (!number(doc, "albedo", "scene", s.albedo, error) || !number(doc, "ambient", "scene", s.ambient, error) ||
        !number(doc, "power", "scene", s.power, error) || !number(doc, "noise", "scene", s.noise, error)) {
        return false;
    }
    if (doc.contains("falloff") && !parseFalloff(doc["falloff"], s.falloff, error)) {
        return false;
    }
    // Noise is capped at 50 and albedo is kept within 0..1; ambient and power only need to be
    // non-negative.
    if (!(s.albedo >= 0 && s.albedo <= 1) || s.ambient < 0 || s.power < 0 || s.noise < 0 || s.noise > 50) {
        error = "albedo needs 0..1, ambient and power >= 0, noise 0..50";
        return false;
    }
    if (doc.contains("robot")) {
        const auto& r = doc["robot"];
        if (!onlyKeys(r, "robot", {"tcp", "handeye"}, error) || !pose(r, "tcp", "robot", s.tcp, error) ||
            !pose(r, "handeye", "robot", s.handeye, error)) {
            return false;
        }
        // pose() only writes when the key is present, so both keys are required explicitly;
        // otherwise a missing one would silently keep its default.
        if (!r.contains("tcp") || !r.contains("handeye")) {
            error = "\"robot\" needs \"tcp\" and \"handeye\"";
            return false;
        }
        s.has_robot = true;
    }
    if (doc.contains("board")) {
        const auto& b = doc["board"];
        if (!onlyKeys(b, "board", {"pose", "rows", "cols", "spacing", "frame"}, error) ||
            !pose(b, "pose", "board", s.board_pose, error) || !integer(b, "rows", "board", s.board_rows, error) ||
            !integer(b, "cols", "board", s.board_cols, error) ||
            !number(b, "spacing", "board", s.board_spacing, error)) {
            return false;
        }
        if (!b.contains("pose")) {
            error = "\"board\" needs a pose";
            return false;
        }
        if (s.board_rows < 2 || s.board_cols < 2 || s.board_rows > 100 || s.board_cols > 100 ||
            !(s.board_spacing > 0)) {
            error = "\"board\" needs 2..100 rows and cols and a spacing > 0";
            return false;
        }
        const std::string frame = b.value("frame", std::string("left"));
        if (frame != "left" && frame != "base") {
            error = "\"board.frame\" is \"left\" or \"base\"";
            return false;
        }
        // The robot is parsed before the board because a base-frame board needs tcp and handeye.
        if (frame == "base") {
            if (!s.has_robot) {
                error = "a board in the robot base needs a \"robot\"";
                return false;
            }
            // The pose is rewritten by prefixing the inverse of compose(tcp, handeye). After this,
            // board_pose holds the same kind of pose the "left" option takes, and later code never
            // needs to know which frame was given.
            s.board_pose = compose(inverse(compose(s.tcp, s.handeye)), s.board_pose);
        }
        s.has_board = true;
    }
    return true;
}

nlohmann::json toJson(const StereoScene& s) {
    // Every field is written out in full, defaults included. Joints come out as their planes, and
    // the board as its already converted pose with no "frame", which parses back as "left".
    nlohmann::json j;
    j["left"] = cameraJson(s.left);
    j["right"] = cameraJson(s.right);
    j["right"]["pose"] = geo::poseList(s.right_pose);
    j["projector"] = {{"pose", geo::poseList(s.projector_pose)},
                      {"fx", s.projector_fx},
                      {"fy", s.projector_fy},
                      {"cx", s.projector_cx},
                      {"cy", s.projector_cy}};
    j["planes"] = nlohmann::json::array();
    for (const auto& p : s.planes) {
        nlohmann::json plane{{"point", vecJson(p.point)}, {"normal", vecJson(p.normal)}};
        nlohmann::json clips = nlohmann::json::array();
        // A clip is written only when its direction is nonzero, so a clip given with a zero "dir"
        // is dropped from the output.
        if (norm(p.clip_dir) > 0) {
            clips.push_back({{"point", vecJson(p.clip_point)}, {"dir", vecJson(p.clip_dir)}});
        }
        if (norm(p.clip2_dir) > 0) {
            clips.push_back({{"point", vecJson(p.clip2_point)}, {"dir", vecJson(p.clip2_dir)}});
        }
        if (!clips.empty()) {
            plane["clip"] = clips;
        }
        j["planes"].push_back(plane);
    }
    j["spheres"] = nlohmann::json::array();
    for (const auto& sp : s.spheres) {
        j["spheres"].push_back({{"centre", vecJson(sp.centre)}, {"radius", sp.radius}});
    }
    j["boxes"] = nlohmann::json::array();
    for (const auto& b : s.boxes) {
        j["boxes"].push_back({{"min", vecJson(b.min)}, {"max", vecJson(b.max)}});
    }
    j["patches"] = nlohmann::json::array();
    for (const auto& p : s.patches) {
        j["patches"].push_back({{"x0", p.x0}, {"x1", p.x1}, {"y0", p.y0}, {"y1", p.y1}, {"albedo", p.albedo}});
    }
    j["albedo"] = s.albedo;
    j["ambient"] = s.ambient;
    // Falloff is written only when its ratio exceeds 1; otherwise parsing the output keeps the
    // default falloff.
    if (s.falloff.ratio > 1.0) {
        j["falloff"] = toJson(s.falloff);
    }
    j["power"] = s.power;
    j["noise"] = s.noise;
    if (s.has_robot) {
        j["robot"] = {{"tcp", geo::poseList(s.tcp)}, {"handeye", geo::poseList(s.handeye)}};
    }
    if (s.has_board) {
        j["board"] = {{"pose", geo::poseList(s.board_pose)},
                      {"rows", s.board_rows},
                      {"cols", s.board_cols},
                      {"spacing", s.board_spacing}};
    }
    return j;
}

StereoTruth stereoTruth(const StereoScene& s) {
    // The result is derived only from the scene's cameras, right pose, board and robot, so the
    // same scene always gives the same truth.
    StereoTruth t;
    t.intrinsics_left = intrinsics(s.left);
    t.intrinsics_right = intrinsics(s.right);
    t.distortion_left.assign(s.left.distortion.begin(), s.left.distortion.end());
    t.distortion_right.assign(s.right.distortion.begin(), s.right.distortion.end());
    // The right camera's pose is its frame in the left one, so the left
    // frame in the right one is its inverse.
    const Pose left_in_right = inverse(s.right_pose);
    t.rotation.assign(left_in_right.R.begin(), left_in_right.R.end());
    t.translation.assign(left_in_right.t.begin(), left_in_right.t.end());
    // Corners are listed row by row, and corner (r, c) sits at (c*spacing, r*spacing, 0) before
    // the board pose. For 2 rows, 3 cols and spacing 20 there are 6 corners, and the fourth, r=1
    // and c=0, starts at (0, 20, 0).
    if (s.has_board) {
        for (int r = 0; r < s.board_rows; ++r) {
            for (int c = 0; c < s.board_cols; ++c) {
                t.board_corners.push_back(
                    add(mul(s.board_pose.R, {c * s.board_spacing, r * s.board_spacing, 0.0}), s.board_pose.t));
            }
        }
    }
    if (s.has_robot) {
        const Pose& h = s.handeye;
        // The sixteen values take R with stride 3 (indices 0,3,6, then 1,4,7, then 2,5,8), each
        // group padded with 0, then t and 1. This is a column-major homogeneous matrix when R is
        // stored row by row.
        t.handeye = {h.R[0], h.R[3], h.R[6], 0, h.R[1], h.R[4], h.R[7], 0,
                     h.R[2], h.R[5], h.R[8], 0, h.t[0], h.t[1], h.t[2], 1};
    }
    return t;
}

nlohmann::json toJson(const StereoTruth& t, const StereoScene& s) {
    // Widths and heights come from the scene rather than from the truth struct, so both arguments
    // must describe the same scene.
    nlohmann::json j;
    j["left"] = {{"width", s.left.width},
                 {"height", s.left.height},
                 {"intrinsics", t.intrinsics_left},
                 {"distortion", t.distortion_left}};
    j["right"] = {{"width", s.right.width},
                  {"height", s.right.height},
                  {"intrinsics", t.intrinsics_right},
                  {"distortion", t.distortion_right}};
    j["rotation"] = t.rotation;
    j["translation"] = t.translation;
    j["projector"] = {{"pose", geo::poseList(s.projector_pose)},
                      {"fx", s.projector_fx},
                      {"fy", s.projector_fy},
                      {"cx", s.projector_cx},
                      {"cy", s.projector_cy}};
    j["board_corners"] = nlohmann::json::array();
    for (const auto& c : t.board_corners) {
        j["board_corners"].push_back(vecJson(c));
    }
    if (s.has_robot) {
        j["handeye"] = t.handeye;
        j["tcp"] = geo::poseList(s.tcp);
    }
    // This names the binary pixel file; writeStereoTruth adds the matching "generation"
    // afterwards.
    j["left_pixels"] = {{"file", kTruthPixelsFile}, {"width", s.left.width}, {"height", s.left.height}};
    return j;
}

void writeStereoTruth(const StereoRenderer& renderer, uint64_t generation) {
    // With no state directory, neither file is written.
    const std::string dir = directory();
    if (dir.empty()) {
        return;
    }
    const StereoScene& s = renderer.scene();
    const auto& points = renderer.leftPoints();
    const auto& flags = renderer.leftLitAndSeen();
    // Little-endian on every machine this runs on; the record is packed by hand.
    std::vector<char> bytes(16 + points.size() * 13);
    std::memcpy(bytes.data(), "STRT", 4);
    const uint32_t head[3] = {static_cast<uint32_t>(s.left.width), static_cast<uint32_t>(s.left.height),
                              static_cast<uint32_t>(generation)};
    std::memcpy(bytes.data() + 4, head, sizeof(head));
    char* out = bytes.data() + 16;
    for (size_t i = 0; i < points.size(); ++i, out += 13) {
        const float xyz[3] = {static_cast<float>(points[i][0]), static_cast<float>(points[i][1]),
                              static_cast<float>(points[i][2])};
        std::memcpy(out, xyz, sizeof(xyz));
        // Each flag is truncated to a single byte.
        out[12] = static_cast<char>(flags[i]);
    }
    const std::string path = dir + "/" + kTruthPixelsFile;
    {
        // Writing to ".tmp" and renaming means readers see either the old file or the complete new
        // one. The stream's scope closes it before the rename.
        std::ofstream f(path + ".tmp", std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f) {
            std::fprintf(stderr, "sim: cannot write %s\n", path.c_str());
            // A failed write returns before truth.json, so the JSON is not updated to a generation
            // whose pixels are missing.
            return;
        }
    }
    std::rename((path + ".tmp").c_str(), path.c_str());
    // truth.json follows the pixel file and carries the same generation as its header, so readers
    // can match the two.
    nlohmann::json truth = toJson(stereoTruth(s), s);
    truth["generation"] = generation;
    writeStateFile("truth.json", truth);
}

// ---------------------------------------------------------------------------

StereoHead::StereoHead(const nlohmann::json& base_scene) : base_(base_scene) {}

// A fixed head never reloads or rebuilds: current() always hands back this renderer at generation
// 1.
StereoHead::StereoHead(std::shared_ptr<const StereoRenderer> fixed) : fixed_(true), renderer_(std::move(fixed)) {
    generation_ = 1;
}

std::shared_ptr<const StereoRenderer> StereoHead::current(uint64_t* generation) {
    // The lock covers reloading, rebuilding and reading generation_, so concurrent callers never
    // build two renderers for the same change.
    std::lock_guard<std::mutex> lock(mtx_);
    if (!fixed_) {
        // A changed override file drops the renderer so the block below rebuilds it. Callers that
        // still hold the old shared_ptr keep a valid renderer.
        if (pixels::reloadSceneFile(override_stamp_, override_)) {
            renderer_.reset();
        }
        if (!renderer_) {
            // A base that is not an object is replaced by an empty one so that merge_patch applies
            // the whole override. Under merge-patch rules, an override array such as "planes"
            // replaces the base's array wholesale, and a null value deletes the key.
            nlohmann::json doc = base_.is_object() ? base_ : nlohmann::json::object();
            doc.merge_patch(override_);
            StereoScene scene;
            std::string error;
            if (!parseStereoScene(doc, scene, error)) {
                std::fprintf(stderr, "sim: stereo scene rejected: %s\n", error.c_str());
                logEvent("render", "scene rejected: " + error);
                // Fallback order: the merged document, then the base alone, then the built-in
                // default, so a renderer is always built.
                if (!parseStereoScene(base_, scene, error)) {
                    scene = defaultStereoHeadScene();
                }
            }
            renderer_ = std::make_shared<const StereoRenderer>(scene);
            // Every rebuild, including one after a rejected override, moves to a new generation
            // and rewrites the truth files for it.
            ++generation_;
            writeStereoTruth(*renderer_, generation_);
        }
    }
    if (generation != nullptr) {
        *generation = generation_;
    }
    return renderer_;
}

}  // namespace render
}  // namespace sim
