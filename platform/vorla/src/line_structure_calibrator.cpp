/*
 * Calibrates the laser plane of a line-structured-light sensor against an already calibrated
 * camera, then uses it to turn stripe pixels into 3-D points in camera coordinates. Each
 * appendLineStructureImage call locates the board with solvePnP, intersects the stripe's pixel
 * rays with the board, and stores the hits as a Pair. calibrateLineStructure fits one plane
 * through all stored pairs, first by consensus over point triples and then by least squares.
 * PlaneImpl sits beside the base class's impl_ under the shared mtx_. A plane set by initialize or
 * by calibration drives the pixel conversions, the preview grid and the two-sphere gauge.
 */
#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration_internal.h"
#include "internal.h"

namespace tamo_vision {

namespace {

// Fewest stripe points on the board for an image to be kept.
constexpr size_t kMinStripePoints = 10;
// Stripe points further than this from the plane (mm) are outliers.
constexpr double kPlaneInlier = 0.2;
// The stripes must spread at least this far (mm) across their main line
// before they define a plane.
constexpr double kMinPlaneSpread = 1.0;
// Neighbouring stripe points further apart (mm) lie on different objects.
constexpr double kRunBreak = 1.5;
// Fewest points a stripe run needs to be fitted as a sphere arc.
constexpr size_t kMinArcPoints = 20;

// One image's stripe: 3-D points in camera coordinates, matched by index to the pixels they came
// from.
struct Pair {
    std::vector<cv::Point3d> points;
    std::vector<Point2d> pixels;
};

// Plane through the points by least squares: unit normal pointing away from
// the camera, and the RMS distance.
bool fitPlane(const std::vector<cv::Point3d>& pts, cv::Vec4d& plane, double& rms, cv::Vec3d* spread = nullptr) {
    // Fewer than three points fix no plane.
    if (pts.size() < 3) {
        return false;
    }
    cv::Vec3d mean(0, 0, 0);
    for (const auto& p : pts) {
        mean += cv::Vec3d(p.x, p.y, p.z);
    }
    mean *= 1.0 / static_cast<double>(pts.size());
    cv::Matx33d cov = cv::Matx33d::zeros();
    for (const auto& p : pts) {
        const cv::Vec3d d = cv::Vec3d(p.x, p.y, p.z) - mean;
        cov += d * d.t();
    }
    cov *= 1.0 / static_cast<double>(pts.size());
    cv::Matx31d values;
    cv::Matx33d vectors;
    cv::eigen(cov, values, vectors);
    // The normal is the eigenvector of the smallest covariance eigenvalue. cv::eigen returns
    // eigenvalues in descending order with eigenvectors as rows, so row 2 is that vector.
    cv::Vec3d n(vectors(2, 0), vectors(2, 1), vectors(2, 2));
    // With the plane written as n·x + d = 0 and the camera at the origin, forcing d <= 0 makes
    // n·mean >= 0, so the normal points from the camera toward the points; initialize applies the
    // same sign rule.
    double d = -n.dot(mean);
    if (d > 0) {
        n = -n;
        d = -d;
    }
    plane = cv::Vec4d(n[0], n[1], n[2], d);
    // The smallest eigenvalue is the mean squared distance from the plane, so its root is the RMS;
    // max absorbs rounding below zero.
    rms = std::sqrt(std::max(0.0, values(2)));
    // spread holds the standard deviations along the main line, across it within the plane, and
    // off the plane.
    if (spread != nullptr) {
        *spread = cv::Vec3d(std::sqrt(std::max(0.0, values(0))), std::sqrt(std::max(0.0, values(1))), rms);
    }
    return true;
}

// Circle through points of one plane, in the plane's 2-D coordinates:
// algebraic fit, then a few Gauss-Newton steps on the geometric distance.
bool fitCircle(const std::vector<cv::Point2d>& pts, cv::Point2d& centre, double& radius, double& rms) {
    const size_t n = pts.size();
    if (n < 3) {
        return false;
    }
    // A circle x² + y² + Dx + Ey + F = 0 is linear in D, E and F, so a single least-squares solve
    // against -(x² + y²) finds them.
    cv::Mat A(static_cast<int>(n), 3, CV_64F);
    cv::Mat b(static_cast<int>(n), 1, CV_64F);
    for (size_t i = 0; i < n; ++i) {
        A.at<double>(static_cast<int>(i), 0) = pts[i].x;
        A.at<double>(static_cast<int>(i), 1) = pts[i].y;
        A.at<double>(static_cast<int>(i), 2) = 1.0;
        b.at<double>(static_cast<int>(i)) = -(pts[i].x * pts[i].x + pts[i].y * pts[i].y);
    }
    cv::Mat x;
    if (!cv::solve(A, b, x, cv::DECOMP_SVD)) {
        return false;
    }
    // The centre is (-D/2, -E/2) and the radius is sqrt(cx² + cy² - F); for example, D = -4, E =
    // 0, F = -5 give centre (2, 0) and radius 3.
    double cx = -x.at<double>(0) / 2;
    double cy = -x.at<double>(1) / 2;
    double r = std::sqrt(std::max(0.0, cx * cx + cy * cy - x.at<double>(2)));
    // Runs up to ten Gauss-Newton steps on the residuals |p - c| - r, with Jacobian row (-dx/d,
    // -dy/d, -1) for (cx, cy, r).
    for (int it = 0; it < 10; ++it) {
        cv::Matx33d JtJ = cv::Matx33d::zeros();
        cv::Vec3d Jtr(0, 0, 0);
        for (const auto& p : pts) {
            const double dx = p.x - cx;
            const double dy = p.y - cy;
            // The floor keeps a point lying at the centre from dividing by zero.
            const double d = std::max(1e-12, std::hypot(dx, dy));
            const cv::Vec3d J(-dx / d, -dy / d, -1.0);
            const double res = d - r;
            JtJ += J * J.t();
            Jtr += J * res;
        }
        cv::Vec3d step;
        if (!cv::solve(JtJ, -Jtr, step, cv::DECOMP_SVD)) {
            break;
        }
        cx += step[0];
        cy += step[1];
        r += step[2];
        if (cv::norm(step) < 1e-10) {
            break;
        }
    }
    double sum = 0;
    for (const auto& p : pts) {
        const double res = std::hypot(p.x - cx, p.y - cy) - r;
        sum += res * res;
    }
    centre = {cx, cy};
    radius = r;
    rms = std::sqrt(sum / static_cast<double>(n));
    // Only a non-finite radius fails; centre, radius and rms are written either way.
    return std::isfinite(r);
}

}  // namespace

// Holds the stored stripes, the plane as a unit normal with offset d <= 0, its set flag, and the
// RMS of the last fit.
struct LineStructureCameraCalibrator::PlaneImpl {
    std::vector<Pair> pairs;
    cv::Vec4d plane{0, 0, 0, 0};
    bool has_plane = false;
    double error = 0.0;

