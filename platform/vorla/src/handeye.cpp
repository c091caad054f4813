/*
 * Computes the rigid transform X that maps points measured by the laser sensor into the robot's
 * tool frame, and applies it. Both calibration methods build matched pairs: p is a point in the
 * sensor frame, and q is a base-frame point mapped into the tool frame through the inverted robot
 * pose. solveRigid then fits X to these pairs with the Kabsch method and reports an RMS residual.
 * Impl holds X, the Euler-angle sequence, a set flag and the last residual, all guarded by mtx_.
 * toBaseCoordinateSystem works only after initialize or a calibration has set X.
 */
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "internal.h"
#include "pose_angles.h"
#include "vorla/calibration.h"

namespace tamo_vision {

namespace {

// Four sensor points closer to a line than this (mm) fix no rotation.
constexpr double kMinSpread = 0.5;

// Pose layout is x, y, z and then three angles in the order seq names; callers first check that at
// least six values are present.
cv::Matx44d fromPose(const std::vector<double>& pose, EulerAnglesSeq seq) {
    const double angles[3] = {pose[3], pose[4], pose[5]};
    const cv::Matx33d R = detail::rotationFromAngles(angles, seq);
    return cv::Matx44d(R(0, 0), R(0, 1), R(0, 2), pose[0], R(1, 0), R(1, 1), R(1, 2), pose[1], R(2, 0), R(2, 1),
                       R(2, 2), pose[2], 0, 0, 0, 1);
}

// Inverse of fromPose for a rigid T: the translation column, and angles read from the 3x3 block
// using the same sequence.
std::vector<double> toPose(const cv::Matx44d& T, EulerAnglesSeq seq) {
    const cv::Matx33d R = T.get_minor<3, 3>(0, 0);
    double angles[3];
    detail::anglesFromRotation(R, seq, angles);
    return {T(0, 3), T(1, 3), T(2, 3), angles[0], angles[1], angles[2]};
}

// An empty vector passes, so callers check sizes separately.
bool finite(const std::vector<double>& v) {
    for (double x : v) {
        if (!std::isfinite(x)) {
            return false;
        }
    }
    return true;
}

// The rigid X with X * p ~ q (Kabsch) and its RMS residual; false when the
// points p lie too close to a line to fix a rotation.
bool solveRigid(const std::vector<cv::Vec3d>& p, const std::vector<cv::Vec3d>& q, cv::Matx44d& X, double& rms) {
    // Centroids are kept as running means; both callers pass at least four pairs of equal length.
    const double n = static_cast<double>(p.size());
    cv::Vec3d pm(0, 0, 0);
    cv::Vec3d qm(0, 0, 0);
    for (size_t i = 0; i < p.size(); ++i) {
        pm += p[i] / n;
        qm += q[i] / n;
    }
    // H, the cross-covariance of the centred pairs, yields the rotation; P, the scatter of p
    // alone, only feeds the degeneracy test.
    cv::Matx33d H = cv::Matx33d::zeros();
    cv::Matx33d P = cv::Matx33d::zeros();
    for (size_t i = 0; i < p.size(); ++i) {
        H += (p[i] - pm) * (q[i] - qm).t();
        P += (p[i] - pm) * (p[i] - pm).t();
    }
    cv::Matx31d spread;
    cv::Matx33d unused;
    // cv::eigen sorts eigenvalues in descending order, so spread(1) is the scatter of p across its
    // best-fit line. It is a sum and is not divided by n: four points 1 mm off the line, two on
    // each side, give about 2.
    cv::eigen(P, spread, unused);
    // The negated form also rejects a NaN spread.
    if (!(std::sqrt(std::max(0.0, spread(1))) >= kMinSpread)) {
        return false;
    }
    cv::SVD svd(cv::Mat(H), cv::SVD::FULL_UV);
    const cv::Matx33d U(svd.u);
    const cv::Matx33d Vt(svd.vt);
    // A negative determinant means the best orthogonal fit is a reflection; D flips the axis of
    // the smallest singular value so that det(R) = +1.
    const double det = cv::determinant(Vt.t() * U.t());
    const cv::Matx33d D(1, 0, 0, 0, 1, 0, 0, 0, det < 0 ? -1 : 1);
    const cv::Matx33d R = Vt.t() * D * U.t();
    const cv::Vec3d t = qm - R * pm;
    double sum = 0;
    // RMS in the units of the inputs, taken over all pairs.
    for (size_t i = 0; i < p.size(); ++i) {
        const cv::Vec3d r = R * p[i] + t - q[i];
        sum += r.dot(r);
    }
    X = cv::Matx44d::eye();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            X(r, c) = R(r, c);
        }
        X(r, 3) = t[r];
    }
    rms = std::sqrt(sum / n);
    return true;
}

}  // namespace

