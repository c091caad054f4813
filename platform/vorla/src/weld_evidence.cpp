// The evidence a frame's profile gives, built once before any reading:
// the points in the profile's own plane before and after outlier
// rejection, the points without a reflection's runs, their spacing and
// corners; and whether an answer lies where the sensor measures.

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/core.hpp>

#include "internal.h"
#include "weld_detector_impl.h"

namespace tamo_vision {

using namespace weld;

namespace {

// The typical spacing of neighbouring points along s.
double spacingOf(const std::vector<P2>& v, std::vector<double>& sp) {
    sp.clear();
    for (size_t i = 1; i < v.size(); ++i) {
        sp.push_back(v[i].s - v[i - 1].s);
    }
    if (sp.empty()) {
        return 0.0;
    }
    const auto mid = sp.begin() + static_cast<std::ptrdiff_t>(sp.size() / 2);
    std::nth_element(sp.begin(), mid, sp.end());
    return *mid;
}

}  // namespace

// Lays the points into their own plane: s along the profile's main
// direction (growing with the camera's x), h towards the camera.
void WeldDetector::Impl::buildEvidence(const std::vector<Point3_<double>>& pts) {
    const size_t n = pts.size();
    // The plane and main direction from the points that lie together: a
    // droplet bright in a column far off the stripe maps onto the laser
    // plane far from the work piece, tens of millimetres along its line of
    // sight, and a few such points would turn the frame so that sorting by
    // s interleaves the joint's faces.
    // The medians over evenly spread points, a few hundred at most, are
    // as robust as over all of them.
    const size_t stride = (n + tol::kMedianPoints - 1) / tol::kMedianPoints;
    std::vector<double>& coord = scratch.residual;
    coord.clear();
    for (size_t i = 0; i < n; i += stride) {
        coord.push_back(0.0);
    }
    cv::Vec3d centre;
    const auto mid = coord.begin() + static_cast<std::ptrdiff_t>(coord.size() / 2);
    for (int a = 0; a < 3; ++a) {
        for (size_t i = 0, j = 0; i < n; i += stride, ++j) {
            coord[j] = a == 0 ? pts[i].x : a == 1 ? pts[i].y : pts[i].z;
        }
        std::nth_element(coord.begin(), mid, coord.end());
        centre[a] = *mid;
    }
    for (size_t i = 0, j = 0; i < n; i += stride, ++j) {
        coord[j] = cv::norm(cv::Vec3d(pts[i].x, pts[i].y, pts[i].z) - centre);
    }
    std::nth_element(coord.begin(), mid, coord.end());
    const double reach = tol::kTogetherSpreads * std::max(tol::kTogetherFloorMm, *mid);
    auto together = [&](const Point3_<double>& p) {
        const cv::Vec3d d = cv::Vec3d(p.x, p.y, p.z) - centre;
        return d.dot(d) <= reach * reach;
    };
    mean = cv::Vec3d(0, 0, 0);
    size_t used = 0;
    for (const auto& p : pts) {
        if (together(p)) {
            mean += cv::Vec3d(p.x, p.y, p.z);
            ++used;
        }
    }
    mean *= 1.0 / static_cast<double>(std::max<size_t>(1, used));
    cv::Matx33d cov = cv::Matx33d::zeros();
    for (const auto& p : pts) {
        if (together(p)) {
            const cv::Vec3d d(p.x - mean[0], p.y - mean[1], p.z - mean[2]);
            cov += d * d.t();
        }
    }
    cv::Matx31d values;
    cv::Matx33d vectors;
    cv::eigen(cov, values, vectors);
    e1 = cv::Vec3d(vectors(0, 0), vectors(0, 1), vectors(0, 2));
    cv::Vec3d normal(vectors(2, 0), vectors(2, 1), vectors(2, 2));
    if (e1[0] < 0) {
        e1 = -e1;
    }
    e2 = normal.cross(e1);
    // h grows towards the sensor, so e2 (depth) points away from it.
    if (e2.dot(mean) < 0) {
        e2 = -e2;
    }
    q.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const cv::Vec3d d(pts[i].x - mean[0], pts[i].y - mean[1], pts[i].z - mean[2]);
        q[i] = {d.dot(e1), -d.dot(e2)};
    }
    order.resize(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return q[a].s < q[b].s; });
    std::vector<P2>& points = ev.points;
    points.resize(n);
    for (size_t i = 0; i < n; ++i) {
        points[i] = q[order[i]];
    }
    ev.unfiltered = points;
    detail::rejectProfileOutliers(points, filter);
    ev.view_lo = HUGE_VAL;
    ev.view_hi = -HUGE_VAL;
    for (const auto& p : pts) {
        if (p.z > 0) {
            ev.view_lo = std::min(ev.view_lo, p.x / p.z);
            ev.view_hi = std::max(ev.view_hi, p.x / p.z);
        }
    }
    ev.corners.clear();
    ev.plates.clear();
    ev.reflected_runs = 0;
    ev.have_corners = false;
    ev.have_plates = false;
    ev.spacing = points.size() < 2 ? 0.0 : spacingOf(points, scratch.spacing_sorted);
}

