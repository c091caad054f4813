#include "sim/render.h"
#include "sim/stereo_render.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sim {
namespace render {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Half-widths of the work piece across and along the seam, mm.
constexpr double kHalfWidth = 60.0;
constexpr double kHalfLength = 100.0;

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 normalise(const Vec3& a) { return scale(a, 1.0 / std::sqrt(dot(a, a))); }
Vec3 mul(const Mat3& R, const Vec3& v) {
    return {R[0] * v[0] + R[1] * v[1] + R[2] * v[2], R[3] * v[0] + R[4] * v[1] + R[5] * v[2],
            R[6] * v[0] + R[7] * v[1] + R[8] * v[2]};
}
Vec3 mulT(const Mat3& R, const Vec3& v) {
    return {R[0] * v[0] + R[3] * v[1] + R[6] * v[2], R[1] * v[0] + R[4] * v[1] + R[7] * v[2],
            R[2] * v[0] + R[5] * v[1] + R[8] * v[2]};
}
Mat3 mulM(const Mat3& A, const Mat3& B) {
    Mat3 C{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            C[r * 3 + c] = A[r * 3] * B[c] + A[r * 3 + 1] * B[3 + c] + A[r * 3 + 2] * B[6 + c];
        }
    }
    return C;
}
Mat3 transpose(const Mat3& A) { return {A[0], A[3], A[6], A[1], A[4], A[7], A[2], A[5], A[8]}; }

Pose compose(const Pose& a, const Pose& b) { return {mulM(a.R, b.R), add(mul(a.R, b.t), a.t)}; }
Pose inverse(const Pose& a) {
    const Mat3 Rt = transpose(a.R);
    return {Rt, scale(mul(Rt, a.t), -1.0)};
}

// A closed polygon in the joint's X-Z plane, extruded along Y.
using Polygon = std::vector<std::array<double, 2>>;

// A point of the joint's X-Z plane.
using Point = std::array<double, 2>;

// Where the joint's root lies in its own X-Z plane (see the header).
Point jointTarget(const Scene& s) {
    return s.joint == JointType::Butt ? Point{0.0, s.joint_high_low / 2} : Point{0.0, 0.0};
}

// The bead over the root: from A through the points inside the joint to B,
// then back to A over a parabolic cap that bulges `height` out of the joint.
Polygon beadSolid(const Point& a, const std::vector<Point>& inside, const Point& b, double height) {
    Polygon poly{a};
    poly.insert(poly.end(), inside.begin(), inside.end());
    poly.push_back(b);
    const double cx = b[0] - a[0];
    const double cz = b[1] - a[1];
    const double len = std::hypot(cx, cz);
    // The cap's normal: square to the chord, out of the work piece (+Z).
    double nx = -cz / len;
    double nz = cx / len;
    if (nz < 0) {
        nx = -nx;
        nz = -nz;
    }
    constexpr int kSteps = 24;
    for (int i = kSteps - 1; i > 0; --i) {
        const double u = static_cast<double>(i) / kSteps;
        const double bulge = height * 4 * u * (1 - u);
        poly.push_back({a[0] + cx * u + nx * bulge, a[1] + cz * u + nz * bulge});
    }
    return poly;
}

std::vector<Polygon> jointSolids(const Scene& s) {
    const double W = kHalfWidth;
    const double T = 10.0;
    const double g = std::max(0.0, s.joint_gap) / 2;
    const double h = s.joint_angle * kDeg / 2;
    const double bw = s.bead_width / 2;
    std::vector<Polygon> solids;
    switch (s.joint) {
        case JointType::Fillet: {
            // Two faces meeting at the root with the given opening angle.
            const double L = 40.0;
            const double sx = std::sin(h) * L;
            const double sz = std::cos(h) * L;
            solids = {{{0, 0}, {sx, sz}, {sx, -T}, {-sx, -T}, {-sx, sz}}};
            if (bw > 0) {
                const double z = bw / std::tan(h);
                solids.push_back(beadSolid({-bw, z}, {{0, 0}}, {bw, z}, s.bead_height));
            }
            break;
        }
        case JointType::VGroove: {
            const double d = s.joint_depth;
            const double f = std::max(0.0, s.joint_root_face);
            const double xe = d * std::tan(h) + g;
            if (g <= 0 && f <= 0) {
                solids = {{{-W, d}, {-xe, d}, {0, 0}, {xe, d}, {W, d}, {W, -T}, {-W, -T}}};
            } else {
                solids = {{{-W, d}, {-xe, d}, {-g, 0}, {-g, -f}, {-W, -f}},
                          {{g, 0}, {xe, d}, {W, d}, {W, -f}, {g, -f}}};
            }
            if (bw > g) {
                const double z = (bw - g) / std::tan(h);
                solids.push_back(beadSolid({-bw, z}, {{-g, 0}, {-g, -f}, {g, -f}, {g, 0}}, {bw, z}, s.bead_height));
            }
            break;
        }
        case JointType::Lap: {
            const double t = s.joint_thickness;
            solids = {{{-W, 0}, {W, 0}, {W, -T}, {-W, -T}}, {{-W, t}, {0, t}, {0, 0}, {-W, 0}}};
            if (bw > 0) {
                solids.push_back(beadSolid({0, std::min(2 * bw, t)}, {{0, 0}}, {2 * bw, 0}, s.bead_height));
            }
            break;
        }
        case JointType::Butt: {
            const double hl = s.joint_high_low;
            solids = {{{-W, 0}, {-g, 0}, {-g, -T}, {-W, -T}}, {{g, hl}, {W, hl}, {W, hl - T}, {g, hl - T}}};
            if (bw > 0) {
                solids.push_back(beadSolid({-bw, 0}, {}, {bw, hl}, s.bead_height));
            }
            break;
        }
        case JointType::None:
        default:
            solids = {{{-W, 0}, {W, 0}, {W, -T}, {-W, -T}}};
            break;
    }
    return solids;
}