// X maps sensor coordinates into the tool frame, seq is the angle order used for every pose read
// or written, and error is the last calibration's residual.
struct HandeyeCalibrator::Impl {
    cv::Matx44d X = cv::Matx44d::eye();
    EulerAnglesSeq seq = ZYX;
    bool has = false;
    double error = 0.0;
};

HandeyeCalibrator::HandeyeCalibrator() : impl_(std::make_unique<Impl>()) {}
HandeyeCalibrator::~HandeyeCalibrator() = default;

// Takes X as 16 column-major values, where value r + 4c is row r, column c; values 12 to 14 are
// therefore the translation. Also sets the sequence the other methods use, and leaves error
// unchanged.
int HandeyeCalibrator::initialize(const std::vector<double>& matrix, EulerAnglesSeq seq) {
    if (matrix.size() != 16 || !finite(matrix) || seq < XYZ || seq > ZYX) {
        VORLA_ERROR("hand-eye matrix rejected: ", matrix.size(), " values");
        return lvBadArg;
    }
    cv::Matx44d X;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            X(r, c) = matrix[static_cast<size_t>(r + 4 * c)];
        }
    }
    std::lock_guard<std::mutex> lock(mtx_);
    impl_->X = X;
    impl_->seq = seq;
    impl_->has = true;
    return lvOk;
}

// Four poses see one feature_point whose base coordinates are known. Only the first three (point)
// or six (pose) values are read.
int HandeyeCalibrator::calibrateHandeyeTargetPoint(const std::vector<double>& feature_point,
                                                   const std::vector<std::vector<double>>& robot_poses,
                                                   const std::vector<std::vector<double>>& laser_points) {
    if (feature_point.size() < 3 || robot_poses.size() != 4 || laser_points.size() != 4 || !finite(feature_point)) {
        return lvBadArg;
    }
    for (size_t i = 0; i < 4; ++i) {
        if (robot_poses[i].size() < 6 || laser_points[i].size() < 3 || !finite(robot_poses[i]) ||
            !finite(laser_points[i])) {
            return lvBadArg;
        }
    }
    // The sequence is copied under the lock so that the solve can run unlocked.
    EulerAnglesSeq seq;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        seq = impl_->seq;
    }
    // The taught point seen from the tool at each pose: q = T^-1 * F. The
    // sensor saw it at p, so X * p = q for the rigid X sought (Kabsch).
    const cv::Vec4d F(feature_point[0], feature_point[1], feature_point[2], 1);
    std::vector<cv::Vec3d> p(4);
    std::vector<cv::Vec3d> q(4);
    for (size_t i = 0; i < 4; ++i) {
        // The inverted pose maps base into tool coordinates, so qi is the point as the tool held
        // it at pose i.
        const cv::Vec4d qi = fromPose(robot_poses[i], seq).inv() * F;
        q[i] = cv::Vec3d(qi[0], qi[1], qi[2]);
        p[i] = cv::Vec3d(laser_points[i][0], laser_points[i][1], laser_points[i][2]);
    }
    cv::Matx44d X;
    double rms = 0;
    // On failure the stored X, has and error are left untouched.
    if (!solveRigid(p, q, X, rms)) {
        VORLA_ERROR("hand-eye points lie on a line; choose poses that see the point from different places");
        return lvDegenerate;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    impl_->X = X;
    impl_->has = true;
    impl_->error = rms;
    return lvOk;
}

