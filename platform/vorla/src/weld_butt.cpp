#include <algorithm>
#include <cmath>
#include <optional>

#include "internal.h"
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
    const P2* next = nullptr;
    for (const P2& p : ev.unfiltered) {
        const double ahead = sign * (p.s - last.s);
        if (ahead > 0.5 * spacing && ahead < 1.5 * spacing && (next == nullptr || ahead < sign * (next->s - last.s))) {
            next = &p;
        }
    }
    if (next != nullptr) {
        const double off = offLine(plate, *next);
        if (off > tol::kNoiseMm && off < tol::kCutStripeMm) {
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
// otherwise and `wall` not ok. Where such a line holds fewer than four in
// five of the points off the plates (droplets' centres crowd the gap),
// the plate's edge may be where the wall meets it or where its points
// end: `crowded` becomes that meeting, and `crowded_left` whether it is
// on the left plate; else `crowded` stays unset.
void WeldDetector::Impl::sideWallEdge(const Line& left, const Line& right, const P2& left_last, const P2& right_first,
                                      double spacing, P2& left_edge, P2& right_edge, Line& wall_line,
                                      std::optional<P2>& crowded, bool& crowded_left) {
    wall_line = Line();
    crowded.reset();
    std::vector<P2>& wall = scratch.inliers;
    wall.clear();
    for (const P2& p : ev.unfiltered) {
        if (p.s < left_last.s - tol::kWallReachMm || p.s > right_first.s + tol::kWallReachMm) {
            continue;
        }
        const double dl = offLine(left, p);
        const double dr = offLine(right, p);
        if (dl > tol::kWallOffPlatesMm && dr > tol::kWallOffPlatesMm &&
            !(heightAbove(left, p) > 0 && heightAbove(right, p) > 0)) {
            wall.push_back(p);
        }
    }
    if (wall.size() < tol::kMinWallPoints) {
        return;
    }
    // The line most points lie on, refitted on those.
    auto onLine = [](const Line& l, const P2& p) { return offLine(l, p) <= tol::kCoreMm; };
    size_t best = 0;
    Line line = bestPairLine(
        wall, 0.2,
        [&](const Line& l) {
            return static_cast<size_t>(std::count_if(wall.begin(), wall.end(), [&](const P2& p) { return onLine(l, p); }));
        },
        best);
    if (best < tol::kMinWallPoints) {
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
    // Steep to the plates (more than 45 degrees).
    if (on < tol::kMinWallPoints ||
        std::abs(line.d.s * left.d.h - line.d.h * left.d.s) < std::sin(tol::kSteepDeg * kPi / 180)) {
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
    if (std::abs(line.d.s * square.h - line.d.h * square.s) > std::sin(tol::kSquareDeg * kPi / 180)) {
        return;
    }
    if (on * 10 < wall.size() * 8) {
        crowded = edge;
        crowded_left = on_left;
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
    c = corners(pts(), first, last, tolerance(), scratch);
    const size_t segments = c.size() - 1;
    // Segment j counted from the gap: from point c[at(j)] to c[at(j) + 1].
    auto at = [&](size_t j) { return towards > 0 ? segments - 1 - j : j; };
    auto steep = [&](size_t j) {
        const P2& a = pts()[c[at(j)]];
        const P2& b = pts()[c[at(j) + 1]];
        return std::abs(b.h - a.h) > std::abs(b.s - a.s);
    };
    size_t j = 0;
    while (j + 1 < segments && steep(j)) {
        ++j;
    }
    // A short wall whose corner with the plate fell well into the plate
    // makes a stretch next to the gap that is not steep as a whole; its
    // gap end lies well below the long plate beyond it.
    if (j == 0 && segments > 1) {
        const size_t near_gap = c[at(0) + (towards > 0 ? 1 : 0)];
        const double stretch = dist(pts()[c[at(0)]], pts()[c[at(0) + 1]]);
        const Line beyond = fitLine(pts(), c[at(1)], c[at(1) + 1], scratch);
        if (beyond.ok && stretch < tol::kShortWallMm && dist(pts()[c[at(1)]], pts()[c[at(1) + 1]]) > 3 * stretch &&
            (pts()[near_gap].s - beyond.p.s) * -beyond.d.h + (pts()[near_gap].h - beyond.p.h) * beyond.d.s <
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
    // Save one: the column the plate's edge crosses holds the plate's end
    // and the wall's top, and its centre may leave the plate's line by
    // less than the stripe is thick; where the wall grazes that column's
    // line of sight, noise moves it along the wall, above the plate. A
    // stretch standing out of the plate stands out in more columns.
    const Line plate = fitLine(pts(), begin, end, scratch);
    if (!plate.ok) {
        return false;
    }
    auto above = [&](const P2& p) { return (p.s - plate.p.s) * -plate.d.h + (p.h - plate.p.h) * plate.d.s; };
    const size_t from = towards > 0 ? end + 1 : first;
    const size_t to = towards > 0 ? last : begin - 1;
    double deepest = 0;
    size_t standing = 0;
    for (size_t i = from; i <= to; ++i) {
        const double a = above(pts()[i]);
        if (a > tol::kNoiseMm && (a >= tol::kCutStripeMm || ++standing > 1)) {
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
        while (end < last && std::abs(above(pts()[end + 1])) <= tol::kNoiseMm) {
            ++end;
        }
    } else {
        while (begin > first && std::abs(above(pts()[begin - 1])) <= tol::kNoiseMm) {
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
    auto column = [&](size_t k) { return across(pts()[k]); };
    const size_t deeper = pts()[i].h < pts()[j].h ? i : j;
    const P2& a = pts()[deeper];
    const P2& b = pts()[deeper == i ? i - 1 : j + 1];
    if (std::abs(b.h - a.h) > std::abs(b.s - a.s)) {
        return false;
    }
    const double step = std::min(std::abs(column(i) - column(i - 1)), std::abs(column(j + 1) - column(j)));
    return std::abs(column(j) - column(i)) < tol::kHiddenEdgeColumns * step;
}

// Whether the plate whose last kept point is pts()[last] runs on, in
// every column past it (`column` apart, one at least), up to its edge
// `edge` on the side wall `wall` hanging from it: the outlier rejection
// took the plate's last points with the wall's, which interleave with
// them along the profile where the work piece is tilted towards the
// wall, up to a millimetre. No droplet took those columns, and the wall
// shows where the plate ends, however many columns past its last kept
// point that is. `run` becomes the columns up to the edge.
bool WeldDetector::Impl::plateUpToWall(const Line& plate, size_t last, const Line& wall, const P2& edge, double column,
                                       size_t& run) {
    if (!wall.ok || offLine(wall, edge) > tol::kCoreMm || !(column > 0)) {
        return false;
    }
    // The columns wholly before the edge, which lies half a column or
    // more past the last one.
    const double to_edge = (across(edge) - across(pts()[last])) / column;
    const double wholly = std::floor(std::abs(to_edge) - 0.5);
    if (!(wholly >= 1)) {
        return false;
    }
    const size_t before = static_cast<size_t>(wholly);
    std::vector<char>& shown = scratch.use;
    shown.assign(before + 1, 0);
    for (const P2& p : ev.unfiltered) {
        const long k = std::lround((across(p) - across(pts()[last])) / std::copysign(column, to_edge));
        if (k >= 1 && k <= static_cast<long>(before) && offLine(plate, p) <= tol::kNoiseMm) {
            shown[static_cast<size_t>(k)] = 1;
        }
    }
    if (static_cast<size_t>(std::count(shown.begin() + 1, shown.end(), 1)) != before) {
        return false;
    }
    run = before;
    return true;
}

// How far past `edge` the line of the plate whose last kept point is
// `last` shows again, in the columns past it towards the other plate
// (line `other`, first kept point `other_first`), after a column that
// did not show it and short of the columns that show the other plate
// running on from its side; 0 where it does not. A droplet there took or
// blanked a column, or lay at the other plate's height, and the outlier
// rejection took the plate's points beyond it: the plate seemed to end
// short of its edge, which lies that far on at least. Two points in
// neighbouring columns a good part of a spacing apart along the line show
// it: a wall seen down into the gap crosses the line in one column, and a
// droplet's centre lies on it by chance in one. A droplet's centres lying
// along it in the gap, at the row the plate's image would run on at, are
// not told from the plate.
double WeldDetector::Impl::plateRunsOn(const Line& plate, const Line& other, const P2& last, const P2& other_first,
                                       const P2& edge, double column, double spacing) {
    const double step = across(other_first) > across(last) ? column : -column;
    const long span = std::lround((across(other_first) - across(last)) / step);
    if (span < 2) {
        return 0.0;
    }
    // Column and place along the line of each point on it; the columns
    // holding a point on the other plate.
    std::vector<P2>& on = scratch.inliers;
    on.clear();
    std::vector<char>& on_other = scratch.use;
    on_other.assign(static_cast<size_t>(span), 0);
    for (const P2& p : ev.unfiltered) {
        const long k = std::lround((across(p) - across(last)) / step);
        if (k < 1 || k >= span) {
            continue;
        }
        on_other[static_cast<size_t>(k)] = on_other[static_cast<size_t>(k)] != 0 || offLine(other, p) <= tol::kNoiseMm;
        if (offLine(plate, p) <= tol::kNoiseMm) {
            on.push_back({static_cast<double>(k), alongLine(plate, p)});
        }
    }
    std::sort(on.begin(), on.end(), [](const P2& a, const P2& b) { return a.s < b.s; });
    // The plate's own run from its last kept point on, unbroken, and the
    // other plate's from its side.
    double reach = 0;
    for (const P2& c : on) {
        reach = c.s <= reach + 1 ? std::max(reach, c.s) : reach;
    }
    long other_reach = span;
    while (other_reach > 1 && on_other[static_cast<size_t>(other_reach - 1)] != 0) {
        --other_reach;
    }
    const double beyond = static_cast<double>(other_reach) - tol::kOtherPlateColumns;
    const double at = alongLine(plate, edge);
    double seen = 0;
    for (size_t i = 1; i < on.size(); ++i) {
        if (on[i - 1].s > reach && on[i].s <= beyond && on[i].s == on[i - 1].s + 1 &&
            std::abs(on[i].h - on[i - 1].h) >= tol::kRunsOnSpacings * spacing) {
            seen = std::max({seen, std::abs(on[i].h - at), std::abs(on[i - 1].h - at)});
        }
    }
    return seen;
}

// How far past `edge` the plate whose last kept point is `last` shows at
// its end, after a droplet bright on the stripe there (the other plate's
// first kept point is `other_first`): every column from the last kept
// point up to the gap holds a centre, some of them pulled off the plate's
// line by the droplet (its dip may reach the other plate's height and seem
// to end the plate there), and the last before the gap lies on the line
// again. The plate may run on under the droplet up to that point, or end
// before it: its edge could be at either place. 0 where it does not show
// so. A column on the plate's side wall `wall` ends the plate there; a
// reflection's stripe across the gap crosses the line further on than a
// droplet reaches.
double WeldDetector::Impl::plateAfterDroplet(const Line& plate, const P2& last, const P2& other_first, const Line& wall,
                                             const P2& edge, double column) {
    const double step = across(other_first) > across(last) ? column : -column;
    const long span = std::lround((across(other_first) - across(last)) / step);
    if (span < 3) {
        return 0.0;
    }
    // Per column, the most telling it holds: nothing, a centre off the
    // plate's line, one on its wall, one on the line (where along it in
    // `at`).
    enum Shown : char { kNothing, kPulled, kWall, kLine };
    std::vector<char>& shown = scratch.use;
    shown.assign(static_cast<size_t>(span), kNothing);
    std::vector<double>& at = scratch.residual;
    at.assign(static_cast<size_t>(span), 0.0);
    for (const P2& p : ev.unfiltered) {
        const long k = std::lround((across(p) - across(last)) / step);
        if (k < 1 || k >= span) {
            continue;
        }
        const bool on_wall = wall.ok && offLine(wall, p) <= tol::kCoreMm;
        const Shown c = offLine(plate, p) <= tol::kNoiseMm ? kLine : on_wall ? kWall : kPulled;
        char& was = shown[static_cast<size_t>(k)];
        at[static_cast<size_t>(k)] = c == kLine && was != kLine ? alongLine(plate, p) : at[static_cast<size_t>(k)];
        was = std::max<char>(was, c);
    }
    size_t end = 1;
    bool pulled = false;
    for (; end < shown.size() && (shown[end] == kPulled || shown[end] == kLine); ++end) {
        pulled = pulled || shown[end] == kPulled;
    }
    // The gap shows before the other plate; the column before it holds the
    // plate's line, after one that did not, within the columns a droplet
    // may take.
    if (end == shown.size() || shown[end] != kNothing || end - 1 > tol::kMaxOpenColumns || !pulled ||
        shown[end - 1] != kLine) {
        return 0.0;
    }
    const double towards = alongLine(plate, other_first) > alongLine(plate, last) ? 1.0 : -1.0;
    return std::max(0.0, towards * (at[end - 1] - alongLine(plate, edge)));
}

// The longest stretch along s of the points from..to-1 that lie
// further than kWallOffPlatesMm off the plate's line, one after another.
double WeldDetector::Impl::offPlateBeyond(const Line& plate, size_t from, size_t to) const {
    double longest = 0;
    size_t start = to;
    for (size_t i = from; i < to; ++i) {
        if (offLine(plate, pts()[i]) <= tol::kWallOffPlatesMm) {
            start = to;
            continue;
        }
        start = start == to ? i : start;
        longest = std::max(longest, pts()[i].s - pts()[start].s);
    }
    return longest;
}

// Two plates side by side with a gap between them, at the same height or
// not (high-low): the widest empty stretch of the profile is the gap, a
// line is fitted to each plate, and the target is the middle between the
// plates' edges.
Verdict WeldDetector::Impl::butt(WeldPointInfo& info) {
    readPlates();
    const size_t n = pts().size();
    const double spacing = typicalSpacing();
    const double min_gap = minGap(spacing);
    // The empty stretch from point i on, up to point j. Where the sensor
    // sees a side wall down into the gap, the profile filter may keep a
    // few of the wall's points (those in line with a plate) and cut the
    // gap in two: it runs over them, past a wide step beside the wall.
    auto gapFrom = [&](size_t i, size_t& j) {
        j = i + 1;
        double width = emptyWidth(i, min_gap, spacing);
        const bool wide_step = pts()[i + 1].s - pts()[i].s >= 2 * spacing;
        for (size_t k = i + 2; width < min_gap && k < n && k <= i + 1 + tol::kWallKeptPoints; ++k) {
            if (pts()[k].s - pts()[i].s >= min_gap && (wide_step || pts()[k].s - pts()[k - 1].s >= 2 * spacing) &&
                wallInGap(i, k, spacing)) {
                j = k;
                width = pts()[k].s - pts()[i].s;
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
    // What the checks below find, in turn: the plates' runs and lines,
    // their edges (where a side wall seen in the gap meets one) and the
    // step of one image column across the image.
    size_t left_begin = 0;
    size_t left_last = at;
    size_t right_first = past;
    size_t right_end = n - 1;
    Line left;
    Line right;
    Line wall;
    P2 left_edge{};
    P2 right_edge{};
    double column = 0;
    double left_open = 0;
    double right_open = 0;
    std::optional<P2> crowded;
    bool crowded_left = false;
    // How far a plate's edge may lie from the gap's side at `first`: a few
    // points there, fewer than a face's and off the plate's line, end at
    // another empty stretch (away from the gap, `step`), and the plate
    // may begin past it. On the plate's line, a strip of points is the
    // plate's last, but a lone point may as well be a reflection's centre,
    // or noise, lit in the gap at the plate's height.
    auto island = [&](const Line& plate, size_t first, long step) {
        const size_t most =
            offLine(plate, pts()[first]) <= tol::kCoreMm ? tol::kPlateStripPoints : tol::kMinFacePoints;
        size_t count = 1;
        for (long i = static_cast<long>(first); i + step >= 0 && i + step < static_cast<long>(n); i += step) {
            if (std::abs(pts()[i + step].s - pts()[i].s) >= min_gap) {
                return std::abs(pts()[i + step].s - pts()[first].s);
            }
            if (++count >= most) {
                break;
            }
        }
        return 0.0;
    };
    // Whether the edges stay within what they may leave open where each
    // plate shows that far (mm) past its edge (0: not).
    auto openPast = [&](double left_seen, double right_seen, std::string& why) {
        auto openTo = [&](double open_at, double seen) {
            return seen > 0 ? std::max(open_at, seen + spacing / 2) : open_at;
        };
        const double seen_open = openTo(left_open, left_seen) + openTo(right_open, right_seen);
        if ((left_seen > 0 || right_seen > 0) && !(seen_open <= tol::kOpenBothEdgesMm)) {
            why = detail::concat(left_seen, " and ", right_seen, " mm past the edges, ", seen_open, " mm open");
            return false;
        }
        return true;
    };
    const Verdict v = firstRefusal({
        {checks::kButtGap,
         [&](std::string& why) {
             if (at == n || at < 2 || past + 2 > n) {
                 why = at == n ? "no empty stretch" : "at the profile's end";
                 return false;
             }
             return true;
         }},
        // Two gaps of about the same width (a droplet can blank a stretch
        // of the stripe too): which one is the joint cannot be told.
        {checks::kButtSecondGap,
         [&](std::string& why) {
             double second = 0;
             for (size_t i = 0; i + 1 < n; ++i) {
                 size_t j = 0;
                 const double width = gapFrom(i, j);
                 if (j <= at || i >= past) {
                     second = std::max(second, width);
                     // A stretch whose points the profile filter took out
                     // (droplets there, or a second stripe) may hold the
                     // gap as well.
                     if (pts()[i + 1].dropped > 0) {
                         second = std::max(second, pts()[i + 1].s - pts()[i].s);
                     }
                 }
             }
             if (second > tol::kSecondGapShare * widest) {
                 why = detail::concat(second, " mm beside the widest, ", widest, " mm");
                 return false;
             }
             return true;
         }},
        {checks::kButtEdgeHidden, [&](std::string&) { return !edgeHidden(at, past); }},
        {checks::kButtPlates,
         [&](std::string& why) {
             if (!plateRun(0, at, 1.0, left_begin, left_last) || !plateRun(past, n - 1, -1.0, right_first, right_end)) {
                 why = "a steep stretch stands out of a plate";
                 return false;
             }
             return true;
         }},
        // The plates lie in line: their surfaces run within 10 degrees.
        {checks::kButtPlatesInLine,
         [&](std::string&) {
             left = fitLine(pts(), left_begin, left_last, scratch);
             right = fitLine(pts(), right_first, right_end, scratch);
             return left.ok && right.ok &&
                    !(std::abs(left.d.s * right.d.h - left.d.h * right.d.s) > std::sin(tol::kInLineDeg * kPi / 180));
         }},
        // Each plate runs on along its line out to the profile's end: a
        // millimetre and a half or more of the profile standing well off
        // it there is a bead (its cap, or the plate beyond it), and the
        // empty stretch a droplet blanked beside it, no gap. The joint is
        // under the bead.
        {checks::kButtPlatesToEnds,
         [&](std::string&) {
             return !(offPlateBeyond(left, 0, left_begin) >= tol::kBeadNarrowestMm ||
                      offPlateBeyond(right, right_end + 1, n) >= tol::kBeadNarrowestMm);
         }},
        // A droplet on a plate's end or beside it hides where the plate
        // ends: the middle may be off by half of what the two edges leave
        // open, and where no column between the plates shows the gap,
        // there may be none.
        {checks::kButtEdgeUnsure,
         [&](std::string& why) {
             // Each plate's edge lies half a point spacing past its last
             // point, to within half a spacing, or on the point past it
             // where the edge cuts that column's stripe; where the sensor
             // sees the plate's side wall down into the gap, the edge is
             // where the wall meets the plate.
             left_edge = plateEdge(left, pts()[left_last], 1.0, spacing);
             right_edge = plateEdge(right, pts()[right_first], -1.0, spacing);
             sideWallEdge(left, right, pts()[left_last], pts()[right_first], spacing, left_edge, right_edge, wall,
                          crowded, crowded_left);
             // One image column's step across the image: what most
             // neighbouring points of the plates lie apart. Not a plate's
             // last two kept points: the outlier rejection may have taken
             // droplets' columns between them.
             std::vector<double>& steps = scratch.spacing_sorted;
             steps.clear();
             for (const auto& [from, to] : {std::pair(left_begin, left_last), std::pair(right_first, right_end)}) {
                 for (size_t i = from + 1; i <= to; ++i) {
                     steps.push_back(std::abs(across(pts()[i]) - across(pts()[i - 1])));
                 }
             }
             const auto mid = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
             std::nth_element(steps.begin(), mid, steps.end());
             column = *mid;
             size_t left_run = 0;
             size_t right_run = 0;
             left_open = plateUpToWall(left, left_last, wall, left_edge, column, left_run)
                             ? 0.0
                             : edgeUnsure(left, right, left_last, 1.0, wall, left_edge, left_run);
             right_open = plateUpToWall(right, right_first, wall, right_edge, column, right_run)
                              ? 0.0
                              : edgeUnsure(right, left, right_first, -1.0, wall, right_edge, right_run);
             const double open = left_open + right_open;
             const double columns =
                 std::abs(across(pts()[right_first]) - across(pts()[left_last])) / std::max(1e-12, column);
             if (!(open <= tol::kOpenBothEdgesMm) ||
                 static_cast<double>(left_run + right_run) + tol::kGapShownColumns > columns) {
                 why = detail::concat(open, " mm open, ", left_run + right_run, " columns past the edges of ", columns);
                 return false;
             }
             return true;
         }},
        // A plate seen again past its end leaves its edge open at least
        // as far as it shows.
        {checks::kButtPlateRunsOn,
         [&](std::string& why) {
             return openPast(plateRunsOn(left, right, pts()[left_last], pts()[right_first], left_edge, column, spacing),
                             plateRunsOn(right, left, pts()[right_first], pts()[left_last], right_edge, column, spacing),
                             why);
         }},
        {checks::kButtPlateAfterDroplet,
         [&](std::string& why) {
             return openPast(plateAfterDroplet(left, pts()[left_last], pts()[right_first], wall, left_edge, column),
                             plateAfterDroplet(right, pts()[right_first], pts()[left_last], wall, right_edge, column),
                             why);
         }},
        {checks::kButtEdgeIsland,
         [&](std::string& why) {
             const double left_island = island(left, at, -1);
             const double right_island = island(right, past, 1);
             if (std::max(left_island, right_island) > tol::kOpenBothEdgesMm) {
                 why = detail::concat(left_island, " and ", right_island, " mm");
                 return false;
             }
             return true;
         }},
        // A side wall droplets crowd meets its plate away from the edge
        // its points give: the edge is at either place, which with what
        // the other edge leaves open may be more than the edges may be.
        {checks::kButtWallAmongDroplets,
         [&](std::string& why) {
             if (!crowded) {
                 return true;
             }
             const double apart = dist(*crowded, crowded_left ? left_edge : right_edge);
             const double open = apart + (crowded_left ? right_open : left_open);
             if (!(open <= tol::kOpenBothEdgesMm)) {
                 why = detail::concat(apart, " mm from the ", crowded_left ? "left" : "right", " plate's edge, ", open,
                                      " mm open");
                 return false;
             }
             return true;
         }},
        {checks::kButtAttributes,
         [&](std::string& why) {
             if (dist(project(left, pts()[left_begin]), left_edge) < attr.l1 ||
                 dist(project(right, pts()[right_end]), right_edge) < attr.l2) {
                 why = "a plate shorter than the job asks";
                 return false;
             }
             return true;
         }},
        // A plate's points next to the gap bow out of the work piece above
        // its line: a bead's cap, the empty stretch its other flank, which
        // a dim stripe left dark. The joint is under the bead. A cap bows
        // out no more than half the stretch it is read over; a stripe
        // standing higher is a reflection's, which leaves the gap a gap.
        {checks::kButtCapBesideGap,
         [&](std::string& why) {
             auto bows = [](double above) {
                 return above > tol::kNoiseMm && above <= tol::kCapTallestPerWidth * tol::kBeadNarrowestMm;
             };
             const double l = capBeside(left, left_last, -1);
             const double r = capBeside(right, right_first, 1);
             why = detail::concat(bows(l) ? l : r, " mm above the ", bows(l) ? "left" : "right", " plate");
             return !bows(l) && !bows(r);
         }},
    });
    if (!v.ok()) {
        return v;
    }
    const P2 middle{(left_edge.s + right_edge.s) / 2, (left_edge.h + right_edge.h) / 2};
    info.feature_point = {toSensor(left_edge), toSensor(right_edge)};
    WeldSensorPoint w = toSensor(middle);
    const cv::Vec3d at3(w.x, w.y, w.z);
    orient(w, faceNormal(left.d, at3) + faceNormal(right.d, at3));
    info.target_point = {w};
    joint_root = middle;
    info.bottom_gap = std::abs(right_edge.s - left_edge.s);
    info.width = info.bottom_gap;
    // The high-low: how far the right plate stands above the left.
    info.deep = (right_edge.h - left_edge.h);
    return pass();
}

// A butt joint under a bead, no gap to see: the plates on either side
// of the bump the bead makes, and its crown.
Verdict WeldDetector::Impl::buttBead(WeldPointInfo& info) {
    Beside plates;
    P2 crown{};
    const Line& left = plates.left;
    const Line& right = plates.right;
    const Verdict v = firstRefusal({
        {checks::kButtBeadPlates, [&](std::string&) { return surfacesBeside(1.0, plates); }},
        {checks::kButtBeadCrown,
         [&](std::string&) { return beadCrown(plates.left, plates.right, plates.left_end, plates.right_end, crown); }},
        // The crown stands out of both plates.
        {checks::kButtBeadStandsOut,
         [&](std::string&) {
             return heightAbove(left, crown) >= tolerance() && heightAbove(right, crown) >= tolerance();
         }},
        // A bead's cap is a low arc: one standing taller over its toes
        // than half the width between them would overhang them. A
        // reflection's stripe standing high over the gap, or a droplet's
        // centres there, make a narrow steep bump.
        {checks::kButtBeadLowCap,
         [&](std::string& why) {
             const double tall = depthBelow(plates.left_end, plates.right_end, crown);
             const double wide = dist(plates.left_end, plates.right_end);
             if (tall <= tol::kCapTallestPerWidth * wide) {
                 return true;
             }
             why = detail::concat(tall, " mm tall between toes ", wide, " mm apart");
             return false;
         }},
        {checks::kButtBeadAttributes,
         [&](std::string&) {
             return dist(plates.left_end, pts()[plates.first]) >= attr.l1 &&
                    dist(plates.right_end, pts()[plates.last]) >= attr.l2;
         }},
    });
    if (!v.ok()) {
        return v;
    }
    const P2& toe_l = plates.left_end;
    const P2& toe_r = plates.right_end;
    info.feature_point = {toSensor(toe_l), toSensor(crown), toSensor(toe_r)};
    WeldSensorPoint w = toSensor(crown);
    const cv::Vec3d at3(w.x, w.y, w.z);
    orient(w, faceNormal(left.d, at3) + faceNormal(right.d, at3));
    info.target_point = {w};
    const P2 under_l = project(left, crown);
    const P2 under_r = project(right, crown);
    joint_root = {(under_l.s + under_r.s) / 2, (under_l.h + under_r.h) / 2};
    info.width = dist(toe_l, toe_r);
    info.deep = (project(right, crown).h - project(left, crown).h);
    return v;
}

}  // namespace tamo_vision