// The evidence only some families read is built the first time one does,
// once per frame.
const std::vector<size_t>& WeldDetector::Impl::pointCorners() {
    if (!ev.have_corners) {
        ev.corners = corners(ev.points, tolerance(), scratch);
        ev.have_corners = true;
    }
    return ev.corners;
}

void WeldDetector::Impl::readPlates() {
    if (!ev.have_plates) {
        reflectedRuns();
        ev.plates_spacing = ev.reflected_runs == 0 ? ev.spacing : spacingOf(ev.plates, scratch.spacing_sorted);
        ev.have_plates = true;
    }
    view = &ev.plates;
}

// Keeps in `plates` the profile without each run of points that a reflection off the
// work piece put far above a plate which runs on unbroken under it:
// points on one straight line that stands square on the plate and covers
// next to nothing along it (a droplet's centres lie along a row of the
// image, which runs along the plate), the plate's points on either side
// of the run in line and at most three spacings apart besides the room
// of the plate's points the profile filter took with the run. The
// sheet's light mirrored onto a gap's side wall maps there; left in, it
// cuts the plate short. Taking it out leaves no hole a gap could be
// taken for, and the columns it held count as showing no plate where a
// plate's end is read.
void WeldDetector::Impl::reflectedRuns() {
    const double spacing = ev.spacing;
    // Read off the profile as the runs before are taken out: a run counts
    // from the plate point before it, which an earlier run may have moved.
    std::vector<P2>& v = ev.plates;
    v = ev.points;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        const P2& before = v[i - 1];
        size_t j = i;
        while (j < v.size() && v[j].h - before.h > tol::kReflectionAboveMm) {
            ++j;
        }
        if (j == v.size() || j - i < tol::kReflectionColumns || std::abs(v[j].h - before.h) > tol::kPlateResumesMm ||
            v[j].s - before.s - static_cast<double>(v[j].dropped) * spacing > 3 * spacing) {
            continue;
        }
        const Line run = fitLine(v, i, j - 1, scratch);
        bool straight = run.ok && std::abs(run.d.h) > std::sin(tol::kReflectionSteepDeg * kPi / 180);
        for (size_t k = i; straight && k < j; ++k) {
            straight = offLine(run, v[k]) <= tol::kNoiseMm;
        }
        if (straight) {
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i), v.begin() + static_cast<std::ptrdiff_t>(j));
            ++ev.reflected_runs;
        }
    }
}

// A joint outside the range the sensor measures is no measurement (a
// line carried far past the points that fix it): its root's stand-off
// outside the working range (a bead's crown may stand nearer than its
// root), or the root or target beyond the image columns the profile
// covers.
Verdict WeldDetector::Impl::inRange(const WeldPointInfo& info) const {
    const WeldSensorPoint root = toSensor(joint_root);
    if (!(root.z >= tol::kNearestStandOffMm - tol::kRangeAllowanceMm &&
          root.z <= tol::kFurthestStandOffMm + tol::kRangeAllowanceMm)) {
        return refuse(checks::kRangeStandOff, detail::concat("stand-off ", root.z, " mm"));
    }
    for (const WeldSensorPoint& t : {root, info.target_point.at(0)}) {
        if (!(t.z > 0 && t.x / t.z >= ev.view_lo && t.x / t.z <= ev.view_hi)) {
            return refuse(checks::kRangeView, detail::concat("x ", t.x, " mm at stand-off ", t.z, " mm"));
        }
    }
    return pass();
}

}  // namespace tamo_vision