// The shiny face that mirrors the laser: a fillet's or V-groove's left face,
// a lap's lower plate, a butt's left plate; as a segment of the X-Z plane.
std::array<Point, 2> mirrorFace(const Scene& s) {
    const double h = s.joint_angle * kDeg / 2;
    const double g = std::max(0.0, s.joint_gap) / 2;
    switch (s.joint) {
        case JointType::Fillet:
            return {Point{0, 0}, Point{-std::sin(h) * 40.0, std::cos(h) * 40.0}};
        case JointType::VGroove:
            return {Point{-g, 0}, Point{-(s.joint_depth * std::tan(h) + g), s.joint_depth}};
        case JointType::Lap:
            return {Point{0, 0}, Point{kHalfWidth, 0}};
        case JointType::Butt:
            return {Point{-kHalfWidth, 0}, Point{-g, 0}};
        case JointType::None:
        default:
            return {Point{-kHalfWidth, 0}, Point{kHalfWidth, 0}};
    }
}

double readNumber(const nlohmann::json& j, const char* key, double fallback) {
    const auto it = j.find(key);
    return (it != j.end() && it->is_number()) ? it->get<double>() : fallback;
}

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
    const Vec3 along{1, 0, 0};
    const Vec3 towards = sub(Vec3{0, 0, axis_distance}, origin);
    Vec3 n = normalise(cross(along, towards));
    double d = -dot(n, origin);
    if (d > 0) {
        n = scale(n, -1);
        d = -d;
    }
    return {n[0], n[1], n[2], d};
}

struct Hit {
    double t = kInf;
    Vec3 normal{0, 0, 1};
    double albedo = 0.8;
};

uint32_t hashMix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
}

// Small deterministic generator: the same frame number gives the same noise.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
    double normal() {
        const double u = std::max(1e-12, uniform());
        return std::sqrt(-2 * std::log(u)) * std::cos(2 * kPi * uniform());
    }
};

// The generator's step is linear over the bits of its state, so n steps at
// once are one 64 x 64 bit matrix: column j is where bit j alone goes.
struct Leap {
    std::array<uint64_t, 64> column{};
    uint64_t apply(uint64_t state) const {
        uint64_t out = 0;
        for (int j = 0; state != 0; ++j, state >>= 1) {
            if ((state & 1) != 0) {
                out ^= column[static_cast<size_t>(j)];
            }
        }
        return out;
    }
    Leap then(const Leap& next) const {
        Leap both;
        for (size_t j = 0; j < 64; ++j) {
            both.column[j] = next.apply(column[j]);
        }
        return both;
    }
};

Leap leapOf(uint64_t steps) {
    Leap one;
    Leap result;
    for (size_t j = 0; j < 64; ++j) {
        Random r(0);
        r.state = uint64_t{1} << j;
        one.column[j] = r.next();
        result.column[j] = uint64_t{1} << j;
    }
    for (; steps != 0; steps >>= 1) {
        if ((steps & 1) != 0) {
            result = result.then(one);
        }
        one = one.then(one);
    }
    return result;
}

}  // namespace

