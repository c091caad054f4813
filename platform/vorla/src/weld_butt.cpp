#include <algorithm>
#include <cmath>

#include "weld_detector_impl.h"

namespace tamo_vision {

using namespace weld;

// The edge of a plate whose line is `plate` and whose last point towards
// the gap (going with `sign` along the line) is `last`. Past a plate's
// edge the stripe ends; where the edge crosses the stripe slantwise (a
// seam turned in the image), the column it crosses keeps part of the
// stripe and its centre leaves the plate's line by less than the
// stripe is thick: the edge runs through that column. Else it lies
// half a spacing past the last point, to within half a spacing.
P2 WeldDetector::Impl::plateEdge(const Line& plate, const P2& last, double sign, double spacing) const {
    // mm off the plate's line: less is the plate's own noise, more is
    // something else.
    constexpr double kOnPlate = 0.1;
    constexpr double kCutStripe = 0.4;
    const P2* next = nullptr;
    for (const P2& p : unfiltered) {
        const double ahead = sign * (p.s - last.s);
        if (ahead > 0.5 * spacing && ahead < 1.5 * spacing && (next == nullptr || ahead < sign * (next->s - last.s))) {
            next = &p;
        }
    }
    if (next != nullptr) {
        const double off = offLine(plate, *next);
        if (off > kOnPlate && off < kCutStripe) {
            return project(plate, *next);
        }
    }
    const P2 at = project(plate, last);
    return {at.s + sign * plate.d.s * spacing / 2, at.h + sign * plate.d.h * spacing / 2};
}

// Where a side wall of the gap between the plates' last points is seen,
// moves the edge of the plate it belongs to onto the wall: the wall's
// points, well off both plates and below one of them (a stripe a
// reflection draws above both is no wall), lie on one steep line whose
// meeting with a plate's line is within two point spacings of that
// plate's last point, and which stands square on that plate (a plate's
// side is its edge face; the run of centres a droplet pulls off the
// stripe next to the gap runs any way). Leaves the edges as they are
// otherwise and `wall` not ok.
void WeldDetector::Impl::sideWallEdge(const Line& left, const Line& right, const P2& left_last, const P2& right_first,
                                      double spacing, P2& left_edge, P2& right_edge, Line& wall_line) {
    wall_line = Line();
    constexpr double kOff = 0.3;        // mm off both plates
    constexpr double kReach = 1.5;      // mm past the last points
    constexpr double kWallSquare = 10;  // degrees: a seam turned as a cell shows it
    std::vector<P2>& wall = scratch.inliers;
    wall.clear();
    for (const P2& p : unfiltered) {
        if (p.s < left_last.s - kReach || p.s > right_first.s + kReach) {
            continue;
        }
        const double dl = offLine(left, p);
        const double dr = offLine(right, p);
        if (dl > kOff && dr > kOff && !(heightAbove(left, p) > 0 && heightAbove(right, p) > 0)) {
            wall.push_back(p);
        }
    }
    if (wall.size() < kMinWallPoints) {
        return;
    }
    // The line most points lie on, refitted on those.
    auto onLine = [](const Line& l, const P2& p) { return offLine(l, p) <= kOnWall; };
    size_t best = 0;
    Line line = bestPairLine(
        wall, 0.2,
        [&](const Line& l) {
            return static_cast<size_t>(std::count_if(wall.begin(), wall.end(), [&](const P2& p) { return onLine(l, p); }));
        },
        best);
    if (best < kMinWallPoints) {
        return;
    }
    {
        const Line seed = line;
        std::vector<P2>& on_wall = scratch.wall;
        on_wall.clear();
        for (const P2& p : wall) {
            if (onLine(seed, p)) {
                on_wall.push_back(p);
            }
        }
        line = fitLine(on_wall, 0, on_wall.size() - 1, scratch);
    }
    if (!line.ok) {
        return;
    }
    size_t on = 0;
    for (const P2& p : wall) {
        on += onLine(line, p) ? 1 : 0;
    }
    // Steep to the plates (more than 45 degrees), most points on it.
    if (on < kMinWallPoints || on * 10 < wall.size() * 8 ||
        std::abs(line.d.s * left.d.h - line.d.h * left.d.s) < std::sin(45 * kPi / 180)) {
        return;
    }
    // The wall is the side of the plate whose end it is nearer; its
    // meeting with that plate lies in the gap, up to two spacings past
    // the plate's last point (points there may have been lost).
    P2 at_left{};
    P2 at_right{};
    if (!intersect(line, left, at_left) || !intersect(line, right, at_right)) {
        return;
    }
    const double margin = 2 * spacing;
    const double width = right_first.s - left_last.s;
    const bool on_left = at_left.s > left_last.s - margin && at_left.s - left_last.s < 0.4 * width;
    const bool on_right = at_right.s < right_first.s + margin && right_first.s - at_right.s < 0.4 * width;
    if (on_left == on_right) {
        return;  // neither plate's
    }
    const Line& plate = on_left ? left : right;
    const P2& edge = on_left ? at_left : at_right;
    const P2 square = squareTrace(plate.d, toSensor(edge));
    if (std::abs(line.d.s * square.h - line.d.h * square.s) > std::sin(kWallSquare * kPi / 180)) {
        return;
    }
    (on_left ? left_edge : right_edge) = edge;
    wall_line = line;
}

// The stretch of the profile that is the plate on one side of the gap,
// among the points first..last, the gap past last (towards 1) or before
// first (towards -1): from the gap to the plate's first corner away from
// it. Tilted about its seam, the work piece turns a plate's side wall
// towards the sensor, which then sees it down into the gap: a steep
// stretch between the plate and the gap, below the plate. The plate ends
// where that wall begins. False where a steep stretch there stands out of
// the plate instead: that is no wall of the gap.
bool WeldDetector::Impl::plateRun(size_t first, size_t last, double towards, size_t& begin, size_t& end) {
    std::vector<size_t>& c = scratch.split;
    c = corners(sorted, first, last, tolerance(), scratch);
    const size_t segments = c.size() - 1;
    // Segment j counted from the gap: from point c[at(j)] to c[at(j) + 1].
    auto at = [&](size_t j) { return towards > 0 ? segments - 1 - j : j; };
    auto steep = [&](size_t j) {
        const P2& a = sorted[c[at(j)]];
        const P2& b = sorted[c[at(j) + 1]];
        return std::abs(b.h - a.h) > std::abs(b.s - a.s);
    };
    size_t j = 0;
    while (j + 1 < segments && steep(j)) {
        ++j;
    }
    // A short wall whose corner with the plate fell well into the plate
    // makes a stretch next to the gap that is not steep as a whole; its
    // gap end lies well below the long plate beyond it.
    constexpr double kShortWall = 2.0;  // mm
    if (j == 0 && segments > 1) {
        const size_t near_gap = c[at(0) + (towards > 0 ? 1 : 0)];
        const double stretch = dist(sorted[c[at(0)]], sorted[c[at(0) + 1]]);
        const Line beyond = fitLine(sorted, c[at(1)], c[at(1) + 1], scratch);
        if (beyond.ok && stretch < kShortWall &&
            dist(sorted[c[at(1)]], sorted[c[at(1) + 1]]) > 3 * stretch &&
            (sorted[near_gap].s - beyond.p.s) * -beyond.d.h + (sorted[near_gap].h - beyond.p.h) * beyond.d.s <
                -tolerance()) {
            j = 1;
        }
    }
    begin = c[at(j)];
    end = c[at(j) + 1];
    if (j == 0) {
        return true;
    }
    // The wall lies below the plate: no point of it above the plate's
    // line by more than the plate's own noise, its far end well below.
    constexpr double kAbove = 0.1;  // mm
    const Line plate = fitLine(sorted, begin, end, scratch);
    if (!plate.ok) {
        return false;
    }
    auto above = [&](const P2& p) { return (p.s - plate.p.s) * -plate.d.h + (p.h - plate.p.h) * plate.d.s; };
    const size_t from = towards > 0 ? end + 1 : first;
    const size_t to = towards > 0 ? last : begin - 1;
    double deepest = 0;
    for (size_t i = from; i <= to; ++i) {
        const double a = above(sorted[i]);
        if (a > kAbove) {
            return false;
        }
        deepest = std::min(deepest, a);
    }
    if (-deepest < tolerance()) {
        return false;
    }
    // The corner between the wall and the plate falls where noise puts
    // the point furthest off the chord, which may be some points into the
    // plate: the plate runs on towards the gap while its points stay on
    // its line.
    if (towards > 0) {
        while (end < last && std::abs(above(sorted[end + 1])) <= kAbove) {
            ++end;
        }
    } else {
        while (begin > first && std::abs(above(sorted[begin - 1])) <= kAbove) {
            --begin;
        }
    }
    return true;
}

// Whether the camera sees the two sides of the gap from point i to
// point j in neighbouring columns while the deeper side runs along its plate there:
// then no part of the gap shows between them, and the nearer side (a
// plate standing higher, or tilted towards the camera) hides the deeper
// plate's edge, which may lie anywhere behind it. A side wall seen down
// into the gap is no hidden plate: it climbs to its plate's edge. A
// column is the turn of the camera's line of sight from one point of the
// profile to the next beside the gap.
bool WeldDetector::Impl::edgeHidden(size_t i, size_t j) const {
    constexpr double kColumns = 1.5;
    auto column = [&](size_t k) { return across(sorted[k]); };
    const size_t deeper = sorted[i].h < sorted[j].h ? i : j;
    const P2& a = sorted[deeper];
    const P2& b = sorted[deeper == i ? i - 1 : j + 1];
    if (std::abs(b.h - a.h) > std::abs(b.s - a.s)) {
        return false;
    }
    const double step = std::min(std::abs(column(i) - column(i - 1)), std::abs(column(j + 1) - column(j)));
    return std::abs(column(j) - column(i)) < kColumns * step;
}

// Takes out of the profile each run of points that a reflection off the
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
void WeldDetector::Impl::dropReflectedRuns(double spacing) {
    constexpr double kFar = 2.0;  // mm off the plate
    constexpr size_t kMinPoints = 6;
    constexpr double kOnPlate = 0.3;  // mm: the plate on either side
    std::vector<P2>& v = sorted;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        const P2& before = v[i - 1];
        size_t j = i;
        while (j < v.size() && v[j].h - before.h > kFar) {
            ++j;
        }
        if (j == v.size() || j - i < kMinPoints || std::abs(v[j].h - before.h) > kOnPlate ||
            v[j].s - before.s - static_cast<double>(v[j].dropped) * spacing > 3 * spacing) {
            continue;
        }
        const Line run = fitLine(v, i, j - 1, scratch);
        bool straight = run.ok && std::abs(run.d.h) > std::sin(70 * kPi / 180);
        for (size_t k = i; straight && k < j; ++k) {
            straight = offLine(run, v[k]) <= kOnReflected;
        }
        if (straight) {
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i), v.begin() + static_cast<std::ptrdiff_t>(j));
        }
    }
}