    // The ray has z = 1, so its x and y are the undistorted normalized coordinates; returns false
    // when undistortion is not finite.
    bool ray(const detail::CameraModel& cam, const Point2d& px, cv::Vec3d& dir) const {
        double x = 0;
        double y = 0;
        cam.undistort(px.x, px.y, x, y);
        dir = cv::Vec3d(x, y, 1.0);
        return std::isfinite(x) && std::isfinite(y);
    }

    bool onPlane(const detail::CameraModel& cam, const Point2d& px, cv::Vec3d& p) const {
        cv::Vec3d dir;
        if (!ray(cam, px, dir)) {
            return false;
        }
        // Substituting t·dir into n·x + d = 0 gives t = -d / (n·dir); a ray parallel to the plane
        // has no hit.
        const double denom = plane[0] * dir[0] + plane[1] * dir[1] + plane[2] * dir[2];
        if (std::abs(denom) < 1e-12) {
            return false;
        }
        const double t = -plane[3] / denom;
        // Only hits in front of the camera count; because dir has z = 1, t is also the point's
        // depth.
        if (!(t > 0)) {
            return false;
        }
        p = dir * t;
        return true;
    }

    // In-plane axes: u along the camera's x, v completing the frame.
    void axes(cv::Vec3d& u, cv::Vec3d& v) const {
        const cv::Vec3d n(plane[0], plane[1], plane[2]);
        // Projects the camera x axis into the plane, or the y axis when the normal lies almost
        // along x. This needs a unit n, which stored planes have.
        u = cv::Vec3d(1, 0, 0) - n * n[0];
        if (cv::norm(u) < 1e-6) {
            u = cv::Vec3d(0, 1, 0) - n * n[1];
        }
        u = cv::normalize(u);
        // Unit length already, since n and u are orthogonal unit vectors.
        v = n.cross(u);
    }
};

LineStructureCameraCalibrator::LineStructureCameraCalibrator() : plane_(std::make_unique<PlaneImpl>()) {}
LineStructureCameraCalibrator::~LineStructureCameraCalibrator() = default;

// Clears the stored stripes as well; the plane, its flag and its error stay.
int LineStructureCameraCalibrator::reset() {
    CameraCalibrator::reset();
    std::lock_guard<std::mutex> lock(mtx_);
    plane_->pairs.clear();
    return lvOk;
}

// plane holds a, b, c, d of a·x + b·y + c·z + d = 0 in camera coordinates.
int LineStructureCameraCalibrator::initialize(const std::vector<double>& intrinsics,
                                              const std::vector<double>& distortion, const std::vector<double>& plane) {
    // Empty intrinsics keep the camera the calibrator already has.
    if (!(intrinsics.empty() && distortion.empty())) {
        const int code = CameraCalibrator::initialize(intrinsics, distortion);
        if (code != lvOk) {
            return code;
        }
    }
    if (plane.size() != 4) {
        VORLA_ERROR("laser plane rejected: ", plane.size(), " values");
        return lvBadArg;
    }
    cv::Vec3d n(plane[0], plane[1], plane[2]);
    const double len = cv::norm(n);
    // Rejects a normal shorter than 1e-9 or any non-finite value.
    if (!std::isfinite(len) || len < 1e-9 || !std::isfinite(plane[3])) {
        return lvBadArg;
    }
    // Normalizes and sets the sign: (0, 0, -2, 400) becomes (0, 0, -1, 200), then flips to (0, 0,
    // 1, -200).
    cv::Vec4d p(plane[0] / len, plane[1] / len, plane[2] / len, plane[3] / len);
    if (p[3] > 0) {
        p = -p;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    plane_->plane = p;
    plane_->has_plane = true;
    return lvOk;
}

int LineStructureCameraCalibrator::appendLineStructureImage(const Bitmap& board_image,
                                                            const std::vector<Point2d>& centre_points) {
    if (board_image.empty()) {
        return lvInvalidImage;
    }
    // Copies are taken so that the board search and solvePnP run without the lock.
    detail::CameraModel camera;
    BoardDescribe board;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        camera = impl_->camera;
        board = impl_->board;
    }
    if (!camera.valid) {
        VORLA_ERROR("laser-plane calibration needs the camera intrinsics first");
        return lvNotCalibrated;
    }
    std::vector<Point2_<float>> corners;
    std::vector<Point3_<float>> objects;
    // Any failure code from the base class's board search is passed on unchanged.
    const int code = appendBoardImage(board_image, corners, objects);
    if (code != lvOk) {
        return code;
    }
    std::vector<cv::Point2f> image_pts;
    std::vector<cv::Point3f> object_pts;
    for (size_t i = 0; i < corners.size(); ++i) {
        image_pts.emplace_back(corners[i].x, corners[i].y);
        object_pts.emplace_back(objects[i].x, objects[i].y, objects[i].z);
    }
    cv::Mat rvec;
    cv::Mat tvec;
    // R and t map board coordinates into camera coordinates.
    if (!cv::solvePnP(object_pts, image_pts, cv::Mat(camera.matrix()), camera.coeffs(), rvec, tvec)) {
        return lvCalibrationFailed;
    }
    cv::Matx33d R;
    cv::Rodrigues(rvec, R);
    const cv::Vec3d t(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2));
    // The board's z axis is its plane normal in camera coordinates, and t lies on that plane.
    const cv::Vec3d normal(R(0, 2), R(1, 2), R(2, 2));
    // The board's own area: the corner grid and half a square round it.
    const double s_min = -0.5 * board.col_spacing;
    // With board.cols = 9 and 10 mm spacing, corners span 0 to 80 mm, so stripe points are kept
    // from -5 to 85 mm.
    const double s_max = (board.cols - 0.5) * board.col_spacing;
    const double r_min = -0.5 * board.row_spacing;
    const double r_max = (board.rows - 0.5) * board.row_spacing;
    Pair pair;
    for (const auto& px : centre_points) {
        double x = 0;
        double y = 0;
        camera.undistort(px.x, px.y, x, y);
        const cv::Vec3d dir(x, y, 1.0);
        const double denom = normal.dot(dir);
        if (std::abs(denom) < 1e-9) {
            continue;
        }
        // The depth solves n·(depth·dir) = n·t, where the ray meets the board plane.
        const double depth = normal.dot(t) / denom;
        if (!(depth > 0)) {
            continue;
        }
        const cv::Vec3d p = dir * depth;
        // Converts back to board coordinates, because hits outside the board's area fall on other
        // surfaces.
        const cv::Vec3d local = R.t() * (p - t);
        if (local[0] < s_min || local[0] > s_max || local[1] < r_min || local[1] > r_max) {
            continue;
        }
        pair.points.emplace_back(p[0], p[1], p[2]);
        pair.pixels.push_back(px);
    }
    // An image with too few points is not stored, and no pair is added.
    if (pair.points.size() < kMinStripePoints) {
        VORLA_ERROR("laser stripe not found on the board: ", pair.points.size(), " points");
        return lvNoneDetected;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    plane_->pairs.push_back(std::move(pair));
    return lvOk;
}

// Needs two or more stripes from different board positions, so that the points span a plane and
// not just a line.
int LineStructureCameraCalibrator::calibrateLineStructure() {
    std::vector<cv::Point3d> all;
    size_t pairs = 0;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        pairs = plane_->pairs.size();
        for (const auto& p : plane_->pairs) {
            all.insert(all.end(), p.points.begin(), p.points.end());
        }
    }
    if (pairs < 2) {
        VORLA_ERROR("laser-plane calibration needs two board positions, has ", pairs);
        return lvBadArg;
    }
    cv::Vec4d plane;
    double rms = 0;
    cv::Vec3d spread;
    // spread[1] is the deviation across the stripes' main line; below 1 mm the plane's tilt is not
    // fixed.
    if (!fitPlane(all, plane, rms, &spread) || spread[1] < kMinPlaneSpread) {
        VORLA_ERROR("laser stripes lie on one line; move the board between the pairs");
        return lvDegenerate;
    }
    // Robust: a consensus plane from point triples, then least squares over
    // its inliers.
    size_t best_count = 0;
    cv::Vec4d best = plane;
    // A linear congruential generator with a fixed seed gives the same samples, and so the same
    // plane, for the same points; the shift drops its weak low bits.
    uint32_t state = 7;
    const auto next = [&state, &all] {
        state = state * 1664525U + 1013904223U;
        return all[(state >> 8) % all.size()];
    };
    // Duplicate or collinear triples give a near-zero normal and are skipped; if every triple
    // fails, best stays the first least-squares plane.
    for (int it = 0; it < 200; ++it) {
        const cv::Point3d a = next();
        const cv::Point3d b = next();
        const cv::Point3d c = next();
        const cv::Vec3d n = cv::Vec3d(b - a).cross(cv::Vec3d(c - a));
        const double len = cv::norm(n);
        if (len < 1e-6) {
            continue;
        }
        const cv::Vec3d u = n / len;
        const double d = -u.dot(cv::Vec3d(a));
        size_t count = 0;
        for (const auto& p : all) {
            if (std::abs(u.dot(cv::Vec3d(p)) + d) <= kPlaneInlier) {
                ++count;
            }
        }
        // Strictly greater, so the earliest triple wins a tie.
        if (count > best_count) {
            best_count = count;
            best = cv::Vec4d(u[0], u[1], u[2], d);
        }
    }
    std::vector<cv::Point3d> inliers;
    for (const auto& p : all) {
        if (std::abs(best[0] * p.x + best[1] * p.y + best[2] * p.z + best[3]) <= kPlaneInlier) {
            inliers.push_back(p);
        }
    }
    // Fewer inliers than half the points, rounded down (12 of 25, for example), means no single
    // plane explains the stripes.
    if (inliers.size() < all.size() / 2 || !fitPlane(inliers, plane, rms)) {
        VORLA_ERROR("laser stripes do not agree on one plane");
        return lvCalibrationFailed;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    plane_->plane = plane;
    plane_->has_plane = true;
    plane_->error = rms;
    return lvOk;
}

// Empty until a plane is set; otherwise a unit normal with d <= 0.
std::vector<double> LineStructureCameraCalibrator::getLineStructurePlane() const {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!plane_->has_plane) {
        return {};
    }
    const cv::Vec4d& p = plane_->plane;
    return {p[0], p[1], p[2], p[3]};
}

