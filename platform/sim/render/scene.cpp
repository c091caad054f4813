// The line-laser head's scene: its camera model, the default scene and the
// scene read from JSON over it.
#include "sim/render.h"

#include <algorithm>
#include <cmath>

#include "geometry.h"

namespace sim {
namespace render {

using namespace geo;

namespace {

// A missing key or a value that is not a number falls back quietly: "width": "640" keeps the
// fallback.
double readNumber(const nlohmann::json& j, const char* key, double fallback) {
    const auto it = j.find(key);
    return (it != j.end() && it->is_number()) ? it->get<double>() : fallback;
}

// A missing key leaves `out` untouched and succeeds, so callers fill `out` with defaults
// beforehand. A wrong length, or any element that is not a number, sets `error` and fails.
bool readList(const nlohmann::json& j, const char* key, size_t n, std::vector<double>& out, std::string& error) {
    const auto it = j.find(key);
    if (it == j.end()) {
        return true;
    }
    if (!it->is_array() || it->size() != n) {
        error = std::string("\"") + key + "\" needs " + std::to_string(n) + " numbers";
        return false;
    }
    out.clear();
    for (const auto& v : *it) {
        if (!v.is_number()) {
            error = std::string("\"") + key + "\" needs numbers";
            return false;
        }
        out.push_back(v.get<double>());
    }
    return true;
}

// Laser sheet through the emitter, containing the camera's x direction and
// crossing the optical axis at the given distance.
std::array<double, 4> sheetThrough(const Vec3& origin, double axis_distance) {
    // The normal is the x direction crossed with the direction from the emitter to (0, 0,
    // axis_distance), so the plane holds both. For an origin of (0, 50, 0) at 150, n comes out as
    // (0, -0.949, -0.316) with d = 47.4; the flip turns this into (0, 0.949, 0.316) with d =
    // -47.4, and both points then satisfy n·p + d = 0.
    const Vec3 along{1, 0, 0};
    const Vec3 towards = sub(Vec3{0, 0, axis_distance}, origin);
    Vec3 n = unit(cross(along, towards));
    double d = -dot(n, origin);
    // The sign convention is d <= 0; parseScene normalises explicit planes the same way.
    if (d > 0) {
        n = scale(n, -1);
        d = -d;
    }
    return {n[0], n[1], n[2], d};
}

}  // namespace

// The list is x, y, z, rx, ry, rz, with the angles scaled by kDeg. R = Rz·Ry·Rx, so vectors turn
// about x first, then y, then z.
Pose poseFromList(const std::vector<double>& p) {
    Pose pose;
    if (p.size() < 6) {
        // Fewer than six values return the Pose as default-constructed.
        return pose;
    }
    const double a = p[5] * kDeg;  // rz
    const double b = p[4] * kDeg;  // ry
    const double c = p[3] * kDeg;  // rx
    const Mat3 Rz{std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
    const Mat3 Ry{std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b)};
    const Mat3 Rx{1, 0, 0, 0, std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c)};
    pose.R = mulM(mulM(Rz, Ry), Rx);
    pose.t = {p[0], p[1], p[2]};
    return pose;
}

bool CameraModel::project(const Vec3& p, double& u, double& v) const {
    // Points at or behind z = 1e-9 do not project. pixelRay inverts the distortion below.
    if (p[2] <= 1e-9) {
        return false;
    }
    const double x = p[0] / p[2];
    const double y = p[1] / p[2];
    const auto& k = distortion;
    const double r2 = x * x + y * y;
    const double radial = 1 + r2 * (k[0] + r2 * (k[1] + r2 * k[4]));
    const double xd = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
    const double yd = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
    u = fx * xd + cx;
    v = fy * yd + cy;
    return true;
}

Scene defaultScene() {
    Scene s;
    s.laser_plane = sheetThrough(s.laser_origin, 150.0);
    // The work piece faces the camera 150 mm away: X across, Z towards it.
    s.joint_pose = poseFromList({0, 0, 150, 180, 0, 0});
    return s;
}

// Falls linearly from 1 at `from` to 1 / ratio at `to`, using p's projection onto the segment
// clamped to its ends: with ratio 4, the midpoint gives 1 - 0.5 * 0.75 = 0.625. A ratio that is
// not above 1, including NaN, or coincident points give 1.
double LightFalloff::at(const Vec3& p) const {
    const Vec3 span = sub(to, from);
    const double length2 = dot(span, span);
    if (!(ratio > 1.0) || !(length2 > 0)) {
        return 1.0;
    }
    const double along = std::clamp(dot(sub(p, from), span) / length2, 0.0, 1.0);
    return 1.0 - along * (1.0 - 1.0 / ratio);
}

bool parseFalloff(const nlohmann::json& j, LightFalloff& f, std::string& error) {
    std::vector<double> list;
    // All three keys are required here, while readList accepts a missing key; on failure `f` may
    // be partly written.
    if (!j.is_object() || !j.contains("from") || !j.contains("to") || !j.contains("ratio") ||
        !j["ratio"].is_number()) {
        error = "\"falloff\" needs from, to and ratio";
        return false;
    }
    if (!readList(j, "from", 3, list, error)) {
        return false;
    }
    f.from = {list[0], list[1], list[2]};
    if (!readList(j, "to", 3, list, error)) {
        return false;
    }
    f.to = {list[0], list[1], list[2]};
    f.ratio = j["ratio"].get<double>();
    if (!(f.ratio >= 1.0 && f.ratio <= 1000.0) || !(norm(sub(f.to, f.from)) > 0)) {
        error = "\"falloff\" needs a ratio of 1..1000 and two points apart";
        return false;
    }
    return true;
}

// The output has the shape parseFalloff reads back.
nlohmann::json toJson(const LightFalloff& f) {
    return {{"from", {f.from[0], f.from[1], f.from[2]}}, {"to", {f.to[0], f.to[1], f.to[2]}}, {"ratio", f.ratio}};
}

bool parseScene(const nlohmann::json& doc, Scene& s, std::string& error) {
    // Starts from the defaults, so any section left out keeps them; a null document gives the
    // defaults. On any error, `s` is left partly filled.
    s = defaultScene();
    if (doc.is_null()) {
        return true;
    }
    if (!doc.is_object()) {
        error = "scene must be an object";
        return false;
    }
    std::vector<double> list;
    if (doc.contains("camera")) {
        const auto& c = doc["camera"];
        s.camera.width = static_cast<int>(readNumber(c, "width", s.camera.width));
        s.camera.height = static_cast<int>(readNumber(c, "height", s.camera.height));
        s.camera.fx = readNumber(c, "fx", s.camera.fx);
        s.camera.fy = readNumber(c, "fy", s.camera.fy);
        // Defaults to the centre of the width just read, not the previous cx: width 1280 gives
        // 639.5.
        s.camera.cx = readNumber(c, "cx", (s.camera.width - 1) / 2.0);
        s.camera.cy = readNumber(c, "cy", (s.camera.height - 1) / 2.0);
        // Pre-filled with the current values, so an absent "distortion" keeps them.
        list.assign(s.camera.distortion.begin(), s.camera.distortion.end());
        if (!readList(c, "distortion", 5, list, error)) {
            return false;
        }
        std::copy(list.begin(), list.end(), s.camera.distortion.begin());
        if (s.camera.width < 8 || s.camera.height < 8 || s.camera.width > 8192 || s.camera.height > 8192 ||
            !(s.camera.fx > 0) || !(s.camera.fy > 0)) {
            error = "camera size or focal length out of range";
            return false;
        }
    }
    if (doc.contains("laser")) {
        const auto& l = doc["laser"];
        list.assign(s.laser_origin.begin(), s.laser_origin.end());
        if (!readList(l, "origin", 3, list, error)) {
            return false;
        }
        std::copy(list.begin(), list.end(), s.laser_origin.begin());
        // Recomputed from the new origin even if only "origin" changed; an explicit "plane" below
        // replaces it.
        s.laser_plane = sheetThrough(s.laser_origin, readNumber(l, "axis_distance", 150.0));
        if (l.contains("plane")) {
            if (!readList(l, "plane", 4, list, error)) {
                return false;
            }
            const double len = std::sqrt(list[0] * list[0] + list[1] * list[1] + list[2] * list[2]);
            if (!(len > 0)) {
                error = "laser plane needs a normal";
                return false;
            }
            // Scaled to a unit normal with d <= 0: [0, 0, 2, -300] gives (0, 0, 1, -150), and [0,
            // 0, -1, 150] flips to the same plane.
            const double sign = list[3] > 0 ? -1.0 : 1.0;
            for (size_t i = 0; i < 4; ++i) {
                s.laser_plane[i] = sign * list[i] / len;
            }
        }
        s.laser_sigma = readNumber(l, "sigma", s.laser_sigma);
        s.laser_power = readNumber(l, "power", s.laser_power);
    }
    Pose sensor_in_base;
    bool has_robot = false;
    if (doc.contains("robot")) {
        const auto& r = doc["robot"];
        std::vector<double> tcp(6, 0.0);
        std::vector<double> he(6, 0.0);
        // An absent key leaves that list at six zeros. The sensor pose in the base frame is the
        // tool pose composed with the hand-eye pose.
        if (!readList(r, "tcp", 6, tcp, error) || !readList(r, "handeye", 6, he, error)) {
            return false;
        }
        s.handeye = poseFromList(he);
        s.has_handeye = true;
        sensor_in_base = compose(poseFromList(tcp), s.handeye);
        has_robot = true;
    }
    // A pose in the sensor frame, or in the base frame through the robot.
    auto placed = [&](const nlohmann::json& obj, const Pose& pose) {
        // "base" counts only when a robot section was read, which happens before the joint, board
        // and spheres; otherwise the pose is taken in the sensor frame.
        if (has_robot && obj.value("frame", std::string()) == "base") {
            return compose(inverse(sensor_in_base), pose);
        }
        return pose;
    };
    if (doc.contains("joint")) {
        const auto& j = doc["joint"];
        const std::string type = j.value("type", std::string("fillet"));
        static const std::pair<const char*, JointType> types[] = {{"fillet", JointType::Fillet},
                                                                 {"vgroove", JointType::VGroove},
                                                                 {"lap", JointType::Lap},
                                                                 {"butt", JointType::Butt},
                                                                 {"none", JointType::None}};
        bool known = false;
        for (const auto& t : types) {
            if (type == t.first) {
                s.joint = t.second;
                known = true;
            }
        }
        if (!known) {
            error = "unknown joint type " + type;
            return false;
        }
        // The angle default depends on the type, and a V-groove's gap defaults to 0 rather than
        // keeping the earlier value.
        s.joint_angle = readNumber(j, "angle", s.joint == JointType::VGroove ? 60.0 : 90.0);
        s.joint_depth = readNumber(j, "depth", s.joint_depth);
        s.joint_thickness = readNumber(j, "thickness", s.joint_thickness);
        s.joint_gap = readNumber(j, "gap", s.joint == JointType::VGroove ? 0.0 : s.joint_gap);
        s.joint_root_face = readNumber(j, "root_face", s.joint_root_face);
        s.joint_high_low = readNumber(j, "high_low", s.joint_high_low);
        if (j.contains("bead")) {
            // Defaults of 4 and 1 apply only when a "bead" object is present.
            s.bead_width = readNumber(j["bead"], "width", 4.0);
            s.bead_height = readNumber(j["bead"], "height", 1.0);
        }
        if (s.joint_gap < 0 || s.joint_root_face < 0 || s.bead_width < 0 || s.bead_height < 0) {
            error = "joint gap, root face and bead need sizes >= 0";
            return false;
        }
        // Same as the default joint pose: 150 mm in front of the camera, facing it.
        list = {0, 0, 150, 180, 0, 0};
        if (!readList(j, "pose", 6, list, error)) {
            return false;
        }
        s.joint_pose = placed(j, poseFromList(list));
    } else if (doc.contains("board") || doc.contains("spheres")) {
        s.has_joint = false;
    }
    if (doc.contains("board")) {
        const auto& b = doc["board"];
        s.has_board = true;
        // Truncated toward zero, so 8.9 rows become 8.
        s.board_rows = static_cast<int>(readNumber(b, "rows", 8));
        s.board_cols = static_cast<int>(readNumber(b, "cols", 11));
        s.board_spacing = readNumber(b, "spacing", 5.0);
        list = {-25, -17.5, 150, 0, 0, 0};
        if (!readList(b, "pose", 6, list, error)) {
            return false;
        }
        s.board_pose = placed(b, poseFromList(list));
        if (s.board_rows < 2 || s.board_cols < 2 || !(s.board_spacing > 0)) {
            error = "board needs rows, cols >= 2 and a spacing";
            return false;
        }
    }
    if (doc.contains("spheres")) {
        for (const auto& sp : doc["spheres"]) {
            std::vector<double> c(3, 0.0);
            if (!readList(sp, "centre", 3, c, error)) {
                return false;
            }
            Pose p;
            p.t = {c[0], c[1], c[2]};
            p = placed(sp, p);
            // The radius defaults to 12.7 and is not range-checked.
            s.spheres.push_back({p.t, readNumber(sp, "radius", 12.7)});
        }
    }
    if (doc.contains("background")) {
        s.has_background = true;
        // The value is the background depth, defaulting to 200 when it is not a number.
        s.background_z = readNumber(doc, "background", 200.0);
    }
    s.ambient = readNumber(doc, "ambient", s.ambient);
    if (doc.contains("falloff") && !parseFalloff(doc["falloff"], s.falloff, error)) {
        return false;
    }
    s.noise = readNumber(doc, "noise", s.noise);
    s.spatter = static_cast<int>(readNumber(doc, "spatter", s.spatter));
    s.spatter_on_stripe = static_cast<int>(readNumber(doc, "spatter_on_stripe", s.spatter_on_stripe));
    s.reflection = readNumber(doc, "reflection", s.reflection);
    s.mirror = readNumber(doc, "mirror", s.mirror);
    s.exposure_reference = readNumber(doc, "exposure_reference", s.exposure_reference);
    // Checked after everything is read, so it applies to defaults and read values alike.
    if (!(s.laser_sigma > 0) || s.noise < 0 || s.spatter < 0 || s.spatter_on_stripe < 0 ||
        s.mirror < 0 || s.mirror > 1 || !(s.exposure_reference > 0)) {
        error = "laser sigma, noise, spatter or exposure reference out of range";
        return false;
    }
    return true;
}

}  // namespace render
}  // namespace sim
