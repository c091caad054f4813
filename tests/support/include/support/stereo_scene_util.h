#pragma once
// Scenes and small geometry helpers of the stereo tests.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "sim/stereo_render.h"
#include "vorla/bitmap.h"
#include "vorla/stereo.h"
#include "vorla/stereo_patterns.h"

namespace stereo_test {

using sim::render::Mat3;
using sim::render::Pose;
using sim::render::StereoRenderer;
using sim::render::StereoScene;
using sim::render::Vec3;

constexpr double kDeg = 3.14159265358979323846 / 180.0;

inline Mat3 mulM(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) {
                s += a[static_cast<size_t>(i * 3 + k)] * b[static_cast<size_t>(k * 3 + j)];
            }
            r[static_cast<size_t>(i * 3 + j)] = s;
        }
    }
    return r;
}
inline Mat3 transpose(const Mat3& a) { return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]}; }
inline Vec3 mulV(const Mat3& m, const Vec3& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}
inline Pose compose(const Pose& a, const Pose& b) {  // a * b
    Pose p;
    p.R = mulM(a.R, b.R);
    const Vec3 t = mulV(a.R, b.t);
    p.t = {t[0] + a.t[0], t[1] + a.t[1], t[2] + a.t[2]};
    return p;
}
inline Pose inverse(const Pose& a) {
    Pose p;
    p.R = transpose(a.R);
    const Vec3 t = mulV(p.R, a.t);
    p.t = {-t[0], -t[1], -t[2]};
    return p;
}
// {x, y, z, rx, ry, rz} with R = Rz * Ry * Rx, degrees.
inline std::vector<double> toPoseList(const Pose& p) {
    const Mat3& R = p.R;
    const double ry = -std::asin(std::max(-1.0, std::min(1.0, R[6])));
    const double rz = std::atan2(R[3], R[0]);
    const double rx = std::atan2(R[7], R[8]);
    return {p.t[0], p.t[1], p.t[2], rx / kDeg, ry / kDeg, rz / kDeg};
}
inline double dist(const Vec3& a, const Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Distance from p to the nearest surface of the scene's planes (each clipped
// as the renderer clips it), spheres and boxes: the truth a cloud's points
// are judged by, from the geometry alone.
inline double distanceToScene(const StereoScene& s, const Vec3& p) {
    auto dotv = [](const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    auto sub = [](const Vec3& a, const Vec3& b) { return Vec3{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
    auto axpy = [](const Vec3& a, double t, const Vec3& d) {
        return Vec3{a[0] + t * d[0], a[1] + t * d[1], a[2] + t * d[2]};
    };
    double best = std::numeric_limits<double>::infinity();
    for (const auto& pl : s.planes) {
        const double nn = std::sqrt(dotv(pl.normal, pl.normal));
        const Vec3 n{pl.normal[0] / nn, pl.normal[1] / nn, pl.normal[2] / nn};
        const double h = dotv(sub(p, pl.point), n);
        const Vec3 q = axpy(p, -h, n);  // p's foot on the unclipped plane
        // Each clip as an in-plane half-plane: dot(x - c, d) >= 0 with d
        // projected into the plane (the clip's line lies in the plane).
        struct Clip {
            Vec3 c, d;
        };
        std::vector<Clip> clips;
        const std::pair<Vec3, Vec3> given[] = {{pl.clip_point, pl.clip_dir}, {pl.clip2_point, pl.clip2_dir}};
        for (const auto& [c, dir] : given) {
            if (dotv(dir, dir) == 0) {
                continue;
            }
            Vec3 d = axpy(dir, -dotv(dir, n), n);
            const double dl = std::sqrt(dotv(d, d));
            // The clip's boundary meets the plane on the line where
            // dot(x - c, dir) = 0; move c onto that line within the plane.
            const double off = dotv(sub(pl.point, c), dir);
            const Vec3 base = axpy(pl.point, -off / (dl * dl), d);
            clips.push_back({base, {d[0] / dl, d[1] / dl, d[2] / dl}});
        }
        auto inside = [&](const Vec3& x) {
            for (const Clip& k : clips) {
                if (dotv(sub(x, k.c), k.d) < -1e-9) {
                    return false;
                }
            }
            return true;
        };
        auto consider = [&](const Vec3& x) {
            if (inside(x)) {
                const Vec3 e = sub(p, x);
                best = std::min(best, std::sqrt(dotv(e, e)));
            }
        };
        consider(q);
        for (const Clip& k : clips) {
            consider(axpy(q, -dotv(sub(q, k.c), k.d), k.d));  // q onto the clip's line
        }
        if (clips.size() == 2) {
            // The two lines' crossing: the corner of the region.
            const Vec3 a = clips[0].d;
            const Vec3 b = clips[1].d;
            // Along line 0: a x n.
            const Vec3 u{a[1] * n[2] - a[2] * n[1], a[2] * n[0] - a[0] * n[2], a[0] * n[1] - a[1] * n[0]};
            const double den = dotv(u, b);
            if (std::fabs(den) > 1e-12) {
                const Vec3 x0 = axpy(q, -dotv(sub(q, clips[0].c), a), a);
                consider(axpy(x0, -dotv(sub(x0, clips[1].c), b) / den, u));
            }
        }
    }
    for (const auto& sp : s.spheres) {
        const Vec3 e = sub(p, sp.centre);
        best = std::min(best, std::fabs(std::sqrt(dotv(e, e)) - sp.radius));
    }
    for (const auto& bx : s.boxes) {
        // Outside: distance to the box; inside: to its nearest face.
        double out2 = 0;
        double in = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < 3; ++i) {
            const double below = bx.min[i] - p[i];
            const double above = p[i] - bx.max[i];
            const double o = std::max({below, above, 0.0});
            out2 += o * o;
            in = std::min({in, -below, -above});
        }
        best = std::min(best, out2 > 0 ? std::sqrt(out2) : in);
    }
    return best;
}

// The twelve pattern frames of one camera.
inline std::vector<tamo_vision::Bitmap> shot(const StereoRenderer& r, int camera, uint64_t frame = 1,
                                             double gain = 1.0) {
    std::vector<tamo_vision::Bitmap> out;
    const auto& cam = camera == 0 ? r.scene().left : r.scene().right;
    for (int k = 0; k < tamo_vision::stereo_patterns::kPatternCount; ++k) {
        std::vector<uint8_t> px;
        r.render(camera, k, px, frame * 100 + static_cast<uint64_t>(k), gain);
        tamo_vision::Bitmap b(cam.height, cam.width, tamo_vision::Gray);
        std::copy(px.begin(), px.end(), b.data());
        out.push_back(b);
    }
    return out;
}

// One frame with the projector at full white (board views).
inline tamo_vision::Bitmap whiteFrame(const StereoRenderer& r, int camera, uint64_t frame = 7) {
    const auto& cam = camera == 0 ? r.scene().left : r.scene().right;
    std::vector<uint8_t> px;
    r.render(camera, tamo_vision::stereo_patterns::kWhite, px, frame);
    tamo_vision::Bitmap b(cam.height, cam.width, tamo_vision::Gray);
    std::copy(px.begin(), px.end(), b.data());
    return b;
}

inline int initializeTrue(tamo_vision::StereoCameraCalibrator& c, const StereoScene& s) {
    const auto t = sim::render::stereoTruth(s);
    // The disparity mapping is made again from the six others; any finite
    // 16 values do here.
    const std::vector<double> q{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
    return c.initialize(t.intrinsics_left, t.distortion_left, t.intrinsics_right, t.distortion_right, t.rotation,
                        t.translation, {s.left.width, s.left.height}, q);
}

// A board of rows x cols inner corners whose centre sits at `centre` (left
// frame), facing the cameras, turned by `spin` degrees in its plane and
// tilted by rx, ry degrees.
inline StereoScene boardScene(const Vec3& centre, double spin, double rx, double ry, int rows = 8, int cols = 11,
                              double spacing = 10.0) {
    StereoScene s = sim::render::defaultStereoScene();
    s.planes.clear();
    s.planes.push_back({{0, 0, 600}, {0, 0, -1}, {0, 0, 0}, {0, 0, 0}});
    s.has_board = true;
    s.board_rows = rows;
    s.board_cols = cols;
    s.board_spacing = spacing;
    const Pose orient = sim::render::poseFromList({0, 0, 0, rx, ry, spin});
    const Vec3 half{(cols - 1) * spacing / 2, (rows - 1) * spacing / 2, 0};
    const Vec3 off = mulV(orient.R, half);
    s.board_pose.R = orient.R;
    s.board_pose.t = {centre[0] - off[0], centre[1] - off[1], centre[2] - off[2]};
    return s;
}

// Room light falling off `ratio` : 1 across the scene's board, from the
// outside of its first column of squares to the outside of its last one,
// or along its diagonal from the last row's end to the first inner corner's
// outer square.
inline sim::render::LightFalloff falloffAcrossBoard(const StereoScene& s, double ratio, bool diagonal = false) {
    const double sp = s.board_spacing;
    const double mid = 0.5 * (s.board_rows - 1) * sp;
    const Vec3 a = diagonal ? Vec3{s.board_cols * sp, s.board_rows * sp, 0} : Vec3{-sp, mid, 0};
    const Vec3 b = diagonal ? Vec3{-sp, -sp, 0} : Vec3{s.board_cols * sp, mid, 0};
    const auto place = [&](const Vec3& p) {
        const Vec3 q = mulV(s.board_pose.R, p);
        return Vec3{q[0] + s.board_pose.t[0], q[1] + s.board_pose.t[1], q[2] + s.board_pose.t[2]};
    };
    return {place(a), place(b), ratio};
}

}  // namespace stereo_test
