/*
 * Inline arithmetic for the renderers: Vec3 and row-major Mat3 products, and poses that map a
 * child frame into its parent as R * x + t. Poses can be composed, inverted and turned back into a
 * degree list. compose and inverse build on mulM, mul and transpose, and poseList undoes the Rz *
 * Ry * Rx rotation order.
 */
#pragma once
// Small vector and pose helpers of the renderers and their scenes (the
// line-laser head's and the stereo head's). Private to the renderer.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "sim/render.h"

namespace sim {
namespace render {
namespace geo {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

inline Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
inline Vec3 unit(const Vec3& a) { return scale(a, 1.0 / norm(a)); }
inline Vec3 mul(const Mat3& m, const Vec3& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}
// Multiplies by the transpose; for a rotation this is the inverse rotation.
inline Vec3 mulT(const Mat3& m, const Vec3& v) {
    return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
            m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}
inline Mat3 mulM(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            // Row i of a times column j of b.
            r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
        }
    }
    return r;
}
inline Mat3 transpose(const Mat3& a) { return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]}; }
// a * b: b's frame through a.
inline Pose compose(const Pose& a, const Pose& b) {
    Pose p;
    p.R = mulM(a.R, b.R);
    // x maps to a.R * (b.R * x + b.t) + a.t.
    p.t = add(mul(a.R, b.t), a.t);
    return p;
}
inline Pose inverse(const Pose& a) {
    Pose p;
    p.R = transpose(a.R);
    // Inverse translation is -R^T * t, using the transposed rotation.
    p.t = scale(mul(p.R, a.t), -1.0);
    return p;
}
// {x, y, z, rx, ry, rz}, the inverse of poseFromList.
inline std::vector<double> poseList(const Pose& p) {
    const Mat3& R = p.R;
    // For R = Rz * Ry * Rx, R[6] is -sin(ry), and the clamp keeps rounding inside asin's domain.
    // R[7] and R[8] are cos(ry) times sin(rx) and cos(rx). At ry = ±90 the split between rx and rz
    // is not unique. The identity gives all zeros.
    const double ry = -std::asin(std::max(-1.0, std::min(1.0, R[6])));
    const double rz = std::atan2(R[3], R[0]);
    const double rx = std::atan2(R[7], R[8]);
    return {p.t[0], p.t[1], p.t[2], rx / kDeg, ry / kDeg, rz / kDeg};
}

}  // namespace geo
}  // namespace render
}  // namespace sim