Pose poseFromList(const std::vector<double>& p) {
    Pose pose;
    if (p.size() < 6) {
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

bool parseScene(const nlohmann::json& doc, Scene& s, std::string& error) {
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
        s.camera.cx = readNumber(c, "cx", (s.camera.width - 1) / 2.0);
        s.camera.cy = readNumber(c, "cy", (s.camera.height - 1) / 2.0);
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
        s.joint_angle = readNumber(j, "angle", s.joint == JointType::VGroove ? 60.0 : 90.0);
        s.joint_depth = readNumber(j, "depth", s.joint_depth);
        s.joint_thickness = readNumber(j, "thickness", s.joint_thickness);
        s.joint_gap = readNumber(j, "gap", s.joint == JointType::VGroove ? 0.0 : s.joint_gap);
        s.joint_root_face = readNumber(j, "root_face", s.joint_root_face);
        s.joint_high_low = readNumber(j, "high_low", s.joint_high_low);
        if (j.contains("bead")) {
            s.bead_width = readNumber(j["bead"], "width", 4.0);
            s.bead_height = readNumber(j["bead"], "height", 1.0);
        }
        if (s.joint_gap < 0 || s.joint_root_face < 0 || s.bead_width < 0 || s.bead_height < 0) {
            error = "joint gap, root face and bead need sizes >= 0";
            return false;
        }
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
            s.spheres.push_back({p.t, readNumber(sp, "radius", 12.7)});
        }
    }
    if (doc.contains("background")) {
        s.has_background = true;
        s.background_z = readNumber(doc, "background", 200.0);
    }
    s.ambient = readNumber(doc, "ambient", s.ambient);
    s.noise = readNumber(doc, "noise", s.noise);
    s.spatter = static_cast<int>(readNumber(doc, "spatter", s.spatter));
    s.spatter_on_stripe = static_cast<int>(readNumber(doc, "spatter_on_stripe", s.spatter_on_stripe));
    s.reflection = readNumber(doc, "reflection", s.reflection);
    s.mirror = readNumber(doc, "mirror", s.mirror);
    s.exposure_reference = readNumber(doc, "exposure_reference", s.exposure_reference);
    if (!(s.laser_sigma > 0) || s.noise < 0 || s.spatter < 0 || s.spatter_on_stripe < 0 ||
        s.mirror < 0 || s.mirror > 1 || !(s.exposure_reference > 0)) {
        error = "laser sigma, noise, spatter or exposure reference out of range";
        return false;
    }
    return true;
}

GroundTruth groundTruth(const Scene& s) {
    GroundTruth g;
    const auto& c = s.camera;
    g.intrinsics = {c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1};
    g.distortion.assign(c.distortion.begin(), c.distortion.end());
    g.plane.assign(s.laser_plane.begin(), s.laser_plane.end());
    if (s.has_handeye) {
        g.handeye.resize(16, 0.0);
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 3; ++col) {
                g.handeye[static_cast<size_t>(r + 4 * col)] = s.handeye.R[static_cast<size_t>(r * 3 + col)];
            }
            g.handeye[static_cast<size_t>(r + 12)] = s.handeye.t[static_cast<size_t>(r)];
        }
        g.handeye[15] = 1.0;
    }
    if (s.has_joint && s.joint != JointType::None) {
        // The root runs along the joint's Y axis.
        const Vec3 n{s.laser_plane[0], s.laser_plane[1], s.laser_plane[2]};
        const Point local = jointTarget(s);
        const Vec3 o = add(s.joint_pose.t, mul(s.joint_pose.R, Vec3{local[0], 0.0, local[1]}));
        g.joint_frame = s.joint_pose.R;
        const Vec3 y{s.joint_pose.R[1], s.joint_pose.R[4], s.joint_pose.R[7]};
        const double denom = dot(n, y);
        if (std::abs(denom) > 1e-9) {
            g.target = add(o, scale(y, -(dot(n, o) + s.laser_plane[3]) / denom));
            g.has_target = c.project(g.target, g.target_u, g.target_v);
        }
    }
    for (const auto& sp : s.spheres) {
        g.sphere_centres.push_back(sp.centre);
    }
    return g;
}

nlohmann::json toJson(const GroundTruth& g) {
    nlohmann::json j;
    j["intrinsics"] = g.intrinsics;
    j["distortion"] = g.distortion;
    j["plane"] = g.plane;
    j["handeye"] = g.handeye;
    if (g.has_target) {
        j["target"] = {g.target[0], g.target[1], g.target[2]};
        j["target_pixel"] = {g.target_u, g.target_v};
    }
    j["sphere_centres"] = nlohmann::json::array();
    for (const auto& c : g.sphere_centres) {
        j["sphere_centres"].push_back({c[0], c[1], c[2]});
    }
    return j;
}

// Per-pixel view rays (undistorted once per camera), the joint's solids and
// scratch buffers.
struct Renderer::Cache {
    std::shared_ptr<const std::vector<Vec3>> rays;
    std::vector<Polygon> solids;
    // The scene is still between frames: its light is traced once for the
    // laser off and once for the last laser power, and each frame adds its
    // own noise, so switching the laser costs no new trace.
    struct Lit {
        double power = -1.0;
        std::vector<float> laser;  // laser light per pixel, before noise
        std::vector<float> base;   // ambient light per pixel
        std::vector<int> stripe_row;
        // The light at the exposure factor `scale`, in fixed point: an
        // exposure or gain change rescales it instead of tracing again.
        double scale = -1.0;
        std::vector<int16_t> clean;
    };
    Lit off;
    Lit on;
    Lit& slot(double power) { return power > 0 ? on : off; }
    // The scene's noise in fixed point; each row of a frame reads it from
    // its own random offset.
    std::shared_ptr<const std::vector<int16_t>> noise;
    // Spatter is drawn from the generator as it stands after one draw per
    // pixel, so a frame number keeps its droplets wherever it is rendered.
    Leap past_pixels;
};