// Two plates side by side with a gap between them, at the same height or
// not (high-low): the widest empty stretch of the profile is the gap, a
// line is fitted to each plate, and the target is the middle between the
// plates' edges.
int WeldDetector::Impl::butt(WeldPointInfo& info) {
    dropReflectedRuns(typicalSpacing());
    const size_t n = sorted.size();
    const double spacing = typicalSpacing();
    const double min_gap = std::max(attr.w * 0.1, 4.0 * spacing);
    // The empty stretch from point i on, up to point j. Where the sensor
    // sees a side wall down into the gap, the profile filter may keep a
    // few of the wall's points (those in line with a plate) and cut the
    // gap in two: it runs over them, past a wide step beside the wall.
    constexpr size_t kWallKept = 6;
    auto gapFrom = [&](size_t i, size_t& j) {
        j = i + 1;
        double width = emptyWidth(i, min_gap, spacing);
        const bool wide_step = sorted[i + 1].s - sorted[i].s >= 2 * spacing;
        for (size_t k = i + 2; width < min_gap && k < n && k <= i + 1 + kWallKept; ++k) {
            if (sorted[k].s - sorted[i].s >= min_gap &&
                (wide_step || sorted[k].s - sorted[k - 1].s >= 2 * spacing) && wallInGap(i, k, spacing)) {
                j = k;
                width = sorted[k].s - sorted[i].s;
            }
        }
        return width >= min_gap ? width : 0.0;
    };
    size_t at = n;
    size_t past = n;
    double widest = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        size_t j = 0;
        const double width = gapFrom(i, j);
        if (width > widest) {
            widest = width;
            at = i;
            past = j;
        }
    }
    // Two gaps of about the same width (a droplet can blank a stretch of
    // the stripe too): which one is the joint cannot be told.
    double second = 0;
    for (size_t i = 0; at < n && i + 1 < n; ++i) {
        size_t j = 0;
        const double width = gapFrom(i, j);
        if (j <= at || i >= past) {
            second = std::max(second, width);
            // A stretch whose points the profile filter took out (droplets
            // there, or a second stripe) may hold the gap as well.
            if (sorted[i + 1].dropped > 0) {
                second = std::max(second, sorted[i + 1].s - sorted[i].s);
            }
        }
    }
    if (at == n || at < 2 || past + 2 > n || second > 0.6 * widest) {
        return lvNoneDetected;
    }
    if (edgeHidden(at, past)) {
        return lvNoneDetected;
    }
    size_t left_begin = 0;
    size_t left_last = at;
    size_t right_first = past;
    size_t right_end = n - 1;
    if (!plateRun(0, at, 1.0, left_begin, left_last) || !plateRun(past, n - 1, -1.0, right_first, right_end)) {
        return lvNoneDetected;
    }
    const Line left = fitLine(sorted, left_begin, left_last, scratch);
    const Line right = fitLine(sorted, right_first, right_end, scratch);
    // The plates lie in line: their surfaces run within 10 degrees.
    if (!left.ok || !right.ok || std::abs(left.d.s * right.d.h - left.d.h * right.d.s) > std::sin(10 * kPi / 180)) {
        return lvNoneDetected;
    }
    // Each plate's edge lies half a point spacing past its last point,
    // to within half a spacing, or on the point past it where the edge
    // cuts that column's stripe; where the sensor sees the plate's side
    // wall down into the gap, the edge is where the wall meets the plate.
    P2 left_edge = plateEdge(left, sorted[left_last], 1.0, spacing);
    P2 right_edge = plateEdge(right, sorted[right_first], -1.0, spacing);
    Line wall;
    sideWallEdge(left, right, sorted[left_last], sorted[right_first], spacing, left_edge, right_edge, wall);
    // A droplet on a plate's end or beside it hides where the plate ends:
    // the middle may be off by half of what the two edges leave open, and
    // where no column between the plates shows the gap, there may be none.
    {
        constexpr double kOpen = 0.4;  // mm: both edges together
        size_t left_run = 0;
        size_t right_run = 0;
        const double open = edgeUnsure(left, right, left_last, 1.0, wall, left_edge, left_run) +
                            edgeUnsure(right, left, right_first, -1.0, wall, right_edge, right_run);
        const double column = std::abs(across(sorted[left_last]) - across(sorted[left_last - 1]));
        const double columns =
            std::abs(across(sorted[right_first]) - across(sorted[left_last])) / std::max(1e-12, column);
        if (!(open <= kOpen) || static_cast<double>(left_run + right_run) + 1.5 > columns) {
            return lvNoneDetected;
        }
    }
    if (dist(project(left, sorted[left_begin]), left_edge) < attr.l1 ||
        dist(project(right, sorted[right_end]), right_edge) < attr.l2) {
        return lvNoneDetected;
    }
    const P2 middle{(left_edge.s + right_edge.s) / 2, (left_edge.h + right_edge.h) / 2};
    info.feature_point = {toSensor(left_edge), toSensor(right_edge)};
    WeldSensorPoint w = toSensor(middle);
    const cv::Vec3d at3(w.x, w.y, w.z);
    orient(w, faceNormal(left.d, at3) + faceNormal(right.d, at3));
    info.target_point = {w};
    info.bottom_gap = std::abs(right_edge.s - left_edge.s);
    info.width = info.bottom_gap;
    // The high-low: how far the right plate stands above the left.
    info.deep = (right_edge.h - left_edge.h);
    return lvOk;
}