// RMS distance, in mm, of the inliers from the last calibrated plane; initialize does not change
// it.
double LineStructureCameraCalibrator::getAnglePlaneError() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return plane_->error;
}

// A negative or too-large sample falls back to the last stored stripe.
int LineStructureCameraCalibrator::getPixelIntersectingTarget(int sample, std::vector<Point2d>& points) const {
    points.clear();
    std::lock_guard<std::mutex> lock(mtx_);
    const auto& pairs = plane_->pairs;
    if (pairs.empty()) {
        return lvOutofRange;
    }
    const Pair& pair =
        (sample >= 0 && static_cast<size_t>(sample) < pairs.size()) ? pairs[static_cast<size_t>(sample)] : pairs.back();
    points = pair.pixels;
    return lvOk;
}

// Pixels that miss the plane or hit it behind the camera are dropped without an error, so the
// indices of points need not match those of pixels.
int LineStructureCameraCalibrator::toPlaneCoordinateSystem(const std::vector<Point2d>& pixels,
                                                           std::vector<Point3_<double>>& points) const {
    points.clear();
    std::lock_guard<std::mutex> lock(mtx_);
    if (!impl_->camera.valid || !plane_->has_plane) {
        return lvNotCalibrated;
    }
    points.reserve(pixels.size());
    for (const auto& px : pixels) {
        cv::Vec3d p;
        if (plane_->onPlane(impl_->camera, px, p)) {
            points.emplace_back(p[0], p[1], p[2]);
        }
    }
    return lvOk;
}