namespace {

// View rays per pixel depend only on the camera; scenes that share one (a
// test's views, a scripted scene change) share the table.
std::shared_ptr<const std::vector<Vec3>> viewRays(const CameraModel& c) {
    static std::mutex mtx;
    static std::vector<std::pair<CameraModel, std::shared_ptr<const std::vector<Vec3>>>> cache;
    auto same = [&](const CameraModel& o) {
        return o.width == c.width && o.height == c.height && o.fx == c.fx && o.fy == c.fy && o.cx == c.cx &&
               o.cy == c.cy && o.distortion == c.distortion;
    };
    {
        std::lock_guard<std::mutex> lock(mtx);
        for (const auto& entry : cache) {
            if (same(entry.first)) {
                return entry.second;
            }
        }
    }
    const auto& k = c.distortion;
    auto rays = std::make_shared<std::vector<Vec3>>(static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
    for (int v = 0; v < c.height; ++v) {
        for (int u = 0; u < c.width; ++u) {
            const double xd = (u - c.cx) / c.fx;
            const double yd = (v - c.cy) / c.fy;
            double x = xd;
            double y = yd;
            for (int i = 0; i < 30; ++i) {
                const double r2 = x * x + y * y;
                const double radial = 1 + r2 * (k[0] + r2 * (k[1] + r2 * k[4]));
                const double nx = (xd - 2 * k[2] * x * y - k[3] * (r2 + 2 * x * x)) / radial;
                const double ny = (yd - k[2] * (r2 + 2 * y * y) - 2 * k[3] * x * y) / radial;
                const double change = std::abs(nx - x) + std::abs(ny - y);
                x = nx;
                y = ny;
                if (change < 1e-13) {
                    break;
                }
            }
            (*rays)[static_cast<size_t>(v) * c.width + u] = {x, y, 1.0};
        }
    }
    std::lock_guard<std::mutex> lock(mtx);
    if (cache.size() >= 4) {
        cache.erase(cache.begin());
    }
    cache.emplace_back(c, rays);
    return rays;
}

// Grey levels in fixed point with six fraction bits: far finer than the
// noise, and a level plus its noise still fits 16 bits up to 511 grey.
constexpr int kFractionBits = 6;
constexpr double kFixedOne = 1 << kFractionBits;
// A row's noise starts at one of this many offsets: rows of a frame, and
// frames, share no noise pattern a detector could lock on to.
constexpr int kNoiseOffsetBits = 20;
constexpr size_t kNoiseSpan = size_t{1} << kNoiseOffsetBits;

int16_t toFixed(double grey) {
    return static_cast<int16_t>(std::clamp(std::lround(grey * kFixedOne), -32767L, 32767L));
}

// Standard normal samples, drawn once; frames pick from them at random.
const std::vector<float>& normalTable() {
    static const std::vector<float> table = [] {
        std::vector<float> t(kNoiseSpan + 8192);
        Random rnd(12345);
        for (auto& v : t) {
            v = static_cast<float>(rnd.normal());
        }
        return t;
    }();
    return table;
}

// The normal table at one noise level and row width; renderers of the same
// noise (a test's many views) share it.
std::shared_ptr<const std::vector<int16_t>> noiseTable(double sigma, int width) {
    static std::mutex mtx;
    static std::vector<std::shared_ptr<const std::vector<int16_t>>> cache;
    static std::vector<double> sigmas;
    const size_t size = kNoiseSpan + static_cast<size_t>(width);
    std::lock_guard<std::mutex> lock(mtx);
    for (size_t i = 0; i < cache.size(); ++i) {
        if (sigmas[i] == sigma && cache[i]->size() >= size) {
            return cache[i];
        }
    }
    const std::vector<float>& normal = normalTable();
    auto table = std::make_shared<std::vector<int16_t>>(size);
    for (size_t i = 0; i < size; ++i) {
        (*table)[i] = toFixed(sigma * normal[i % normal.size()]);
    }
    if (cache.size() >= 4) {
        cache.erase(cache.begin());
        sigmas.erase(sigmas.begin());
    }
    cache.push_back(table);
    sigmas.push_back(sigma);
    return table;
}

// Grey of a fixed-point level, rounded half up and clamped to 0..255; the
// sum with its noise saturates, which the clamp hides.
inline uint8_t fixedToGrey(int clean, int noise) {
    const int sum = std::clamp(clean + noise, -32768, 32767);
    return static_cast<uint8_t>(std::clamp(((sum >> (kFractionBits - 1)) + 1) >> 1, 0, 255));
}

// Fixed-point levels of the light at an exposure factor, rounded to the
// nearest; negative light or an unusable exposure (NaN) gives black.
void toLevels(const float* base, const float* laser, float fixed_k, int16_t* out, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128 k = _mm_set1_ps(fixed_k);
    const __m128 top = _mm_set1_ps(32767.0F);
    auto level = [&](size_t at) {
        const __m128 light = _mm_add_ps(_mm_loadu_ps(base + at), _mm_loadu_ps(laser + at));
        // The minimum passes a NaN on, which converts to the lowest level.
        return _mm_cvtps_epi32(_mm_min_ps(top, _mm_mul_ps(light, k)));
    };
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(level(i), level(i + 4)));
    }
#endif
    for (; i < n; ++i) {
        const float shifted = (base[i] + laser[i]) * fixed_k + 32768.5F;
        const float bounded = shifted > 1.0F ? std::min(shifted, 65535.0F) : 1.0F;
        out[i] = static_cast<int16_t>(static_cast<int32_t>(bounded) - 32768);
    }
}

