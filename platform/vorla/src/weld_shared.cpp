// What the joint families read off the profile: its corners and faces, a
// bead over the joint and the surfaces on either side of it.

#include <algorithm>
#include <array>
#include <cmath>

#include "weld_detector_impl.h"

namespace tamo_vision {

using namespace weld;

// The most concave corner (deepest below the chord of its neighbours).
bool WeldDetector::Impl::deepestCorner(const std::vector<size_t>& c, size_t& k) const {
    double best = tolerance();
    bool found = false;
    for (size_t i = 1; i + 1 < c.size(); ++i) {
        const P2& a = pts()[c[i - 1]];
        const P2& v = pts()[c[i]];
        const P2& b = pts()[c[i + 1]];
        if (b.s - a.s < 1e-9) {
            continue;
        }
        const double chord = a.h + (b.h - a.h) * (v.s - a.s) / (b.s - a.s);
        const double depth = chord - v.h;
        if (depth > best) {
            best = depth;
            k = i;
            found = true;
        }
    }
    return found;
}

// The longest stretch between neighbouring corners c[i], c[i + 1] for i
// in [from, to); false when there is none.
bool WeldDetector::Impl::longestSegment(const std::vector<size_t>& c, size_t from, size_t to, size_t& at) const {
    double best = -1;
    for (size_t i = from; i < to && i + 1 < c.size(); ++i) {
        const double len = dist(pts()[c[i]], pts()[c[i + 1]]);
        if (len > best) {
            best = len;
            at = i;
        }
    }
    return best > 0;
}

// Whether the fitted lines explain the profile round the target: most
// points within a few millimetres of it lie on one of them. Something
// else there (a bead the method did not step over, a second stripe)
// means the target cannot be trusted.
bool WeldDetector::Impl::explains(const P2& at, std::initializer_list<const Line*> lines) const {
    const double near = nearLine();
    size_t total = 0;
    size_t explained = 0;
    for (const P2& p : pts()) {
        if (dist(p, at) > tol::kExplainRadiusMm) {
            continue;
        }
        ++total;
        for (const Line* l : lines) {
            if (std::abs((p.s - l->p.s) * l->d.h - (p.h - l->p.h) * l->d.s) <= near) {
                ++explained;
                break;
            }
        }
    }
    return total >= 3 && explained * 10 >= total * 7;
}

// Whether the stretch of the profile from point a to point b is one
// straight face: enough points, most of them on its fitted line. A
// stretch that runs over a bead's cap or a kink the corners missed is
// not, and a line through it would put the root somewhere else.
bool WeldDetector::Impl::straightFace(const Line& l, size_t a, size_t b) {
    if (!l.ok || b < a + tol::kMinFacePoints - 1) {
        return false;
    }
    // Nor is a stretch with a hole in it, whether the hole was empty
    // or its points did not fit (a bead's cap the filter took out).
    const double hole = holeWidth();
    for (size_t i = a; i < b; ++i) {
        if (dist(pts()[i], pts()[i + 1]) > hole) {
            return false;
        }
    }
    const size_t trim = std::max<size_t>(1, (b - a + 1) / 8);
    const double near = nearLine();
    size_t total = 0;
    size_t on = 0;
    for (size_t i = a + trim; i + trim <= b; ++i) {
        ++total;
        const P2& p = pts()[i];
        on += offLine(l, p) <= near ? 1 : 0;
    }
    return total > 0 && on * 10 >= total * 8;
}

// How far corner i lies below the chord of its neighbouring corners
// (negative: above it, a convex corner).
double WeldDetector::Impl::concavity(const std::vector<size_t>& c, size_t i) const {
    const P2& a = pts()[c[i - 1]];
    const P2& v = pts()[c[i]];
    const P2& b = pts()[c[i + 1]];
    if (b.s - a.s < 1e-9) {
        return 0.0;
    }
    return a.h + (b.h - a.h) * (v.s - a.s) / (b.s - a.s) - v.h;
}

// The last point along `line` (growing with `sign` times its direction)
// among the points first..last lying within `near` of it.
bool WeldDetector::Impl::lineEnd(const Line& line, double sign, size_t first, size_t last, double near,
                                 double& at) const {
    bool found = false;
    for (size_t i = first; i <= last; ++i) {
        const P2& p = pts()[i];
        if (offLine(line, p) <= near) {
            const double u = sign * ((p.s - line.p.s) * line.d.s + (p.h - line.p.h) * line.d.h);
            at = found ? std::max(at, u) : u;
            found = true;
        }
    }
    return found;
}

// Whether the stretch from point i to point i + 1 is a gap in the work
// piece: wider than min_width even without the room of the points the
// profile filter removed there (those were on the stripe, not in a gap),
// unless those lay on a side wall of the gap.
bool WeldDetector::Impl::emptyGap(size_t i, double min_width, double spacing) {
    return emptyWidth(i, min_width, spacing) >= min_width;
}

// The width of the stretch from point i to point i + 1 that is empty (see
// emptyGap), or 0 where that is less than min_width.
double WeldDetector::Impl::emptyWidth(size_t i, double min_width, double spacing) {
    const double width = pts()[i + 1].s - pts()[i].s;
    const double left = width - pts()[i + 1].dropped * spacing;
    if (left >= min_width) {
        return left;
    }
    return width >= min_width && wallInGap(i, i + 1, spacing) ? width : 0.0;
}

// Whether the points the profile filter removed between points i and
// j lay on a side wall of a gap there, which a work piece tilted about
// its seam shows the sensor: one steep straight line hanging from the
// edge of one side, nowhere above the higher side and reaching well
// below the lower one. The filter takes such a short steep run for
// droplets; a droplet on the stripe moves a few centres off it, though,
// either way and not along one line. The points it kept between i and j
// (those of the wall in line with a plate) lie on that line too.
bool WeldDetector::Impl::wallInGap(size_t i, size_t j, double spacing) {
    const P2& a = pts()[i];
    const P2& b = pts()[j];
    std::vector<P2>& wall = scratch.wall;
    wall.clear();
    // How near a side's edge the wall hangs; slanting, it may run on a
    // little under the side it hangs from, past that side's last point.
    const double near = std::max(0.25 * (b.s - a.s), 3 * spacing);
    // The profile before the filter is pts() by s too.
    auto after = [](double s, const P2& p) { return s < p.s; };
    const auto from = std::upper_bound(ev.unfiltered.begin(), ev.unfiltered.end(), a.s, after);
    // The plates run along s, within a few degrees. Where the wall hangs
    // from a plate's edge, the filter may have taken that plate's last
    // points with it: those, level with the lower side, are no part of
    // the wall.
    double deepest = HUGE_VAL;
    const double top = std::min(a.h, b.h) - tol::kNoiseMm;
    auto it = std::upper_bound(ev.unfiltered.begin(), ev.unfiltered.end(), a.s - near, after);
    for (; it != ev.unfiltered.end() && it->s < b.s + near; ++it) {
        const bool between = it->s > a.s && it->s < b.s;
        if (between && it->h > std::max(a.h, b.h) + tol::kNoiseMm) {
            return false;
        }
        if (it->h < top) {
            deepest = std::min(deepest, it->h);
            wall.push_back(*it);
        }
    }
    if (wall.size() < tol::kMinWallPoints) {
        return false;
    }
    const Line line = fitLine(wall, 0, wall.size() - 1, scratch);
    if (!line.ok || deepest > std::min(a.h, b.h) - tolerance() || std::abs(line.d.h) < std::sin(tol::kSteepDeg * kPi / 180)) {
        return false;
    }
    const size_t on = static_cast<size_t>(
        std::count_if(wall.begin(), wall.end(), [&](const P2& p) { return offLine(line, p) <= tol::kCoreMm; }));
    if (on * 10 < wall.size() * 8) {
        return false;
    }
    for (size_t k = i + 1; k < j; ++k) {
        if (offLine(line, pts()[k]) > tol::kCoreMm) {
            return false;
        }
    }
    // Where the line is level with a side, that side's edge is: past the
    // side's last point the filter kept, at its last one off the wall.
    double a_end = a.s;
    double b_start = b.s;
    for (it = from; it != ev.unfiltered.end() && it->s < b.s; ++it) {
        if (offLine(line, *it) <= tol::kCoreMm) {
            continue;
        }
        if (std::abs(it->h - a.h) <= tol::kNoiseMm) {
            a_end = std::max(a_end, it->s);
        }
        if (std::abs(it->h - b.h) <= tol::kNoiseMm) {
            b_start = std::min(b_start, it->s);
        }
    }
    auto sAt = [&](double h) { return line.p.s + (h - line.p.h) * line.d.s / line.d.h; };
    return std::abs(sAt(a.h) - a_end) < near || std::abs(sAt(b.h) - b_start) < near;
}

// How far (mm along the plate) the plate whose line is `plate` may end
// from `edge`, as the columns of the image past its last kept point `last`
// (the gap towards `sign`) show it. Each column there holds no centre (the
// stripe fell into the gap); or one on the plate (the outlier rejection
// took some of a plate's last points with a wall hanging from it); or one
// on the side wall `wall`, on the plate `other` or, with `between_plates`,
// between the two plates (a column the edge crosses slantwise holds the
// stripe on both): the plate has ended; or one off the stripe's place: a
// droplet bright in that column took the place of whatever the stripe
// showed there, so the plate may or may not run on under it. The plate
// ends past its last column on the plate, before the first column without
// a centre or with the plate ended; `run` becomes the number of columns
// before that one. With `reflection_steps`, a reflection counts only where
// it steps evenly across the columns (see reflectedRun).
double WeldDetector::Impl::edgeUnsure(const Line& plate, const Line& other, size_t last, double sign, const Line& wall,
                                      const P2& edge, size_t& run, bool between_plates, bool reflection_steps) {
    run = tol::kMaxOpenColumns;
    // The last kept point on the plate's line, and the step from column to
    // column towards the gap and along the plate, from the plate's own
    // points before it (a face seen beside the edge runs across the
    // columns in another order).
    const auto back = [&](size_t k) { return sign > 0 ? (k == 0 ? pts().size() : k - 1) : k + 1; };
    for (size_t tries = 0; last < pts().size() && offLine(plate, pts()[last]) > tol::kNoiseMm; ++tries) {
        last = tries < tol::kStepPoints ? back(last) : pts().size();
    }
    if (last >= pts().size()) {
        return HUGE_VAL;
    }
    std::array<double, tol::kStepPoints> steps{};
    std::array<double, tol::kStepPoints> lengths{};
    size_t count = 0;
    size_t newer = last;
    for (size_t k = back(last), looked = 0; count < tol::kStepPoints && k < pts().size() && looked < 3 * tol::kStepPoints;
         k = back(k), ++looked) {
        if (offLine(plate, pts()[k]) > tol::kNoiseMm) {
            continue;
        }
        steps[count] = across(pts()[newer]) - across(pts()[k]);
        lengths[count] = dist(pts()[newer], pts()[k]);
        newer = k;
        ++count;
    }
    if (count == 0) {
        return HUGE_VAL;
    }
    const auto middle = [&](std::array<double, tol::kStepPoints>& v) {
        const auto mid = v.begin() + static_cast<std::ptrdiff_t>(count / 2);
        std::nth_element(v.begin(), mid, v.begin() + static_cast<std::ptrdiff_t>(count));
        return *mid;
    };
    const double step = middle(steps);
    const double spacing = middle(lengths);
    if (std::abs(step) < 1e-12) {
        return HUGE_VAL;
    }
    enum Column : char { kEmpty, kEnded, kOff, kPlate };
    std::array<char, tol::kMaxOpenColumns + 1> seen{};
    const double from = across(pts()[last]);
    // A reflection shows where the plate ends only past a plate that runs
    // unbroken up to its last point (the room of points the profile filter
    // took is no break): a few points beyond an empty stretch may be a
    // droplet's, not the plate's.
    bool unbroken = true;
    for (size_t k = last, i = 0; unbroken && i < tol::kStepPoints && back(k) < pts().size(); k = back(k), ++i) {
        const size_t later = std::max(k, back(k));
        const double room = static_cast<double>(pts()[later].dropped) * spacing;
        const double empty = std::abs(pts()[k].s - pts()[back(k)].s) - room;
        unbroken = empty <= 3 * spacing;
    }
    const Line mirrored = unbroken ? reflectedRun(plate, other, from, step, reflection_steps) : Line();
    for (const P2& p : ev.unfiltered) {
        const long k = std::lround((across(p) - from) / step);
        if (k < 1 || k > static_cast<long>(tol::kMaxOpenColumns)) {
            continue;
        }
        const bool between = between_plates && sideOf(plate, p) * sideOf(plate, other.p) > 0 &&
                             sideOf(other, p) * sideOf(other, plate.p) > 0;
        const bool ended = offLine(other, p) <= tol::kNoiseMm || (wall.ok && offLine(wall, p) <= tol::kCoreMm) || between ||
                           (mirrored.ok && offLine(mirrored, p) <= tol::kNoiseMm);
        const Column c = offLine(plate, p) <= tol::kNoiseMm ? kPlate : ended ? kEnded : kOff;
        char& at = seen[static_cast<size_t>(k)];
        at = std::max<char>(at, c);
    }
    size_t on_plate = 0;
    for (run = 0; run < tol::kMaxOpenColumns && seen[run + 1] >= kOff; ++run) {
        on_plate = seen[run + 1] == kPlate ? run + 1 : on_plate;
    }
    if (run == tol::kMaxOpenColumns) {
        return HUGE_VAL;
    }
    if (on_plate == 0 && ownWall(plate, from, step, run, edge)) {
        run = 0;
    }
    // The edge lies between the columns on_plate + 1/2 and run + 1/2.
    const double at = (across(edge) - from) / step;
    const double lo = static_cast<double>(on_plate) + 0.5;
    const double hi = static_cast<double>(run) + 0.5;
    return std::max(std::abs(at - lo), std::abs(at - hi)) * spacing;
}

// The line of a second stripe that light reflected off the work piece
// draws across the columns past a plate's last kept point (at `from`,
// columns `step` apart), where it outshines what the stripe shows there
// (a side wall it only grazes, or nothing): centres in six or more
// columns, all far above both plates, on one straight line that stands
// nearly square on the plate. Such a stripe is dimmer than the stripe on
// a plate, so a column it holds shows no plate. A droplet is round: the
// columns it takes show it, or it blended with the stripe, at about one
// row of the image, which runs along the plate, never square on it. With
// `steps`, the line must also cross the columns one even step at a time,
// as a straight line in the image does: two droplets, each taking a few
// columns at one row, line up square on the plate only in steps. Not ok
// where there is none.
Line WeldDetector::Impl::reflectedRun(const Line& plate, const Line& other, double from, double step, bool steps) {
    std::vector<P2>& pts = scratch.wall;
    pts.clear();
    for (const P2& p : ev.unfiltered) {
        if (heightAbove(plate, p) <= tol::kReflectionAboveMm || heightAbove(other, p) <= tol::kReflectionAboveMm) {
            continue;
        }
        const long k = std::lround((across(p) - from) / step);
        if (k >= 1 && k <= static_cast<long>(tol::kMaxOpenColumns)) {
            pts.push_back(p);
        }
    }
    if (pts.size() < tol::kReflectionColumns) {
        return Line();
    }
    const auto onLine = [](const Line& l, const P2& p) { return offLine(l, p) <= tol::kNoiseMm; };
    size_t best = 0;
    const Line line = bestPairLine(
        pts, 0.5,
        [&](const Line& l) {
            return static_cast<size_t>(std::count_if(pts.begin(), pts.end(), [&](const P2& p) { return onLine(l, p); }));
        },
        best);
    if (best < tol::kReflectionColumns || std::abs(line.d.s * plate.d.h - line.d.h * plate.d.s) < std::sin(tol::kReflectionSteepDeg * kPi / 180)) {
        return Line();
    }
    std::array<char, tol::kMaxOpenColumns + 1> column{};
    for (const P2& p : pts) {
        if (onLine(line, p)) {
            column[static_cast<size_t>(std::lround((across(p) - from) / step))] = 1;
        }
    }
    const size_t columns = static_cast<size_t>(std::count(column.begin(), column.end(), 1));
    if (columns < tol::kReflectionColumns) {
        return Line();
    }
    if (steps) {
        // Position along the line against the column: one straight line,
        // every point within half a column's step of it.
        double n = 0;
        double mk = 0;
        double mt = 0;
        auto columnOf = [&](const P2& p) { return (across(p) - from) / step; };
        auto alongLine = [&](const P2& p) { return (p.s - line.p.s) * line.d.s + (p.h - line.p.h) * line.d.h; };
        for (const P2& p : pts) {
            if (onLine(line, p)) {
                n += 1;
                mk += columnOf(p);
                mt += alongLine(p);
            }
        }
        mk /= n;
        mt /= n;
        double skk = 0;
        double skt = 0;
        for (const P2& p : pts) {
            if (onLine(line, p)) {
                skk += (columnOf(p) - mk) * (columnOf(p) - mk);
                skt += (columnOf(p) - mk) * (alongLine(p) - mt);
            }
        }
        const double per_column = skk > 0 ? skt / skk : 0.0;
        for (const P2& p : pts) {
            if (onLine(line, p) &&
                !(std::abs(alongLine(p) - mt - per_column * (columnOf(p) - mk)) <= 0.5 * std::abs(per_column))) {
                return Line();
            }
        }
    }
    return line;
}

// Whether the centres in the first `run` columns past a plate's last
// kept point (at `from`, columns `step` apart) are the plate's own side
// wall hanging from there: one straight line, square on the plate, below
// it. A droplet that pulls the centres of a few columns off the stripe
// moves each along its column's line of sight; a wall crosses the columns
// by its own slant, so the wall must run clearly across them.
bool WeldDetector::Impl::ownWall(const Line& plate, double from, double step, size_t run, const P2& edge) {
    if (run < tol::kOwnWallColumns) {
        return false;
    }
    std::vector<P2>& pts = scratch.wall;
    pts.clear();
    for (const P2& p : ev.unfiltered) {
        const long k = std::lround((across(p) - from) / step);
        if (k >= 1 && k <= static_cast<long>(run)) {
            pts.push_back(p);
        }
    }
    if (pts.size() < tol::kOwnWallColumns) {
        return false;
    }
    const Line line = fitLine(pts, 0, pts.size() - 1, scratch);
    if (!line.ok) {
        return false;
    }
    for (const P2& p : pts) {
        if (offLine(line, p) > tol::kNoiseMm || (p.s - plate.p.s) * -plate.d.h + (p.h - plate.p.h) * plate.d.s > 0) {
            return false;
        }
    }
    const P2 square = squareTrace(plate.d, toSensor(edge));
    if (std::abs(line.d.s * square.h - line.d.h * square.s) > std::sin(tol::kSquareDeg * kPi / 180)) {
        return false;
    }
    // The line of sight of the edge's column in the profile's plane: where
    // `across` stays as it is.
    constexpr double kDelta = 0.01;  // mm
    const double gs = across({edge.s + kDelta, edge.h}) - across({edge.s - kDelta, edge.h});
    const double gh = across({edge.s, edge.h + kDelta}) - across({edge.s, edge.h - kDelta});
    const double len = std::hypot(gs, gh);
    if (len < 1e-15) {
        return false;
    }
    const P2 sight{-gh / len, gs / len};
    return std::abs(line.d.s * sight.h - line.d.h * sight.s) >= std::sin(tol::kAcrossSightDeg * kPi / 180);
}

// A bead (a previous pass or a tack) over the root shows as a bump
// between two concave toes; k is one toe. kl and kr become the toes
// (both k without a bead): the joint's faces leave them outwards.
void WeldDetector::Impl::beadSpan(const std::vector<size_t>& c, size_t k, size_t& kl, size_t& kr) const {
    kl = k;
    kr = k;
    const double tol = tolerance();
    auto bump = [&](size_t a, size_t b) {
        // Every corner between the toes lies above their chord.
        if (dist(pts()[c[a]], pts()[c[b]]) > tol::kBeadWidestMm || b < a + 2) {
            return false;
        }
        if (a < 1 || b + 1 >= c.size()) {
            return false;
        }
        for (size_t i = a + 1; i < b; ++i) {
            if (depthBelow(pts()[c[a]], pts()[c[b]], pts()[c[i]]) < tol ||
                pts()[c[i]].h < std::min(pts()[c[a]].h, pts()[c[b]].h)) {
                return false;
            }
        }
        // The faces leaving the toes meet under the bump, between them.
        auto through = [&](size_t p, size_t q) {
            Line l;
            const double len = dist(pts()[c[p]], pts()[c[q]]);
            l.p = pts()[c[p]];
            l.d = {(pts()[c[q]].s - pts()[c[p]].s) / len, (pts()[c[q]].h - pts()[c[p]].h) / len};
            l.ok = len > 1e-9;
            return l;
        };
        P2 x{};
        return intersect(through(a - 1, a), through(b, b + 1), x) && x.s > pts()[c[a]].s &&
               x.s < pts()[c[b]].s && x.h < std::min(pts()[c[a]].h, pts()[c[b]].h);
    };
    for (size_t j = k + 2; j + 1 < c.size(); ++j) {
        if (concavity(c, j) > tol && bump(k, j)) {
            kr = j;
            return;
        }
    }
    for (size_t j = k >= 2 ? k - 2 : 0; j >= 1 && j + 2 <= k; --j) {
        if (concavity(c, j) > tol && bump(j, k)) {
            kl = j;
            return;
        }
    }
}

// The crown of a bead whose cap runs between the profile points a and b
// (its toes, near enough), meeting the faces or plates `left` and
// `right` there: the point of the cap whose tangent runs along the line
// joining its toes (a section of a bead's parabolic cap is a parabola's
// image under an affine map whichever way the sheet cuts it, and that
// point is the image of the cap's middle). The cap is fitted over its
// own points with a cubic across the chord (the section's axis need not
// stand square to the chord), the toes are where the cubic meets the
// lines. False where the points do not show a cap (too few, not on one
// smooth curve, not bulging out, its middle hidden).
bool WeldDetector::Impl::beadCrown(const Line& left, const Line& right, const P2& a, const P2& b, P2& crown) {
    // A bead is some millimetres wide; a droplet on the stripe is not.
    const double chord = dist(a, b);
    if (chord < tol::kBeadNarrowestMm || b.s <= a.s) {
        return false;
    }
    const size_t min_points = std::max<size_t>(8, static_cast<size_t>(0.5 * chord / typicalSpacing()));
    const P2 o{(a.s + b.s) / 2, (a.h + b.h) / 2};
    const P2 ex{(b.s - a.s) / chord, (b.h - a.h) / chord};
    P2 ey{-ex.h, ex.s};
    if (ey.h < 0) {
        ey = {-ey.s, -ey.h};
    }
    auto local = [&](const P2& p) {
        return P2{(p.s - o.s) * ex.s + (p.h - o.h) * ex.h, (p.s - o.s) * ey.s + (p.h - o.h) * ey.h};
    };
    std::vector<P2>& cap = scratch.wall;
    cap.clear();
    // The cap's points before outlier rejection: a short curved run is
    // what the rejection is wary of; the fit below drops stray ones.
    for (const P2& p : ev.unfiltered) {
        if (p.s > a.s && p.s < b.s) {
            cap.push_back(local(p));
        }
    }
    // Least squares y = k0 + k1 x + k2 x^2 + k3 x^3, refitted without
    // the points far off the fit before.
    cv::Vec4d k;
    auto y = [&](double x) { return k[0] + x * (k[1] + x * (k[2] + x * k[3])); };
    auto slope = [&](double x) { return k[1] + x * (2 * k[2] + x * 3 * k[3]); };
    std::vector<char>& use = scratch.use;
    use.assign(cap.size(), 1);
    double rms = 0;
    for (int pass = 0; pass < 4; ++pass) {
        cv::Matx44d m = cv::Matx44d::zeros();
        cv::Vec4d r(0, 0, 0, 0);
        size_t n = 0;
        for (size_t i = 0; i < cap.size(); ++i) {
            if (use[i] == 0) {
                continue;
            }
            const double x = cap[i].s;
            const cv::Vec4d f(1, x, x * x, x * x * x);
            m += f * f.t();
            r += f * cap[i].h;
            ++n;
        }
        if (n < min_points || !cv::solve(m, r, k, cv::DECOMP_CHOLESKY)) {
            return false;
        }
        std::vector<double>& res = scratch.residual;
        res.clear();
        double sum = 0;
        for (size_t i = 0; i < cap.size(); ++i) {
            const double e = std::abs(cap[i].h - y(cap[i].s));
            res.push_back(e);
            sum += use[i] != 0 ? e * e : 0.0;
        }
        rms = std::sqrt(sum / static_cast<double>(n));
        std::vector<double>& ranked = scratch.spacing_sorted;
        ranked.assign(res.begin(), res.end());
        const auto mid = ranked.begin() + static_cast<std::ptrdiff_t>(ranked.size() / 2);
        std::nth_element(ranked.begin(), mid, ranked.end());
        const double limit = std::max(tol::kCapResidualFloorMm, 3.0 * 1.4826 * *mid);
        for (size_t i = 0; i < cap.size(); ++i) {
            use[i] = res[i] <= limit ? 1 : 0;
        }
    }
    if (rms > tol::kCoreMm) {
        return false;
    }
    // Where the cubic meets a line: Newton's steps along the line from
    // the foot of the rough toe, which must stay near that toe.
    auto meet = [&](const Line& l, const P2& toe, double& x) {
        const P2 p = local(l.p);
        const P2 d{l.d.s * ex.s + l.d.h * ex.h, l.d.s * ey.s + l.d.h * ey.h};
        const P2 t0 = local(toe);
        double t = (t0.s - p.s) * d.s + (t0.h - p.h) * d.h;
        for (int i = 0; i < 20; ++i) {
            const double xs = p.s + t * d.s;
            const double f = y(xs) - (p.h + t * d.h);
            const double df = slope(xs) * d.s - d.h;
            if (std::abs(df) < 1e-9) {
                return false;
            }
            t -= f / df;
        }
        x = p.s + t * d.s;
        return std::abs(y(x) - (p.h + t * d.h)) < 1e-6 && std::abs(x - t0.s) < 0.25 * chord;
    };
    double xa = 0;
    double xb = 0;
    if (!meet(left, a, xa) || !meet(right, b, xb) || !(xb > xa + 0.5 * chord)) {
        return false;
    }
    // The tangent along the chord: slope(x) = m, a quadratic in x; the
    // root between the toes nearest their middle.
    const double m = (y(xb) - y(xa)) / (xb - xa);
    const double qa = 3 * k[3];
    const double qb = 2 * k[2];
    const double qc = k[1] - m;
    double xm = 0;
    if (std::abs(qa) < 1e-12) {
        if (std::abs(qb) < 1e-12) {
            return false;
        }
        xm = -qc / qb;
    } else {
        const double disc = qb * qb - 4 * qa * qc;
        if (disc < 0) {
            return false;
        }
        const double x1 = (-qb + std::sqrt(disc)) / (2 * qa);
        const double x2 = (-qb - std::sqrt(disc)) / (2 * qa);
        const double half = (xa + xb) / 2;
        xm = std::abs(x1 - half) < std::abs(x2 - half) ? x1 : x2;
    }
    // It lies between the toes, above their chord, with the cap's
    // points seen on both sides of it.
    const double lift = y(xm) - (y(xa) + m * (xm - xa));
    if (!(xm > xa && xm < xb) || lift < tolerance()) {
        return false;
    }
    bool before = false;
    bool after = false;
    const double reach = 0.25 * (xb - xa);
    for (size_t i = 0; i < cap.size(); ++i) {
        if (use[i] != 0 && std::abs(cap[i].s - xm) < reach) {
            before = before || cap[i].s < xm;
            after = after || cap[i].s > xm;
        }
    }
    if (!before || !after) {
        return false;
    }
    const double ym = y(xm);
    crown = {o.s + ex.s * xm + ey.s * ym, o.h + ex.h * xm + ey.h * ym};
    return true;
}

// The point of the profile furthest from the line through its ends,
// out of the work piece (sign 1) or into it (sign -1).
size_t WeldDetector::Impl::furthestFromEnds(double sign, double& how_far) const {
    const P2& a = pts().front();
    const P2& b = pts().back();
    const double len = std::max(1e-9, dist(a, b));
    size_t at = 0;
    how_far = -HUGE_VAL;
    for (size_t i = 0; i < pts().size(); ++i) {
        const P2& p = pts()[i];
        const double above = sign * ((b.s - a.s) * (p.h - a.h) - (b.h - a.h) * (p.s - a.s)) / len;
        if (above > how_far) {
            how_far = above;
            at = i;
        }
    }
    return at;
}

// The longest stretches between corners wholly up to profile point
// `upto` and wholly from point `from` on: the surfaces on either side.
bool WeldDetector::Impl::surfacesAround(const std::vector<size_t>& c, size_t upto, size_t from, Line& left, Line& right,
                                        size_t& left_first, size_t& right_last) {
    double best_l = 0;
    double best_r = 0;
    size_t il = c.size();
    size_t ir = c.size();
    for (size_t i = 0; i + 1 < c.size(); ++i) {
        const double len = dist(pts()[c[i]], pts()[c[i + 1]]);
        if (c[i + 1] <= upto && len > best_l) {
            best_l = len;
            il = i;
        }
        if (c[i] >= from && len > best_r) {
            best_r = len;
            ir = i;
        }
    }
    if (il == c.size() || ir == c.size()) {
        return false;
    }
    left = segmentLine(pts(), c[il], c[il + 1], scratch);
    right = segmentLine(pts(), c[ir], c[ir + 1], scratch);
    left_first = c[il];
    right_last = c[ir + 1];
    return left.ok && right.ok;
}

// Where a surface ends towards the joint: the point of `line` level
// with its last point within reach of it, going with `sign` along it
// from profile point `from` to `to`.
bool WeldDetector::Impl::surfaceEnd(const Line& line, double sign, size_t from, size_t to, P2& end) const {
    const double near = nearLine();
    double at = 0;
    if (!lineEnd(line, sign, std::min(from, to), std::max(from, to), near, at)) {
        return false;
    }
    end = {line.p.s + sign * line.d.s * at, line.p.h + sign * line.d.h * at};
    return true;
}

bool WeldDetector::Impl::surfacesBeside(double sign, Beside& b, bool in_line) {
    double how_far = 0;
    size_t mid = furthestFromEnds(sign, how_far);
    size_t upto = mid;
    std::vector<size_t>& c = scratch.split;
    if (how_far >= tolerance()) {
        c = corners(pts(), tolerance(), scratch);
    } else {
        // Nothing stands out: the outlier rejection may have taken out
        // a bead's whole cap. The surfaces are then either side of the
        // widest stretch it emptied, each with corners of its own.
        mid = 0;
        for (size_t i = 1; i < pts().size(); ++i) {
            mid = pts()[i].dropped > pts()[mid].dropped ? i : mid;
        }
        if (mid < 2 || mid + 2 > pts().size() || pts()[mid].dropped < tol::kMinCapHolePoints) {
            return false;
        }
        upto = mid - 1;
        c = corners(pts(), 0, upto, tolerance(), scratch);
        const auto& after = corners(pts(), mid, pts().size() - 1, tolerance(), scratch);
        c.insert(c.end(), after.begin(), after.end());
    }
    return surfacesAround(c, upto, mid, b.left, b.right, b.first, b.last) &&
           (!in_line ||
            std::abs(b.left.d.s * b.right.d.h - b.left.d.h * b.right.d.s) <= std::sin(tol::kInLineDeg * kPi / 180)) &&
           surfaceEnd(b.left, 1.0, b.first, upto, b.left_end) && surfaceEnd(b.right, -1.0, b.last, mid, b.right_end);
}

}  // namespace tamo_vision