// On lvOutofRange, point is left untouched.
int LineStructureCameraCalibrator::toPlaneCoordinateSystem(const Point2d& pixel, Point3_<double>& point) const {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!impl_->camera.valid || !plane_->has_plane) {
        return lvNotCalibrated;
    }
    cv::Vec3d p;
    if (!plane_->onPlane(impl_->camera, pixel, p)) {
        return lvOutofRange;
    }
    point = Point3_<double>(p[0], p[1], p[2]);
    return lvOk;
}

// Points with z <= 0 are skipped, so pixels may be shorter than points.
int LineStructureCameraCalibrator::toPixelCoordinateSystem(const std::vector<Point3_<double>>& points,
                                                           std::vector<Point2d>& pixels) const {
    pixels.clear();
    std::lock_guard<std::mutex> lock(mtx_);
    if (!impl_->camera.valid) {
        return lvNotCalibrated;
    }
    pixels.reserve(points.size());
    for (const auto& p : points) {
        if (p.z > 0) {
            Point2d px{0, 0};
            impl_->camera.distort(p.x / p.z, p.y / p.z, px.x, px.y);
            pixels.push_back(px);
        }
    }
    return lvOk;
}

int LineStructureCameraCalibrator::toPixelCoordinateSystem(const Point3_<double>& point, Point2d& pixel) const {
    return toPixelCoordinateSystem(point.x, point.y, point.z, pixel);
}

