// The line-laser head's joint: its solids and shiny face, where its target
// lies, and the truth the scene gives (truth.json).
#include "sim/render.h"

#include <algorithm>
#include <cmath>

#include "geometry.h"
#include "joint.h"

namespace sim {
namespace render {

using namespace geo;

namespace {

// The bead's toes, where its cap meets the joint (A on the -X side), and
// the points of the joint it covers between them; false without a bead.
bool beadChord(const Scene& s, Point& a, Point& b, std::vector<Point>& inside) {
    const double g = std::max(0.0, s.joint_gap) / 2;
    const double h = s.joint_angle * kDeg / 2;
    const double bw = s.bead_width / 2;
    if (!(bw > 0) || s.bead_height < 0) {
        return false;
    }
    switch (s.joint) {
        case JointType::Fillet: {
            const double z = bw / std::tan(h);
            a = {-bw, z};
            b = {bw, z};
            inside = {{0, 0}};
            return true;
        }
        case JointType::VGroove: {
            if (bw <= g) {
                return false;
            }
            const double f = std::max(0.0, s.joint_root_face);
            const double z = (bw - g) / std::tan(h);
            a = {-bw, z};
            b = {bw, z};
            inside = {{-g, 0}, {-g, -f}, {g, -f}, {g, 0}};
            return true;
        }
        case JointType::Lap:
            a = {0, std::min(2 * bw, s.joint_thickness)};
            b = {2 * bw, 0};
            inside = {{0, 0}};
            return true;
        case JointType::Butt:
            a = {-bw, 0};
            b = {bw, s.joint_high_low};
            inside = {};
            return true;
        case JointType::None:
        default:
            return false;
    }
}

// The bead's cap runs from A to B, bulging `height` square to that chord
// out of the work piece (+Z) in a parabola; `u` in [0, 1] along the chord.
Point beadCap(const Point& a, const Point& b, double height, double u) {
    const double cx = b[0] - a[0];
    const double cz = b[1] - a[1];
    const double len = std::hypot(cx, cz);
    double nx = -cz / len;
    double nz = cx / len;
    if (nz < 0) {
        nx = -nx;
        nz = -nz;
    }
    const double bulge = height * 4 * u * (1 - u);
    return {a[0] + cx * u + nx * bulge, a[1] + cz * u + nz * bulge};
}

// Where the joint's target lies in its own X-Z plane (see the header): the
// crown of a bead over the joint, else the root.
Point jointTarget(const Scene& s) {
    Point a{};
    Point b{};
    std::vector<Point> inside;
    if (beadChord(s, a, b, inside)) {
        return beadCap(a, b, s.bead_height, 0.5);
    }
    return s.joint == JointType::Butt ? Point{0.0, s.joint_high_low / 2} : Point{0.0, 0.0};
}

// The bead's solid: from A through the points inside the joint to B, then
// back to A over its cap.
Polygon beadSolid(const Point& a, const std::vector<Point>& inside, const Point& b, double height) {
    Polygon poly{a};
    poly.insert(poly.end(), inside.begin(), inside.end());
    poly.push_back(b);
    constexpr int kSteps = 24;
    for (int i = kSteps - 1; i > 0; --i) {
        poly.push_back(beadCap(a, b, height, static_cast<double>(i) / kSteps));
    }
    return poly;
}

}  // namespace

std::vector<Polygon> jointSolids(const Scene& s) {
    const double W = kHalfWidth;
    const double T = 10.0;
    const double g = std::max(0.0, s.joint_gap) / 2;
    const double h = s.joint_angle * kDeg / 2;
    std::vector<Polygon> solids;
    switch (s.joint) {
        case JointType::Fillet: {
            // Two faces meeting at the root with the given opening angle.
            const double L = 40.0;
            const double sx = std::sin(h) * L;
            const double sz = std::cos(h) * L;
            solids = {{{0, 0}, {sx, sz}, {sx, -T}, {-sx, -T}, {-sx, sz}}};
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
            break;
        }
        case JointType::Lap: {
            const double t = s.joint_thickness;
            solids = {{{-W, 0}, {W, 0}, {W, -T}, {-W, -T}}, {{-W, t}, {0, t}, {0, 0}, {-W, 0}}};
            break;
        }
        case JointType::Butt: {
            const double hl = s.joint_high_low;
            solids = {{{-W, 0}, {-g, 0}, {-g, -T}, {-W, -T}}, {{g, hl}, {W, hl}, {W, hl - T}, {g, hl - T}}};
            break;
        }
        case JointType::None:
        default:
            solids = {{{-W, 0}, {W, 0}, {W, -T}, {-W, -T}}};
            break;
    }
    Point a{};
    Point b{};
    std::vector<Point> inside;
    if (beadChord(s, a, b, inside)) {
        solids.push_back(beadSolid(a, inside, b, s.bead_height));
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

namespace {

// Where the line along the joint's Y through a point of its X-Z plane meets
// the laser sheet, in the sensor frame; false when it runs along the sheet.
bool onSheet(const Scene& s, const Point& local, Vec3& at) {
    const Vec3 n{s.laser_plane[0], s.laser_plane[1], s.laser_plane[2]};
    const Vec3 o = add(s.joint_pose.t, mul(s.joint_pose.R, Vec3{local[0], 0.0, local[1]}));
    const Vec3 y{s.joint_pose.R[1], s.joint_pose.R[4], s.joint_pose.R[7]};
    const double denom = dot(n, y);
    if (std::abs(denom) < 1e-9) {
        return false;
    }
    at = add(o, scale(y, -(dot(n, o) + s.laser_plane[3]) / denom));
    return true;
}

// Angle (degrees) at `apex` between the directions to a and b.
double angleAt(const Vec3& apex, const Vec3& a, const Vec3& b) {
    const Vec3 u = sub(a, apex);
    const Vec3 v = sub(b, apex);
    return std::acos(std::clamp(dot(u, v) / (norm(u) * norm(v)), -1.0, 1.0)) / kDeg;
}

// Distance of x from the line through a and b.
double offLine(const Vec3& a, const Vec3& b, const Vec3& x) {
    return norm(cross(sub(b, a), sub(x, a))) / norm(sub(b, a));
}

// The joint as the sheet cuts it (see JointSection), from its own points:
// each is the trace on the sheet of a line of the joint along its seam.
JointSection jointSection(const Scene& s) {
    JointSection m;
    const double h = s.joint_angle * kDeg / 2;
    const double g = std::max(0.0, s.joint_gap) / 2;
    auto at = [&](double x, double z) {
        Vec3 p{0, 0, 0};
        onSheet(s, {x, z}, p);
        return p;
    };
    Vec3 probe{0, 0, 0};
    if (!onSheet(s, {0, 0}, probe)) {
        return m;
    }
    switch (s.joint) {
        case JointType::Fillet:
            m.angle = angleAt(at(0, 0), at(-std::sin(h), std::cos(h)), at(std::sin(h), std::cos(h)));
            break;
        case JointType::VGroove: {
            const double d = s.joint_depth;
            const double xe = d * std::tan(h) + g;
            const Vec3 left_edge = at(-xe, d);
            const Vec3 right_edge = at(xe, d);
            // The walls' lines meet below the root gap.
            const Vec3 apex = at(0, -g / std::tan(h));
            m.angle = angleAt(apex, left_edge, right_edge);
            m.width = norm(sub(right_edge, left_edge));
            m.gap = norm(sub(at(g, 0), at(-g, 0)));
            m.depth = offLine(left_edge, right_edge, at(0, 0));
            m.area = 0.5 * (m.width + m.gap) * m.depth;
            break;
        }
        case JointType::Lap:
            m.depth = norm(sub(at(0, s.joint_thickness), at(0, 0)));
            break;
        case JointType::Butt: {
            // Across the gap along the plates, and the step square to them.
            const Vec3 left_edge = at(-g, 0);
            const Vec3 right_edge = at(g, s.joint_high_low);
            const Vec3 plate = sub(at(1, 0), at(0, 0));
            const Vec3 step = sub(right_edge, left_edge);
            m.gap = std::abs(dot(step, plate)) / norm(plate);
            m.width = m.gap;
            m.depth = norm(cross(plate, step)) / norm(plate);
            break;
        }
        case JointType::None:
        default:
            break;
    }
    return m;
}

}  // namespace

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
        g.joint_frame = s.joint_pose.R;
        if (onSheet(s, jointTarget(s), g.target)) {
            g.has_target = c.project(g.target, g.target_u, g.target_v);
        }
        g.section = jointSection(s);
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

}  // namespace render
}  // namespace sim