// One row: level plus noise, to grey.
void addNoise(const int16_t* clean, const int16_t* noise, uint8_t* out, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i one = _mm_set1_epi16(1);
    auto grey = [&](size_t at) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(clean + at));
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise + at));
        const __m128i sum = _mm_adds_epi16(c, z);
        return _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(sum, kFractionBits - 1), one), 1);
    };
    for (; i + 16 <= n; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(grey(i), grey(i + 8)));
    }
#endif
    for (; i < n; ++i) {
        out[i] = fixedToGrey(clean[i], noise[i]);
    }
}

}  // namespace

Renderer::Renderer(const Scene& scene) : scene_(scene), cache_(std::make_unique<Cache>()) {
    cache_->rays = viewRays(scene_.camera);
    cache_->noise = noiseTable(scene_.noise, scene_.camera.width);
    cache_->past_pixels =
        leapOf(static_cast<uint64_t>(scene_.camera.width) * static_cast<uint64_t>(scene_.camera.height));
    if (scene_.has_joint) {
        cache_->solids = jointSolids(scene_);
    }
}

Renderer::~Renderer() = default;

namespace {

// Nearest surface along origin + t * dir (t > min_t) among the scene's objects.
Hit nearest(const Scene& s, const std::vector<Polygon>& solids, const Vec3& origin, const Vec3& dir, double min_t) {
    Hit hit;
    if (s.has_joint) {
        const Vec3 o = mulT(s.joint_pose.R, sub(origin, s.joint_pose.t));
        const Vec3 d = mulT(s.joint_pose.R, dir);
        for (const auto& poly : solids) {
            for (size_t i = 0; i < poly.size(); ++i) {
                const auto& a = poly[i];
                const auto& b = poly[(i + 1) % poly.size()];
                const double ex = b[0] - a[0];
                const double ez = b[1] - a[1];
                const double det = d[0] * (-ez) - d[2] * (-ex);
                if (std::abs(det) < 1e-12) {
                    continue;
                }
                const double px = a[0] - o[0];
                const double pz = a[1] - o[2];
                const double t = (px * (-ez) - pz * (-ex)) / det;
                const double w = (d[0] * pz - d[2] * px) / det;
                if (t <= min_t || t >= hit.t || w < 0 || w > 1) {
                    continue;
                }
                if (std::abs(o[1] + t * d[1]) > kHalfLength) {
                    continue;
                }
                Vec3 n = normalise(Vec3{-ez, 0, ex});
                n = mul(s.joint_pose.R, n);
                if (dot(n, dir) > 0) {
                    n = scale(n, -1);
                }
                hit.t = t;
                hit.normal = n;
                hit.albedo = 0.8;
            }
        }
    }
    if (s.has_board) {
        const Vec3 n{s.board_pose.R[2], s.board_pose.R[5], s.board_pose.R[8]};
        const double denom = dot(n, dir);
        if (std::abs(denom) > 1e-12) {
            const double t = dot(n, sub(s.board_pose.t, origin)) / denom;
            if (t > min_t && t < hit.t) {
                const Vec3 local = mulT(s.board_pose.R, sub(add(origin, scale(dir, t)), s.board_pose.t));
                const double sp = s.board_spacing;
                if (local[0] >= -2 * sp && local[0] <= (s.board_cols + 1) * sp && local[1] >= -2 * sp &&
                    local[1] <= (s.board_rows + 1) * sp) {
                    hit.t = t;
                    hit.normal = denom > 0 ? scale(n, -1) : n;
                    // Checker squares box-filtered over the pixel's footprint
                    // on the board, so corners keep their sub-pixel position.
                    double albedo = 0.9;
                    if (local[0] >= -sp && local[0] <= s.board_cols * sp && local[1] >= -sp &&
                        local[1] <= s.board_rows * sp) {
                        const double foot = t / s.camera.fx / std::max(0.2, std::abs(denom));
                        auto wave = [&](double x) {
                            const double cell = std::floor(x / sp);
                            const double frac = x - cell * sp;
                            const double edge = std::min(frac, sp - frac);
                            const double sign = (static_cast<long long>(cell) % 2 == 0) ? 1.0 : -1.0;
                            const double ramp = std::clamp(edge / foot + 0.5, 0.0, 1.0) * 2 - 1;
                            return sign * ramp;
                        };
                        const double g = wave(local[0]) * wave(local[1]);
                        albedo = 0.15 + 0.75 * (0.5 - 0.5 * g);
                    }
                    hit.albedo = albedo;
                }
            }
        }
    }
    for (const auto& sp : s.spheres) {
        const Vec3 oc = sub(origin, sp.centre);
        const double b = dot(oc, dir);
        const double dd = dot(dir, dir);
        const double disc = b * b - dd * (dot(oc, oc) - sp.radius * sp.radius);
        if (disc < 0) {
            continue;
        }
        const double t = (-b - std::sqrt(disc)) / dd;
        if (t > min_t && t < hit.t) {
            hit.t = t;
            hit.normal = normalise(sub(add(origin, scale(dir, t)), sp.centre));
            hit.albedo = 0.7;
        }
    }
    if (s.has_background && std::abs(dir[2]) > 1e-12) {
        const double t = (s.background_z - origin[2]) / dir[2];
        if (t > min_t && t < hit.t) {
            hit.t = t;
            hit.normal = {0, 0, -1};
            hit.albedo = 0.3;
        }
    }
    return hit;
}

}  // namespace