namespace {

// Views with fewer corners than this fix no board.
constexpr size_t kMinBoardCorners = 4;
// Views that must show the whole board, out of exactly kFourPointViews poses.
constexpr size_t kMinWholeViews = 3;
constexpr size_t kFourPointViews = 10;

bool finitePoint(const std::vector<double>& p) { return p.size() >= 3 && finite(p); }

// Corners per board row: the first row runs straight from corner 0 through
// corner 1; the first corner off that line starts the second row.
size_t cornersPerRow(const std::vector<cv::Vec3d>& c) {
    const cv::Vec3d step = c[1] - c[0];
    const double len = cv::norm(step);
    // Coincident or NaN first corners give no direction; 0 means no grid. c needs at least two
    // corners.
    if (!(len > 0)) {
        return 0;
    }
    const cv::Vec3d dir = step / len;
    for (size_t k = 2; k < c.size(); ++k) {
        const cv::Vec3d d = c[k] - c[0];
        // A corner more than half a step off the first row's line starts row two. For a 6 by 4
        // grid listed row by row, corner 6 is the first off the line, and 24 % 6 is 0, so the
        // result is 6. A count that does not divide the set returns 0.
        if (cv::norm(d - dir * d.dot(dir)) > 0.5 * len) {
            return c.size() % k == 0 ? k : 0;
        }
    }
    return 0;
}

}  // namespace