// Divides by z for the pinhole model, then applies the camera model's distortion to get a pixel.
int LineStructureCameraCalibrator::toPixelCoordinateSystem(double x, double y, double z, Point2d& pixel) const {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!impl_->camera.valid) {
        return lvNotCalibrated;
    }
    if (!(z > 0)) {
        return lvOutofRange;
    }
    impl_->camera.distort(x / z, y / z, pixel.x, pixel.y);
    return lvOk;
}

// Builds a 5 by 5 grid, row by row, centred where the plane crosses the camera's z axis at (0, 0,
// -d/c), spanning width along u and height along v. With width 100, the columns lie at -50, -25,
// 0, 25 and 50 mm.
std::vector<std::vector<double>> LineStructureCameraCalibrator::getCloudPlane(int width, int height) const {
    std::lock_guard<std::mutex> lock(mtx_);
    std::vector<std::vector<double>> rows;
    const cv::Vec4d& p = plane_->plane;
    // Returns empty with no plane, with a plane parallel to the z axis, or with a negative size.
    if (!plane_->has_plane || std::abs(p[2]) < 1e-9 || width < 0 || height < 0) {
        return rows;
    }
    const cv::Vec3d centre(0, 0, -p[3] / p[2]);
    cv::Vec3d u;
    cv::Vec3d v;
    plane_->axes(u, v);
    constexpr int kGrid = 5;
    for (int i = 0; i < kGrid; ++i) {
        for (int j = 0; j < kGrid; ++j) {
            const double a = (j / double(kGrid - 1) - 0.5) * width;
            const double b = (i / double(kGrid - 1) - 0.5) * height;
            const cv::Vec3d q = centre + u * a + v * b;
            rows.push_back({q[0], q[1], q[2]});
        }
    }
    return rows;
}