bool Renderer::trace(double power, const std::atomic<bool>* cancel) {
    const Scene& s = scene_;
    const int W = s.camera.width;
    const int H = s.camera.height;
    const size_t count = static_cast<size_t>(W) * static_cast<size_t>(H);
    Cache& c = *cache_;
    Cache::Lit& lit = c.slot(power);
    lit.laser.assign(count, 0.0F);
    lit.base.assign(count, 0.0F);
    lit.stripe_row.assign(static_cast<size_t>(W), -1000);
    lit.power = power;
    lit.scale = -1.0;
    std::vector<float> best(static_cast<size_t>(W), 0.0F);
    const Vec3 n{s.laser_plane[0], s.laser_plane[1], s.laser_plane[2]};
    const double d = s.laser_plane[3];
    const double sigma = s.laser_sigma;
    // The second stripe: the sheet's light mirrored off the work piece and
    // landing a few millimetres along the seam.
    const Vec3 reflection_shift{0, 4.0, 0};
    const Vec3 camera{0, 0, 0};
    // The shiny face as a mirror: the emitter and the sheet mirrored in its
    // plane light whatever the face's reflection reaches.
    const auto face = mirrorFace(s);
    const Vec3 face_a = add(s.joint_pose.t, mul(s.joint_pose.R, Vec3{face[0][0], 0, face[0][1]}));
    const Vec3 face_b = add(s.joint_pose.t, mul(s.joint_pose.R, Vec3{face[1][0], 0, face[1][1]}));
    Vec3 face_n = {-(face[1][1] - face[0][1]), 0, face[1][0] - face[0][0]};
    if (face_n[2] < 0) {
        face_n = scale(face_n, -1);
    }
    face_n = mul(s.joint_pose.R, normalise(face_n));
    const Vec3 face_y{s.joint_pose.R[1], s.joint_pose.R[4], s.joint_pose.R[7]};
    const Vec3 face_along = normalise(sub(face_b, face_a));
    const double face_len = std::sqrt(dot(sub(face_b, face_a), sub(face_b, face_a)));
    auto mirrored = [&](const Vec3& p) { return sub(p, scale(face_n, 2 * dot(face_n, sub(p, face_a)))); };
    const Vec3 mirror_origin = mirrored(s.laser_origin);
    const Vec3 mirror_n = sub(n, scale(face_n, 2 * dot(n, face_n)));
    const double mirror_d = -dot(mirror_n, mirrored(scale(n, -d)));
    for (int v = 0; v < H; ++v) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            lit.power = -1.0;  // half traced: the next frame traces again
            return false;
        }
        for (int u = 0; u < W; ++u) {
            const size_t i = static_cast<size_t>(v) * W + u;
            const Vec3& dir = (*c.rays)[i];
            const Hit hit = nearest(s, c.solids, camera, dir, 1e-6);
            if (hit.t == kInf) {
                continue;
            }
            const Vec3 p = scale(dir, hit.t);
            // Diffuse light from round the camera.
            const double facing = std::abs(dot(hit.normal, normalise(dir)));
            lit.base[i] = static_cast<float>(s.ambient * hit.albedo * facing);
            if (power <= 0) {
                continue;
            }
            double light = 0;
            const double off = dot(n, p) + d;
            if (std::abs(off) < 4 * sigma) {
                const Vec3 to_laser = sub(s.laser_origin, p);
                const double dist = std::sqrt(dot(to_laser, to_laser));
                const Vec3 l = scale(to_laser, 1.0 / dist);
                const double incidence = dot(hit.normal, l);
                // Lit only where the emitter sees the point.
                if (incidence > 0) {
                    const Hit block = nearest(s, c.solids, p, l, 1e-4);
                    if (block.t >= dist - 1e-3) {
                        light = power * hit.albedo * (0.3 + 0.7 * incidence) * std::exp(-off * off / (2 * sigma * sigma));
                    }
                }
            }
            if (s.mirror > 0 && s.has_joint && dot(face_n, sub(p, face_a)) > 1e-3) {
                const double off3 = dot(mirror_n, p) + mirror_d;
                const Vec3 to_image = sub(mirror_origin, p);
                const double incidence = dot(hit.normal, normalise(to_image));
                const double across = dot(face_n, to_image);
                if (std::abs(off3) < 4 * sigma && incidence > 0 && std::abs(across) > 1e-9) {
                    // Only light that met the face itself, not its plane.
                    const Vec3 via = add(p, scale(to_image, -dot(face_n, sub(p, face_a)) / across));
                    const double u = dot(sub(via, face_a), face_along);
                    if (u >= 0 && u <= face_len && std::abs(dot(sub(via, s.joint_pose.t), face_y)) <= kHalfLength) {
                        light += s.mirror * power * hit.albedo * (0.3 + 0.7 * incidence) *
                                 std::exp(-off3 * off3 / (2 * sigma * sigma));
                    }
                }
            }
            if (s.reflection > 0) {
                const double off2 = dot(n, add(p, reflection_shift)) + d;
                if (std::abs(off2) < 4 * sigma) {
                    light += s.reflection * power * hit.albedo * std::exp(-off2 * off2 / (2 * sigma * sigma));
                }
            }
            lit.laser[i] = static_cast<float>(light);
            if (light > best[static_cast<size_t>(u)]) {
                best[static_cast<size_t>(u)] = static_cast<float>(light);
                lit.stripe_row[static_cast<size_t>(u)] = v;
            }
        }
    }
    return true;
}

