#pragma once
// Scenes and small geometry helpers of the stereo tests.

#include <cmath>
#include <cstdint>
#include <memory>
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

}  // namespace stereo_test