// pixels must be in stripe order; of the two arcs chosen, the one that comes first in that order
// is taken as sphere 1.
int LineStructureCameraCalibrator::calculateSphericalCenterDistance(const std::vector<Point2d>& pixels,
                                                                    const SphereCfg& cfg, double& distance) const {
    if (!(cfg.sphere1_radius > 0) || !(cfg.sphere2_radius > 0)) {
        return lvBadArg;
    }
    std::vector<Point3_<double>> pts;
    // This call takes the lock itself, so the lock below is taken only after it returns.
    const int code = toPlaneCoordinateSystem(pixels, pts);
    if (code != lvOk) {
        return code;
    }
    cv::Vec3d u;
    cv::Vec3d v;
    cv::Vec3d n;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        plane_->axes(u, v);
        n = cv::Vec3d(plane_->plane[0], plane_->plane[1], plane_->plane[2]);
    }
    // In-plane coordinates are measured from the first stripe point; with no points, no arcs are
    // found.
    const cv::Vec3d origin = pts.empty() ? cv::Vec3d() : cv::Vec3d(pts[0].x, pts[0].y, pts[0].z);
    // Split the stripe where it leaves one object for another, fit a circle
    // to each piece and keep the pieces that are arcs of a gauge sphere.
    struct Arc {
        cv::Point2d centre;
        double radius;
        size_t count;
    };
    std::vector<Arc> arcs;
    const double largest = std::max(cfg.sphere1_radius, cfg.sphere2_radius);
    size_t begin = 0;
    while (begin < pts.size()) {
        // A jump larger than kRunBreak between consecutive points ends the run.
        size_t end = begin + 1;
        while (end < pts.size() && std::hypot(pts[end].x - pts[end - 1].x, pts[end].y - pts[end - 1].y,
                                              pts[end].z - pts[end - 1].z) <= kRunBreak) {
            ++end;
        }
        if (end - begin >= kMinArcPoints) {
            std::vector<cv::Point2d> flat;
            for (size_t i = begin; i < end; ++i) {
                const cv::Vec3d d = cv::Vec3d(pts[i].x, pts[i].y, pts[i].z) - origin;
                flat.emplace_back(d.dot(u), d.dot(v));
            }
            Arc arc{{0, 0}, 0, flat.size()};
            double rms = 0;
            bool ok = fitCircle(flat, arc.centre, arc.radius, rms);
            // With a positive threshold, the circle is refitted on the points within it, and count
            // becomes the number kept.
            if (ok && cfg.distance_threshold > 0) {
                std::vector<cv::Point2d> kept;
                for (const auto& p : flat) {
                    if (std::abs(cv::norm(p - arc.centre) - arc.radius) <= cfg.distance_threshold) {
                        kept.push_back(p);
                    }
                }
                arc.count = kept.size();
                ok = kept.size() >= kMinArcPoints && fitCircle(kept, arc.centre, arc.radius, rms);
            }
            // An arc is accepted if its radius exceeds 1 mm, is at most 2% above the larger sphere
            // radius, and its RMS is under a tenth of the radius.
            if (ok && arc.radius > 1.0 && arc.radius <= largest * 1.02 && rms < 0.1 * arc.radius) {
                arcs.push_back(arc);
            }
        }
        begin = end;
    }
    if (arcs.size() < 2) {
        VORLA_DEBUG("sphere gauge: ", arcs.size(), " sphere arcs found");
        return lvNoneDetected;
    }
    // The two largest arcs, in stripe order: sphere 1 first.
    std::vector<size_t> idx(arcs.size());
    for (size_t i = 0; i < idx.size(); ++i) {
        idx[i] = i;
    }
    // Selects the two arcs with the most points; taking min and max of their indices then restores
    // stripe order.
    std::partial_sort(idx.begin(), idx.begin() + 2, idx.end(),
                      [&](size_t a, size_t b) { return arcs[a].count > arcs[b].count; });
    const Arc& a1 = arcs[std::min(idx[0], idx[1])];
    const Arc& a2 = arcs[std::max(idx[0], idx[1])];
    // Each centre lies off the plane by the height of its spherical cap;
    // both on the same side, away from the camera.
    const double h1 = std::sqrt(std::max(0.0, cfg.sphere1_radius * cfg.sphere1_radius - a1.radius * a1.radius));
    const double h2 = std::sqrt(std::max(0.0, cfg.sphere2_radius * cfg.sphere2_radius - a2.radius * a2.radius));
    // Both centres are placed beyond the plane along its normal, away from the camera, as for a
    // stripe on the camera-facing side of each sphere.
    const cv::Vec3d c1 = origin + u * a1.centre.x + v * a1.centre.y + n * h1;
    const cv::Vec3d c2 = origin + u * a2.centre.x + v * a2.centre.y + n * h2;
    distance = cv::norm(c1 - c2);
    return lvOk;
}

}  // namespace tamo_vision