// The robot touches four board corners to give tcp_points in base coordinates, then views the
// board from ten poses. Corner i of each whole view is paired with grid position i, counted row by
// row, and all pairs go to one solve.
int HandeyeCalibrator::CalibrateHandeyeFourTargetPoint(const std::vector<std::vector<double>>& robot_poses,
                                                      const std::vector<std::vector<std::vector<double>>>& corner_sets,
                                                      const std::vector<std::vector<double>>& tcp_points) {
    if (robot_poses.size() != kFourPointViews || corner_sets.size() != kFourPointViews || tcp_points.size() != 4) {
        VORLA_ERROR("four-point hand-eye needs 10 poses, 10 corner sets and 4 TCP points, got ", robot_poses.size(),
                    ", ", corner_sets.size(), ", ", tcp_points.size());
        return lvBadArg;
    }
    for (const auto& pose : robot_poses) {
        if (pose.size() != 6 || !finite(pose)) {
            return lvBadArg;
        }
    }
    for (const auto& tcp : tcp_points) {
        if (!finitePoint(tcp)) {
            return lvBadArg;
        }
    }
    // A whole view holds as many corners as the largest set, all finite.
    size_t whole = 0;
    for (const auto& set : corner_sets) {
        whole = std::max(whole, set.size());
    }
    std::vector<size_t> views;
    std::vector<std::vector<cv::Vec3d>> seen(kFourPointViews);
    // If the largest set has fewer than kMinBoardCorners corners, no view qualifies, and the call
    // ends in lvNoneDetected.
    for (size_t v = 0; v < kFourPointViews && whole >= kMinBoardCorners; ++v) {
        if (corner_sets[v].size() != whole) {
            continue;
        }
        // Copying stops at the first bad corner; such a view stays out of views, so its partial
        // copy in seen is never read.
        bool ok = true;
        for (const auto& c : corner_sets[v]) {
            ok = ok && finitePoint(c);
            if (ok) {
                seen[v].emplace_back(c[0], c[1], c[2]);
            }
        }
        if (ok) {
            views.push_back(v);
        }
    }
    if (views.size() < kMinWholeViews) {
        VORLA_ERROR("four-point hand-eye: only ", views.size(), " views show the whole board");
        return lvNoneDetected;
    }
    // The row length comes from the first whole view alone, so every view must list its corners in
    // the same order.
    const size_t cols = cornersPerRow(seen[views[0]]);
    if (cols < 2) {
        VORLA_ERROR("four-point hand-eye: the corner sets form no board grid");
        return lvDegenerate;
    }
    // The division is exact, because cornersPerRow returns only a divisor of whole.
    const size_t rows = whole / cols;
    EulerAnglesSeq seq;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        seq = impl_->seq;
    }
    // The board in base coordinates: its corners lie on the regular grid the
    // four touched corners span.
    cv::Vec3d tcp[4];
    for (size_t k = 0; k < 4; ++k) {
        tcp[k] = cv::Vec3d(tcp_points[k][0], tcp_points[k][1], tcp_points[k][2]);
    }
    // The cross product's length is twice the area of the first three touched corners' triangle;
    // below 0.25 mm² they span no plane.
    if (cv::norm((tcp[1] - tcp[0]).cross(tcp[2] - tcp[0])) < kMinSpread * kMinSpread) {
        VORLA_ERROR("four-point hand-eye: the touched corners lie on a line");
        return lvDegenerate;
    }
    std::vector<cv::Vec3d> base(whole);
    // Bilinear grid with tcp[0] and tcp[1] at the ends of the first row and tcp[2] and tcp[3] at
    // the ends of the last. With 6 columns, column 3 gives a = 0.6; a single row gives b = 0.
    for (size_t r = 0; r < rows; ++r) {
        const double b = rows > 1 ? static_cast<double>(r) / static_cast<double>(rows - 1) : 0.0;
        for (size_t c = 0; c < cols; ++c) {
            const double a = static_cast<double>(c) / static_cast<double>(cols - 1);
            base[r * cols + c] = (1 - a) * (1 - b) * tcp[0] + a * (1 - b) * tcp[1] + (1 - a) * b * tcp[2] +
                                 a * b * tcp[3];
        }
    }
    // X * p = T^-1 * B for every view and corner.
    std::vector<cv::Vec3d> p;
    std::vector<cv::Vec3d> q;
    for (size_t v : views) {
        const cv::Matx44d inv = fromPose(robot_poses[v], seq).inv();
        for (size_t i = 0; i < whole; ++i) {
            const cv::Vec4d qi = inv * cv::Vec4d(base[i][0], base[i][1], base[i][2], 1);
            q.emplace_back(qi[0], qi[1], qi[2]);
            p.push_back(seen[v][i]);
        }
    }
    cv::Matx44d X;
    double rms = 0;
    // At least three views of four or more corners each give solveRigid at least twelve pairs.
    if (!solveRigid(p, q, X, rms)) {
        VORLA_ERROR("four-point hand-eye: the corners seen lie on a line");
        return lvDegenerate;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    impl_->X = X;
    impl_->has = true;
    impl_->error = rms;
    return lvOk;
}

// Same layout initialize takes; the identity until X is set.
std::vector<double> HandeyeCalibrator::getHandeye() const {
    std::lock_guard<std::mutex> lock(mtx_);
    std::vector<double> out(16);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            out[static_cast<size_t>(r + 4 * c)] = impl_->X(r, c);
        }
    }
    return out;
}

std::vector<double> HandeyeCalibrator::getHandeyePose() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return toPose(impl_->X, impl_->seq);
}

// 0 until a calibration succeeds.
double HandeyeCalibrator::getError() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return impl_->error;
}

// Computes base = T_tool * X * T_point. A 3-value point is padded with three zero angles, and out
// is written as a pose in the stored sequence.
int HandeyeCalibrator::toBaseCoordinateSystem(const std::vector<double>& point, const std::vector<double>& tcp_pose,
                                              std::vector<double>& out) const {
    if ((point.size() != 3 && point.size() != 6) || tcp_pose.size() != 6 || !finite(point) || !finite(tcp_pose)) {
        return lvBadArg;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    // out stays untouched when X has not been set.
    if (!impl_->has) {
        return lvNotCalibrated;
    }
    std::vector<double> local = point;
    local.resize(6, 0.0);
    const cv::Matx44d T = fromPose(tcp_pose, impl_->seq) * impl_->X * fromPose(local, impl_->seq);
    out = toPose(T, impl_->seq);
    return lvOk;
}

}  // namespace tamo_vision