bool Renderer::render(const Exposure& ex, std::vector<uint8_t>& pixels, const std::atomic<bool>* cancel) {
    const Scene& s = scene_;
    const int W = s.camera.width;
    const int H = s.camera.height;
    const size_t count = static_cast<size_t>(W) * static_cast<size_t>(H);
    Cache& c = *cache_;
    const double power = ex.laser_on ? s.laser_power * std::clamp(ex.duty, 0.0, 1.0) : 0.0;
    if (c.slot(power).power != power && !trace(power, cancel)) {
        return false;
    }
    Cache::Lit& lit = c.slot(power);
    const double gain = std::pow(10.0, ex.gain_db / 20.0);
    const double k = (ex.exposure_us > 0 ? ex.exposure_us / s.exposure_reference : 1.0) * gain;
    if (lit.scale != k) {
        lit.clean.resize(count);
        toLevels(lit.base.data(), lit.laser.data(), static_cast<float>(k * kFixedOne), lit.clean.data(), count);
        lit.scale = k;
    }
    pixels.resize(count);
    Random rnd(hashMix(ex.frame_number + 1));
    Random spatter = rnd;
    spatter.state = c.past_pixels.apply(rnd.state);
    const int16_t* noise = c.noise->data();
    for (int v = 0; v < H; ++v) {
        const size_t row = static_cast<size_t>(v) * static_cast<size_t>(W);
        const size_t offset = static_cast<size_t>(rnd.next() >> (64 - kNoiseOffsetBits));
        addNoise(lit.clean.data() + row, noise + offset, pixels.data() + row, static_cast<size_t>(W));
    }
    auto droplet = [&](int cu, int cv, double radius, double peak) {
        const int reach = static_cast<int>(std::ceil(2 * radius));
        for (int v = std::max(0, cv - reach); v <= std::min(H - 1, cv + reach); ++v) {
            for (int u = std::max(0, cu - reach); u <= std::min(W - 1, cu + reach); ++u) {
                const double r2 = (u - cu) * (u - cu) + (v - cv) * (v - cv);
                const double value = peak * std::exp(-r2 / (2 * radius * radius / 4));
                uint8_t& px = pixels[static_cast<size_t>(v) * W + u];
                px = static_cast<uint8_t>(std::max<double>(px, std::min(255.0, value)));
            }
        }
    };
    // Spatter: bright droplets, kept off the stripe itself.
    for (int drop = 0; drop < s.spatter && power > 0; ++drop) {
        const double radius = 1.5 + 2.5 * spatter.uniform();
        const int cu = static_cast<int>(spatter.uniform() * W);
        const int cv = static_cast<int>(spatter.uniform() * H);
        const double peak = 180 + 75 * spatter.uniform();
        const int reach = static_cast<int>(std::ceil(2 * radius));
        bool near_stripe = false;
        for (int u = std::max(0, cu - reach); u <= std::min(W - 1, cu + reach); ++u) {
            if (std::abs(lit.stripe_row[static_cast<size_t>(u)] - cv) < reach + 10) {
                near_stripe = true;
            }
        }
        if (!near_stripe) {
            droplet(cu, cv, radius, peak);
        }
    }
    // Droplets that landed on the stripe or touch it: centres 0 to 6 px
    // from its brightest row, above or below.
    for (int drop = 0; drop < s.spatter_on_stripe && power > 0; ++drop) {
        const double radius = 1.5 + 2.5 * spatter.uniform();
        int cu = static_cast<int>(spatter.uniform() * W);
        for (int tries = 0; tries < 8 && lit.stripe_row[static_cast<size_t>(cu)] < 0; ++tries) {
            cu = static_cast<int>(spatter.uniform() * W);
        }
        const double side = spatter.uniform() < 0.5 ? -1.0 : 1.0;
        const int cv = lit.stripe_row[static_cast<size_t>(cu)] + static_cast<int>(std::lround(side * 6 * spatter.uniform()));
        const double peak = 180 + 75 * spatter.uniform();
        if (lit.stripe_row[static_cast<size_t>(cu)] >= 0) {
            droplet(cu, cv, radius, peak);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

RenderedFrameSource::RenderedFrameSource(const nlohmann::json& base_scene, int width, int height)
    : base_(base_scene) {
    // Ready before the first frame: a camera in trigger mode must not spend
    // its first exposure on building the scene (it would miss triggers).
    normalTable();
    if (width > 0 && height > 0) {
        std::lock_guard<std::mutex> lock(mtx_);
        prepare(width, height);
        renderer_->render(Exposure(), grey_);
    }
}

void RenderedFrameSource::reloadOverride() {
    const std::string dir = directory();
    if (dir.empty()) {
        return;
    }
    const std::string path = dir + "/scene.json";
    struct stat st {};
    long long stamp = -1;
    if (::stat(path.c_str(), &st) == 0) {
        stamp = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    if (stamp == override_stamp_) {
        return;
    }
    override_stamp_ = stamp;
    nlohmann::json next = nlohmann::json::object();
    if (stamp >= 0) {
        std::ifstream in(path);
        next = nlohmann::json::parse(in, nullptr, false);
        if (next.is_discarded() || !next.is_object()) {
            std::fprintf(stderr, "sim: %s is not a JSON object; ignored\n", path.c_str());
            next = nlohmann::json::object();
        }
    }
    if (next != override_) {
        override_ = next;
        renderer_.reset();
    }
}

void RenderedFrameSource::prepare(int width, int height) {
    reloadOverride();
    if (renderer_ && (width <= 0 || height <= 0 ||
                      (renderer_->scene().camera.width == width && renderer_->scene().camera.height == height))) {
        return;
    }
    nlohmann::json doc = base_.is_object() ? base_ : nlohmann::json::object();
    doc.merge_patch(override_);
    Scene scene;
    std::string error;
    if (!parseScene(doc, scene, error)) {
        std::fprintf(stderr, "sim: scene rejected: %s\n", error.c_str());
        parseScene(nlohmann::json(), scene, error);
    }
    // The camera's own size wins over the scene's; the principal point
    // follows.
    if (width > 0 && height > 0 && (width != scene.camera.width || height != scene.camera.height)) {
        scene.camera.cx *= static_cast<double>(width) / scene.camera.width;
        scene.camera.cy *= static_cast<double>(height) / scene.camera.height;
        scene.camera.width = width;
        scene.camera.height = height;
    }
    renderer_ = std::make_unique<Renderer>(scene);
    writeStateFile("truth.json", toJson(groundTruth(scene)));
}

bool RenderedFrameSource::render(const FrameRequest& request, Image& image) {
    std::lock_guard<std::mutex> lock(mtx_);
    prepare(request.width, request.height);
    Exposure ex;
    ex.laser_on = request.laser.enabled;
    ex.duty = request.laser.duty;
    ex.exposure_us = request.exposure_us;
    ex.gain_db = request.gain;
    ex.frame_number = request.frame_number;
    if (!renderer_->render(ex, grey_, request.cancel)) {
        return false;
    }
    const int W = renderer_->scene().camera.width;
    const int H = renderer_->scene().camera.height;
    image.width = W;
    image.height = H;
    image.channels = request.colour ? 3 : 1;
    if (!request.colour) {
        image.data = grey_;
        return true;
    }
    image.data.resize(grey_.size() * 3);
    for (size_t i = 0; i < grey_.size(); ++i) {
        image.data[i * 3] = grey_[i];
        image.data[i * 3 + 1] = grey_[i];
        image.data[i * 3 + 2] = grey_[i];
    }
    return true;
}

}  // namespace render
}  // namespace sim

namespace sim {

std::shared_ptr<FrameSource> renderedFrameSource(const nlohmann::json& camera) {
    if (camera.is_object() && camera.contains("source") && camera["source"] != "render") {
        return nullptr;
    }
    const int width = camera.is_object() ? camera.value("width", 0) : 0;
    const int height = camera.is_object() ? camera.value("height", 0) : 0;
    if (camera.is_object() && camera.contains("scene")) {
        return std::make_shared<render::RenderedFrameSource>(camera["scene"], width, height);
    }
    if (deviceType() == "3D_StructLight") {
        return render::defaultStereoFrameSource();
    }
    const nlohmann::json& desc = description();
    return std::make_shared<render::RenderedFrameSource>(desc.contains("scene") ? desc["scene"] : nlohmann::json(),
                                                         width, height);
}

}  // namespace sim