// A butt joint under a bead, no gap to see: the plates on either side
// of the bump the bead makes, and its crown.
int WeldDetector::Impl::buttBead(WeldPointInfo& info) {
    Beside plates;
    P2 crown{};
    if (!surfacesBeside(1.0, plates) ||
        !beadCrown(plates.left, plates.right, plates.left_end, plates.right_end, crown)) {
        return lvNoneDetected;
    }
    const Line& left = plates.left;
    const Line& right = plates.right;
    const P2& toe_l = plates.left_end;
    const P2& toe_r = plates.right_end;
    const size_t first = plates.first;
    const size_t last = plates.last;
    // The crown stands out of both plates.
    const double tol = tolerance();
    const double above_l = (crown.s - left.p.s) * -left.d.h + (crown.h - left.p.h) * left.d.s;
    const double above_r = (crown.s - right.p.s) * -right.d.h + (crown.h - right.p.h) * right.d.s;
    if (above_l < tol || above_r < tol || dist(toe_l, sorted[first]) < attr.l1 ||
        dist(toe_r, sorted[last]) < attr.l2) {
        return lvNoneDetected;
    }
    info.feature_point = {toSensor(toe_l), toSensor(crown), toSensor(toe_r)};
    WeldSensorPoint w = toSensor(crown);
    const cv::Vec3d at3(w.x, w.y, w.z);
    orient(w, faceNormal(left.d, at3) + faceNormal(right.d, at3));
    info.target_point = {w};
    info.width = dist(toe_l, toe_r);
    info.deep = (project(right, crown).h - project(left, crown).h);
    return lvOk;
}

}  // namespace tamo_vision
