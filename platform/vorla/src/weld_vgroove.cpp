#include <algorithm>
#include <cmath>

#include "internal.h"
#include "weld_detector_impl.h"

namespace tamo_vision {

using namespace weld;

// Holds the outline to the attributes (lengths seen, opening angle)
// and fills the target at `aim` and the outline's part of info.
Verdict WeldDetector::Impl::grooveOutline(const Check& check, const GrooveOutline& g, const P2& aim,
                                          const Line& left_wall, const Line& right_wall, WeldPointInfo& info) const {
    const double angle = openingAngle(g.apex, g.left_edge, g.right_edge);
    if (dist(g.left_edge, g.left_foot) < attr.l1 || dist(g.right_edge, g.right_foot) < attr.l2 ||
        dist(g.far_left, g.left_edge) < attr.l3 || dist(g.far_right, g.right_edge) < attr.l4 ||
        !angleAllowed(angle)) {
        return refuse(check, detail::concat("walls ", dist(g.left_edge, g.left_foot), " and ",
                                            dist(g.right_edge, g.right_foot), " mm, opening ", angle, " degrees"));
    }
    info.feature_point = {toSensor(g.left_edge), toSensor(aim), toSensor(g.right_edge)};
    info.target_point = {target(aim, left_wall, right_wall)};
    info.angle = angle;
    info.width = dist(g.left_edge, g.right_edge);
    info.deep = depthBelow(g.left_edge, g.right_edge, aim);
    info.left_line = dist(g.left_edge, g.left_foot);
    info.right_line = dist(g.right_edge, g.right_foot);
    info.left_groove_angle = openingAngle(g.left_edge, g.far_left, g.left_foot);
    info.right_groove_angle = openingAngle(g.right_edge, g.far_right, g.right_foot);
    return pass();
}

// The lower end of a groove wall above a root gap, the wall's last point
// within `near` of it (going with `sign` along it) at `at`. Below the
// wall a root face stands square on the top surface `top`; where the
// sensor sees it, the face's first points lie within `near` of the wall
// too, and the wall ends where the face's trace through the last of
// them meets it. Where that point is the wall's own, the wall ends half
// a point spacing past it.
WeldDetector::Impl::P2 WeldDetector::Impl::rootFaceFoot(const Line& wall, double sign, double at, const Line& top,
                                                         size_t first, size_t last, double near,
                                                         double spacing) const {
    const P2 on_wall = {wall.p.s + sign * wall.d.s * at, wall.p.h + sign * wall.d.h * at};
    const P2* end = nullptr;
    for (size_t i = first; i <= last; ++i) {
        if (offLine(wall, pts()[i]) <= near && (end == nullptr || dist(pts()[i], on_wall) < dist(*end, on_wall))) {
            end = &pts()[i];
        }
    }
    if (end != nullptr) {
        Line face;
        face.p = *end;
        face.d = squareTrace(top.d, toSensor(*end));
        face.ok = true;
        P2 foot{};
        if (intersect(face, wall, foot) && dist(foot, *end) >= spacing) {
            return foot;
        }
    }
    const double past = at + 0.5 * spacing / std::max(0.05, std::abs(wall.d.s));
    return {wall.p.s + sign * wall.d.s * past, wall.p.h + sign * wall.d.h * past};
}

// Whether points of the profile stand out above the line from a to b
// (by more than the tolerance) in the middle half between them.
bool WeldDetector::Impl::standsBetween(const P2& a, const P2& b) const {
    const double len = dist(a, b);
    if (len < 1e-9) {
        return false;
    }
    Line chord;
    chord.p = a;
    chord.d = {(b.s - a.s) / len, (b.h - a.h) / len};
    size_t above = 0;
    for (const P2& p : pts()) {
        const double u = (p.s - a.s) * chord.d.s + (p.h - a.h) * chord.d.h;
        if (u > 0.25 * len && u < 0.75 * len && -sideOf(chord, p) > tolerance()) {
            ++above;
        }
    }
    return above >= tol::kMinWallPoints;
}

// Whether the wall from profile point `root` (its lower end) up to `top`
// bends: points of it off the line its upper half runs on. Where a
// mirrored stripe outshines the real one next to the root, the profile
// runs on from the root along the mirrored stripe and then jumps to the
// wall's upper part, close enough to pass for one wall; a line through
// both misses the root. The mirrored stripe leaves the wall's line from
// the root on; a corner rounded by the centre line's smoothing stays off
// it only next to the root, which does not count.
bool WeldDetector::Impl::bends(size_t root, size_t top) {
    const size_t lo = std::min(root, top);
    const size_t hi = std::max(root, top);
    if (hi - lo + 1 < 2 * tol::kBendHalfPoints) {
        return false;
    }
    const size_t mid = (lo + hi) / 2;
    const Line upper = top > root ? fitLine(pts(), mid, hi, scratch) : fitLine(pts(), lo, mid, scratch);
    if (!upper.ok) {
        return false;
    }
    size_t count = 0;
    for (size_t i = lo; i <= hi; ++i) {
        count += offLine(upper, pts()[i]) > tol::kNoiseMm && dist(pts()[i], pts()[root]) > tol::kRoundedRootMm ? 1 : 0;
    }
    return count >= tol::kMinWallPoints;
}

// The wall between profile points a and b that the outlier rejection
// took out: most of the points before the rejection between them lie on
// one steep line, which runs by the higher of the two (the top surface's
// edge). Its lower end, half a point spacing past its last point, is
// `foot`: at the lower of the two, or above a root gap beside it.
// `hides` where the empty stretch from point `hole` to the next is its
// hidden run: some of its points are ones the rejection took, or it runs
// on past the stretch. A wall the profile shows whole down to the stretch
// hides nothing there: the stretch is a root gap below it.
bool WeldDetector::Impl::restoredWall(size_t a, size_t b, size_t hole, double spacing, Line& wall, P2& foot,
                                      bool& hides) {
    const P2& pa = pts()[a];
    const P2& pb = pts()[b];
    const P2& edge = pa.h > pb.h ? pa : pb;
    // Past the stretch, away from the edge.
    const double past_s = pa.h > pb.h ? pts()[hole + 1].s : pts()[hole].s;
    const double away = pa.h > pb.h ? 1.0 : -1.0;
    std::vector<P2>& pts = scratch.inliers;
    pts.clear();
    for (const P2& p : ev.unfiltered) {
        if (p.s > pa.s && p.s < pb.s) {
            pts.push_back(p);
        }
    }
    auto on = [&](const Line& l, const P2& p) { return offLine(l, p) <= tol::kCoreMm; };
    size_t best = 0;
    wall = bestPairLine(
        pts, 0.3,
        [&](const Line& l) {
            return static_cast<size_t>(std::count_if(pts.begin(), pts.end(), [&](const P2& p) { return on(l, p); }));
        },
        best);
    if (best < tol::kMinRestoredWallPoints || best * 10 < pts.size() * 8) {
        return false;
    }
    std::vector<P2>& kept = scratch.wall;
    kept.clear();
    for (const P2& p : pts) {
        if (on(wall, p)) {
            kept.push_back(p);
        }
    }
    // The stripe shows the wall from its top edge down without a break:
    // past a stretch of columns without a point on the line the wall is
    // not seen, and points beyond it (a droplet's, or a second stripe's
    // crossing the line) are no part of it.
    std::sort(kept.begin(), kept.end(), [&](const P2& x, const P2& y) { return dist(x, edge) < dist(y, edge); });
    std::vector<double>& steps = scratch.spacing;
    steps.clear();
    for (size_t i = 1; i < kept.size(); ++i) {
        steps.push_back(std::abs(across(kept[i]) - across(kept[i - 1])));
    }
    const auto mid = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), mid, steps.end());
    const double column = *mid;
    size_t seen = 1;
    while (seen < kept.size() &&
           std::abs(across(kept[seen]) - across(kept[seen - 1])) <= tol::kWallHoleColumns * column) {
        ++seen;
    }
    kept.resize(seen);
    // The profile after the rejection is the one before it less the
    // points it took, both sorted by s.
    auto hidden = [&](const P2& p) {
        const auto at = std::lower_bound(this->pts().begin(), this->pts().end(), p.s,
                                         [](const P2& q, double s) { return q.s < s; });
        return at == this->pts().end() || at->s != p.s || at->h != p.h || away * (p.s - past_s) >= 0;
    };
    if (seen < tol::kMinRestoredWallPoints) {
        return false;
    }
    hides = static_cast<size_t>(std::count_if(kept.begin(), kept.end(), hidden)) >= tol::kMinWallPoints;
    wall = fitLine(kept, 0, kept.size() - 1, scratch);
    const double near = nearLine();
    if (!wall.ok || std::abs(wall.d.h) < std::sin(tol::kSteepDeg * kPi / 180) || offLine(wall, edge) > near) {
        return false;
    }
    const P2* last = &kept.front();
    for (const P2& p : kept) {
        last = dist(p, edge) > dist(*last, edge) ? &p : last;
    }
    const P2 end = project(wall, *last);
    const P2 down = project(wall, edge);
    const double len = dist(end, down);
    if (len < 1e-9) {
        return false;
    }
    const double past = 0.5 * spacing / std::max(0.05, std::abs(wall.d.s));
    foot = {end.s + (end.s - down.s) / len * past, end.h + (end.h - down.h) / len * past};
    return true;
}

// The unfiltered points within the profile's noise of `wall`, up to
// `edge` along it from `apex`, sorted from the apex up, and the image's
// column step among them (the tangent of one column's turn of the line of
// sight); 0 where they are too few.
double WeldDetector::Impl::wallColumns(const Line& wall, const P2& apex, const P2& edge, std::vector<P2>& on) {
    const double len = dist(apex, edge);
    on.clear();
    if (len < 1e-9) {
        return 0.0;
    }
    const P2 up{(edge.s - apex.s) / len, (edge.h - apex.h) / len};
    auto along = [&](const P2& p) { return (p.s - apex.s) * up.s + (p.h - apex.h) * up.h; };
    for (const P2& p : ev.unfiltered) {
        if (offLine(wall, p) <= tol::kNoiseMm && along(p) <= len) {
            on.push_back(p);
        }
    }
    if (on.size() < tol::kMinWallPoints) {
        return 0.0;
    }
    std::sort(on.begin(), on.end(), [&](const P2& a, const P2& b) { return along(a) < along(b); });
    std::vector<double>& steps = scratch.spacing_sorted;
    steps.clear();
    for (size_t i = 1; i < on.size(); ++i) {
        steps.push_back(std::abs(across(on[i]) - across(on[i - 1])));
    }
    const auto mid = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), mid, steps.end());
    return *mid;
}

// How far short of `apex` (where the walls' lines meet) the wall whose
// line is `wall`, running up to `edge`, shows: its lowest point from
// which it runs on up in neighbouring image columns for a few points. A
// droplet's centres, at about one row, put a point on a wall's line here
// and there, not a run along it.
double WeldDetector::Impl::shownReach(const Line& wall, const P2& apex, const P2& edge) {
    std::vector<P2>& on = scratch.wall;
    const double column = wallColumns(wall, apex, edge, on);
    if (!(column > 0)) {
        return HUGE_VAL;
    }
    for (size_t i = 0; i + tol::kMinWallPoints <= on.size(); ++i) {
        bool run = true;
        for (size_t j = i + 1; run && j < i + tol::kMinWallPoints; ++j) {
            run = std::abs(across(on[j]) - across(on[j - 1])) <= tol::kNextColumn * column;
        }
        if (run) {
            // Along the wall from the apex; a run from below it reaches it.
            const P2 d{on[i].s - apex.s, on[i].h - apex.h};
            return std::max(0.0, (d.s * (edge.s - apex.s) + d.h * (edge.h - apex.h)) / dist(apex, edge));
        }
    }
    return HUGE_VAL;
}

// Whether a centre off the other wall and off the root face lies in the
// image column next past the last point of the steep wall `wall`, which
// ends at `foot` above a root gap, towards the other wall, near enough
// the foot to hide the wall running on (a reflection's copy of the
// stripe lies further off).
bool WeldDetector::Impl::dropletPastSteepEnd(const Line& wall, const Line& other, const P2& apex, const P2& edge,
                                             const P2& foot, const Line& top) {
    std::vector<P2>& on = scratch.wall;
    const double column = wallColumns(wall, apex, edge, on);
    if (!(column > 0)) {
        return true;
    }
    const P2 last = *std::min_element(on.begin(), on.end(),
                                      [&](const P2& a, const P2& b) { return dist(a, foot) < dist(b, foot); });
    Line face;
    face.p = foot;
    face.d = squareTrace(top.d, toSensor(foot));
    face.ok = true;
    for (const P2& p : ev.unfiltered) {
        const long k = std::lround(columnsPast(last, apex, column, p));
        if (k == 1 && dist(p, foot) <= tol::kReflectionAboveMm && offLine(other, p) > tol::kNoiseMm &&
            offLine(face, p) > tol::kNoiseMm) {
            return true;
        }
    }
    return false;
}

// The image columns in a row next to the walls' meeting `apex` without a
// centre of the groove's, going from there towards the toe `toe` of the
// outshone wall, whose top edge is `edge_outshone`, in the column steps
// of the whole wall `whole` running up to `edge`.
size_t WeldDetector::Impl::blankNextToRoot(const P2& edge_outshone, const P2& toe, const Line& whole,
                                           const P2& apex, const P2& edge) {
    std::vector<P2>& on = scratch.wall;
    const double column = wallColumns(whole, apex, edge, on);
    if (!(column > 0)) {
        return tol::kMaxOpenColumns;
    }
    const long span = std::lround(columnsPast(toe, apex, column, apex));
    if (span < 2) {
        return 0;
    }
    std::vector<char>& held = scratch.use;
    held.assign(static_cast<size_t>(span), 0);
    // A droplet far off the stripe in such a column maps far from the
    // groove along the column's line of sight, tens of millimetres; the
    // mirrored stripe maps into the groove, and a reflection's copy of
    // the stripe a few millimetres off it, within two walls' lengths of
    // the root.
    const double reach = 2 * dist(edge_outshone, apex);
    for (const P2& p : ev.unfiltered) {
        const long k = std::lround(columnsPast(toe, apex, column, p));
        if (k >= 1 && k < span && dist(p, apex) <= reach) {
            held[static_cast<size_t>(k)] = 1;
        }
    }
    size_t blank = 0;
    while (blank + 1 < held.size() && held[held.size() - 1 - blank] == 0) {
        ++blank;
    }
    return blank;
}

// The V-groove: two walls meeting at the root, or ending at the root
// faces with a gap between them; the target is their meeting point, or
// the middle of the gap at the walls' lower ends, or the crown of a bead
// between them.
Verdict WeldDetector::Impl::vgroove(WeldPointInfo& info) {
    // The profile's corners; a root gap's end they miss is added below.
    std::vector<size_t> c = pointCorners();
    size_t k = 0;
    if (!deepestCorner(c, k)) {
        return refuse(checks::kGrooveCorner, "none deeper than the tolerance");
    }

    size_t kl = k;  // the left wall ends at c[kl]
    size_t kr = k;  // the right wall starts at c[kr]
    beadSpan(c, k, kl, kr);
    // Without a bead, a root gap shows as two bottom corners with an
    // empty stretch between them; the deepest corner is either of them.
    // The empty stretch (from point i to i + 1) between corners c[a] and
    // c[b] nearest the deepest corner, or none.
    const double spacing = typicalSpacing();
    constexpr size_t kNone = static_cast<size_t>(-1);
    auto emptyBetween = [&](size_t a, size_t b) {
        size_t at = kNone;
        for (size_t i = c[a]; i < c[b] && (at == kNone || a < k); ++i) {
            at = emptyGap(i, minGap(spacing), spacing) ? i : at;
        }
        return at;
    };
    // A wall turned steep to the camera (the groove tilted about its
    // seam) gives a short steep run that the outlier rejection takes out,
    // leaving an empty stretch from the root up to the top surface's edge:
    // no root gap, whose ends lie level, but that wall, fitted on the
    // profile before the rejection.
    Line steep;
    P2 steep_foot{};
    int steep_side = 0;  // -1: the left wall, 1: the right one
    auto climbs = [&](size_t a, size_t b) {
        const size_t other = a == k ? k - 1 : k + 1;
        return k >= 1 && k + 1 < c.size() &&
               std::abs(pts()[c[b]].h - pts()[c[a]].h) > 0.5 * (pts()[c[other]].h - pts()[c[k]].h);
    };
    if (kl == kr) {
        // A steep wall's hidden run is the groove's one empty stretch,
        // the root gap lying at its lower end: where the other side of the
        // deepest corner shows one too, one of the two is a hole something
        // else (a droplet) left in a wall, and the root gap may be either.
        // Where the stretch next to the deepest corner hides no wall (the
        // profile shows the wall whole down to it), it is the root gap
        // itself, and the wall ends where the stretch begins. That end is a corner of its own, which the
        // corners miss where the point past the gap (the far wall's end,
        // blurred below it) lies within their tolerance of the wall's line:
        // taken for the walls' meeting, a gap's middle was answered 0.4 mm
        // below the gap.
        const size_t right_at = k + 1 < c.size() ? emptyBetween(k, k + 1) : kNone;
        const size_t left_at = k >= 1 ? emptyBetween(k - 1, k) : kNone;
        bool hides = false;
        const bool right_fits = right_at != kNone && climbs(k, k + 1) &&
                                restoredWall(c[k], c[k + 1], right_at, spacing, steep, steep_foot, hides);
        if (right_fits && left_at != kNone) {
            return refuse(checks::kGrooveDropletHole, "empty stretches either side of the deepest corner");
        }
        if (right_at != kNone) {
            if (right_fits && (hides || right_at != c[k])) {
                steep_side = 1;
            } else {
                if (right_at == c[k] && right_at + tol::kMinFacePoints < c[k + 1]) {
                    c.insert(c.begin() + static_cast<std::ptrdiff_t>(k + 1), right_at + 1);
                }
                kr = k + 1;
            }
        } else if (left_at != kNone) {
            if (climbs(k - 1, k) && restoredWall(c[k - 1], c[k], left_at, spacing, steep, steep_foot, hides) &&
                (hides || left_at + 1 != c[k])) {
                steep_side = -1;
            } else {
                if (left_at + 1 == c[k] && left_at >= c[k - 1] + tol::kMinFacePoints) {
                    c.insert(c.begin() + static_cast<std::ptrdiff_t>(k), left_at);
                    kr = ++k;
                }
                kl = k - 1;
            }
        }
    }
    if (kl < 2 || kr + 2 >= c.size()) {
        return refuse(checks::kGrooveWallsInProfile);
    }
    const Line left_wall = steep_side < 0 ? steep : segmentLine(pts(), c[kl - 1], c[kl], scratch);
    const Line right_wall = steep_side > 0 ? steep : segmentLine(pts(), c[kr], c[kr + 1], scratch);
    // Both walls run down to the root, by comparable depths: a top
    // surface ending at a hidden wall is no wall, and the jump past it
    // no root gap.
    const double left_drop = pts()[c[kl - 1]].h - pts()[c[kl]].h;
    const double right_drop = pts()[c[kr + 1]].h - pts()[c[kr]].h;
    if ((steep_side >= 0 && bends(c[kl], c[kl - 1])) || (steep_side <= 0 && bends(c[kr], c[kr + 1]))) {
        return refuse(checks::kGrooveWallBends);
    }
    if ((steep_side >= 0 && !straightFace(left_wall, c[kl - 1], c[kl])) ||
        (steep_side <= 0 && !straightFace(right_wall, c[kr], c[kr + 1]))) {
        return refuse(checks::kGrooveWallsStraight);
    }
    if (left_drop < tolerance() || right_drop < tolerance() || left_drop < tol::kWallDropShare * right_drop ||
        right_drop < tol::kWallDropShare * left_drop) {
        return refuse(checks::kGrooveWallDrops, detail::concat(left_drop, " and ", right_drop, " mm"));
    }
    // The top surfaces: the longest stretch beyond each wall (a small
    // kink at a wall's edge makes a short stretch of its own).
    size_t tl = 0;
    size_t tr = 0;
    if (!longestSegment(c, 0, kl - 1, tl) || !longestSegment(c, kr + 1, c.size() - 1, tr)) {
        return refuse(checks::kGrooveTops);
    }
    const Line left_top = segmentLine(pts(), c[tl], c[tl + 1], scratch);
    const Line right_top = segmentLine(pts(), c[tr], c[tr + 1], scratch);
    P2 root{};
    P2 left_edge{};
    P2 right_edge{};
    if (!intersect(left_wall, right_wall, root) || !intersect(left_wall, left_top, left_edge) ||
        !intersect(right_wall, right_top, right_edge)) {
        return refuse(checks::kGrooveTops, "a wall does not meet its top");
    }
    // A wall hangs from its top surface's edge: its line meets the top
    // surface where that surface ends. A reflection's copy of a wall turned
    // steep to the camera outshines the dim wall all along it, millimetres
    // off, and its line meets the top surface well away from there.
    {
        const double reach = std::max(tol::kWallHangsMm, tol::kWallHangsSpacings * spacing);
        const double left_off = dist(project(left_top, pts()[c[tl + 1]]), left_edge);
        const double right_off = dist(project(right_top, pts()[c[tr]]), right_edge);
        if (left_off > reach || right_off > reach) {
            return refuse(checks::kGrooveWallHangs, detail::concat("walls meet their tops ", left_off, " and ",
                                                                   right_off, " mm from their ends"));
        }
    }
    const P2 far_left = project(left_top, pts()[c[tl]]);
    const P2 far_right = project(right_top, pts()[c[tr + 1]]);
    // A root gap: an empty stretch between the walls' lower ends. Then
    // the target is the middle between those ends, each half a point
    // spacing past the wall's last point; otherwise where the walls'
    // lines meet.
    bool gap = false;
    const size_t from = std::min(c[kl], c[kr]);
    const size_t to = std::max(c[kl], c[kr]);
    const size_t lo = from > 3 ? from - 3 : 0;
    const size_t hi = std::min(pts().size() - 1, to + 3);
    for (size_t i = lo; i < hi && steep_side == 0; ++i) {
        gap = gap || emptyGap(i, minGap(spacing), spacing);
    }
    // A restored wall that ends short of the other wall's lower end (the
    // deepest corner) ends above a root gap.
    const double steep_near = nearLine();
    gap = gap || (steep_side != 0 && offLine(steep, pts()[c[k]]) > steep_near);
    // A bead between the walls (toes with no empty stretch between
    // them): the next pass goes on its crown, whatever lies under it (the
    // walls' meeting, or a root gap whose ends the bead hides). The walls
    // meet below the bead, between its toes; where its crown does not
    // show, there is no target.
    if (kl != kr && !gap) {
        const P2& toe_l = pts()[c[kl]];
        const P2& toe_r = pts()[c[kr]];
        P2 crown{};
        if (!(root.s > toe_l.s && root.s < toe_r.s && root.h < std::min(toe_l.h, toe_r.h)) ||
            !beadCrown(left_wall, right_wall, toe_l, toe_r, crown, true)) {
            return refuse(checks::kGrooveCrown);
        }
        joint_root = root;
        return grooveOutline(
            checks::kGrooveAttributes,
            {left_edge, right_edge, far_left, far_right, project(left_wall, toe_l), project(right_wall, toe_r), root},
            crown, left_wall, right_wall, info);
    }
    P2 left_foot = root;
    P2 right_foot = root;
    if (gap) {
        const double near = nearEdge();
        double l_at = 0;
        double r_at = 0;
        if ((steep_side >= 0 && !lineEnd(left_wall, 1.0, c[kl - 1], hi, near, l_at)) ||
            (steep_side <= 0 && !lineEnd(right_wall, -1.0, lo, c[kr + 1], near, r_at))) {
            return refuse(checks::kGrooveWallEnds);
        }
        left_foot = steep_side < 0 ? steep_foot
                                   : rootFaceFoot(left_wall, 1.0, l_at, left_top, c[kl - 1], hi, near, spacing);
        right_foot = steep_side > 0 ? steep_foot
                                    : rootFaceFoot(right_wall, -1.0, r_at, right_top, lo, c[kr + 1], near, spacing);
        // The trace of a root face standing square on `top` below `foot`.
        auto faceBelow = [&](const Line& top, const P2& foot) {
            Line face;
            face.p = foot;
            face.d = squareTrace(top.d, toSensor(foot));
            face.ok = true;
            return face;
        };
        // A wall's lower end is where the columns past its last point show
        // the gap (no centre, the root face square below it, or the other
        // wall). A droplet bright in those columns takes the place of
        // whatever the stripe showed there, and the wall may run on under
        // it: its end, and the gap's middle, are not known.
        auto unsure = [&](const Line& wall, const Line& other, const Line& top, size_t last, double sign,
                          const P2& foot) {
            size_t run = 0;
            return edgeUnsure(wall, other, last, sign, faceBelow(top, foot), foot, run);
        };
        const double open = (steep_side < 0 ? 0 : unsure(left_wall, right_wall, left_top, c[kl], 1.0, left_foot)) +
                            (steep_side > 0 ? 0 : unsure(right_wall, left_wall, right_top, c[kr], -1.0, right_foot));
        if (!(open <= tol::kOpenBothEdgesMm)) {
            return refuse(checks::kGrooveWallEndUnsure, detail::concat(open, " mm open"));
        }
        // A wall turned steep to the camera ends where the column past its
        // last point shows the gap: no centre, the root face square below
        // its end, or the other wall. A droplet's centre there hides
        // whether the wall runs on down to meet the other wall, and the
        // groove could have no root gap at all.
        if (steep_side != 0 && dropletPastSteepEnd(steep, steep_side < 0 ? right_wall : left_wall, root,
                                                   steep_side < 0 ? left_edge : right_edge, steep_foot,
                                                   steep_side < 0 ? left_top : right_top)) {
            return refuse(checks::kGrooveRootHidden, "a droplet holds the column past the steep wall's end");
        }
        // Nor does a wall end where the profile before the rejection shows
        // it again further down, short of where the walls' lines meet: it
        // runs on under what droplets put in the columns between (a point
        // of theirs there may even lie on the root face's trace), and its
        // end, the gap's depth with it, is not known. Nor where that
        // profile shows it running on straight past its end, a column and
        // more, centres nearer its line than the root face's below the end
        // and off the other wall: the rejection took them for a second
        // stripe's in those columns (a mirrored one), which may hide the
        // wall's run further down too.
        P2 meet{};
        auto runsOn = [&](const Line& wall, const Line& other, const Line& top, const P2& foot) {
            const double len = dist(foot, meet);
            const Line face = faceBelow(top, foot);
            size_t on = 0;
            for (const P2& p : ev.unfiltered) {
                const double u = ((p.s - foot.s) * (meet.s - foot.s) + (p.h - foot.h) * (meet.h - foot.h)) / len;
                const bool own =
                    u > spacing && offLine(wall, p) < offLine(face, p) && offLine(other, p) > tol::kNoiseMm;
                on += offLine(wall, p) <= tol::kNoiseMm && (u > nearLine() || own) && u < len ? 1 : 0;
            }
            return on >= tol::kWallRunsOnPoints;
        };
        if (intersect(left_wall, right_wall, meet) && (runsOn(left_wall, right_wall, left_top, left_foot) ||
                                                       runsOn(right_wall, left_wall, right_top, right_foot))) {
            return refuse(checks::kGrooveWallRunsOn);
        }
        // The plates' edges are prepared alike: the walls end as deep
        // below their own top surfaces. A wall ending well above the other
        // is one whose lower end the sensor does not see, and the root
        // could lie anywhere down it. A steep wall's lower end, seen at a
        // grazing angle, is known less well: less is let pass there.
        const double level = steep_side != 0 ? tol::kSteepWallLevelMm : tol::kWallLevelMm;
        if (std::abs(sideOf(left_top, left_foot) - sideOf(right_top, right_foot)) > level) {
            return refuse(
                checks::kGrooveWallsLevel,
                detail::concat(std::abs(sideOf(left_top, left_foot) - sideOf(right_top, right_foot)), " mm apart"));
        }
        // Nothing of the work piece stands in a root gap: the profile
        // shows it empty, or the root faces below the walls' ends. Points
        // standing out above those ends, in the middle half between them,
        // are something else (a flat bead whose toes look like the walls'
        // ends, its cap's steep flanks lost), and its middle is no root.
        if (standsBetween(left_foot, right_foot)) {
            return refuse(checks::kGrooveGapEmpty);
        }
        root = {(left_foot.s + right_foot.s) / 2, (left_foot.h + right_foot.h) / 2};
    }
    P2 apex{};
    intersect(left_wall, right_wall, apex);
    // Where the walls meet, the profile shows them meeting: one of them
    // runs on down to there. A root gap leaves both ending short of it,
    // and droplets holding the columns between their ends, or blanking
    // them, hide whether the walls run on to meet or end at a gap.
    if (!gap) {
        const double left_short = shownReach(left_wall, root, left_edge);
        const double right_short = shownReach(right_wall, root, right_edge);
        if (std::min(left_short, right_short) > tol::kRootShownMm) {
            return refuse(checks::kGrooveRootHidden,
                          detail::concat("walls end ", left_short, " and ", right_short, " mm short of their meeting"));
        }
    }
    if (!gap && !explains(root, {&left_wall, &right_wall})) {
        return refuse(checks::kGrooveExplained);
    }
    joint_root = root;
    const Verdict v = grooveOutline(checks::kGrooveAttributes,
                                    {left_edge, right_edge, far_left, far_right, left_foot, right_foot, apex}, root,
                                    left_wall, right_wall, info);
    if (!v.ok()) {
        return v;
    }
    info.bottom_gap = dist(left_foot, right_foot);
    // The groove's cross-section: the trapezoid of its top and bottom.
    info.sectional_area = 0.5 * (info.width + info.bottom_gap) * info.deep;
    return v;
}

// A V-groove with a bead in it: the top surfaces either side, the walls
// running down from their edges (fitted on the profile before outlier
// rejection, which a short wall next to a curved cap does not survive),
// and the crown of the bead between the walls.
Verdict WeldDetector::Impl::vgrooveBead(WeldPointInfo& info) {
    Beside tops;
    if (!surfacesBeside(-1.0, tops)) {
        return refuse(checks::kGrooveBeadTops);
    }
    const Line& left_top = tops.left;
    const Line& right_top = tops.right;
    const P2& left_edge = tops.left_end;
    const P2& right_edge = tops.right_end;
    const size_t first = tops.first;
    const size_t last = tops.last;
    Line left_wall;
    Line right_wall;
    P2 toe_l{};
    P2 toe_r{};
    if (!grooveWall(left_top, right_top, left_edge, right_edge, left_wall, toe_l) ||
        !grooveWall(right_top, left_top, right_edge, left_edge, right_wall, toe_r)) {
        return refuse(checks::kGrooveBeadWalls);
    }
    P2 apex{};
    P2 crown{};
    if (!intersect(left_wall, right_wall, apex) || !(apex.s > toe_l.s && apex.s < toe_r.s) ||
        !(apex.h < std::min(toe_l.h, toe_r.h)) || !beadCrown(left_wall, right_wall, toe_l, toe_r, crown, true)) {
        return refuse(checks::kGrooveBeadCrown);
    }
    // The walls end at the bead's toes; deep is what is left to fill,
    // the crown below the top edges.
    const P2 far_left = project(left_top, pts()[first]);
    const P2 far_right = project(right_top, pts()[last]);
    joint_root = apex;
    return grooveOutline(checks::kGrooveBeadAttributes,
                         {left_edge, right_edge, far_left, far_right, toe_l, toe_r, apex}, crown, left_wall, right_wall,
                         info);
}

// A V-groove whose shiny wall mirrors the laser onto the other wall: the
// mirrored stripe meets the real one where the walls meet and outshines
// it on the lower part of the other wall, so the profile shows that wall
// only from its top edge down to where the mirrored stripe takes over,
// and something else (the mirrored stripe, seen in the wrong place)
// between there and the root. The root is where the walls' lines meet,
// taken only where one wall runs all the way down to it and the other
// shows enough of its length to carry its line there. A root gap, whose
// walls end apart, is not told this way: the lower end of the outshone
// wall does not show.
Verdict WeldDetector::Impl::vgrooveMirrored(WeldPointInfo& info) {
    Beside tops;
    Line left_wall;
    Line right_wall;
    P2 toe_l{};
    P2 toe_r{};
    P2 apex{};
    // How far short of where the walls' lines meet a wall's toe lies,
    // along the wall from its top edge.
    auto short_of = [&](const P2& edge, const P2& toe) {
        const double len = dist(edge, apex);
        return len - ((toe.s - edge.s) * (apex.s - edge.s) + (toe.h - edge.h) * (apex.h - edge.h)) / len;
    };
    bool left_whole = true;
    const Verdict v = firstRefusal({
        {checks::kMirroredTops, [&](std::string&) { return surfacesBeside(-1.0, tops); }},
        {checks::kMirroredWalls,
         [&](std::string&) {
             return grooveWall(tops.left, tops.right, tops.left_end, tops.right_end, left_wall, toe_l) &&
                    grooveWall(tops.right, tops.left, tops.right_end, tops.left_end, right_wall, toe_r);
         }},
        // The walls open from their meeting towards the top edges, as a
        // groove's do.
        {checks::kMirroredOpening,
         [&](std::string& why) {
             if (!intersect(left_wall, right_wall, apex) || !(apex.s > tops.left_end.s && apex.s < tops.right_end.s) ||
                 !(apex.h < std::min(tops.left_end.h, tops.right_end.h))) {
                 why = "the walls meet outside the groove";
                 return false;
             }
             const double opening = openingAngle(apex, tops.left_end, tops.right_end);
             why = detail::concat(opening, " degrees");
             return opening >= tol::kMinOpeningDeg && opening <= tol::kMaxOpeningDeg;
         }},
        // One wall runs down to where the lines meet (no root gap there),
        // its last point at that meeting: two things seen apart agree on
        // the root. (Where the mirrored stripe, seen in the wrong place,
        // runs on along that wall past the root, the wall's end does not
        // show, and the frame is refused.)
        {checks::kMirroredWholeWall,
         [&](std::string&) {
             left_whole = short_of(tops.left_end, toe_l) <= short_of(tops.right_end, toe_r);
             return std::abs(left_whole ? short_of(tops.left_end, toe_l) : short_of(tops.right_end, toe_r)) <=
                    tol::kCoreMm;
         }},
        // The other wall ends clearly short of it: outshone there.
        {checks::kMirroredOutshone,
         [&](std::string&) {
             return left_whole ? short_of(tops.right_end, toe_r) > nearLine()
                               : short_of(tops.left_end, toe_l) > nearLine();
         }},
        // Enough of the outshone wall's length, from its top edge, shows to
        // carry its line to the root.
        {checks::kMirroredShown,
         [&](std::string& why) {
             const P2& edge = left_whole ? tops.right_end : tops.left_end;
             const double shown = dist(edge, left_whole ? toe_r : toe_l);
             why = detail::concat(shown, " mm of ", dist(edge, apex), " mm");
             return shown >= tol::kMinShownMm && shown >= tol::kMinShownShare * dist(edge, apex);
         }},
        // The mirrored stripe meets the whole wall at the root and holds
        // the columns beside it there. Where they show no centre, droplets
        // blanked them: nothing shows the walls meeting, and the outshone
        // wall's line, carried down across them, may meet the whole wall
        // anywhere along it.
        {checks::kMirroredStripeShown,
         [&](std::string& why) {
             const size_t blank = left_whole
                                      ? blankNextToRoot(tops.right_end, toe_r, left_wall, apex, tops.left_end)
                                      : blankNextToRoot(tops.left_end, toe_l, right_wall, apex, tops.right_end);
             why = detail::concat(blank, " columns without a centre next to the root");
             return blank < tol::kRootBlankColumns;
         }},
    });
    if (!v.ok()) {
        return v;
    }
    const P2 far_left = project(tops.left, pts()[tops.first]);
    const P2 far_right = project(tops.right, pts()[tops.last]);
    joint_root = apex;
    const Verdict outline = grooveOutline(checks::kMirroredAttributes,
                                          {tops.left_end, tops.right_end, far_left, far_right, apex, apex, apex}, apex,
                                          left_wall, right_wall, info);
    if (outline.ok()) {
        info.bottom_gap = 0;
        info.sectional_area = 0.5 * info.width * info.deep;
    }
    return outline;
}

// The wall of a groove running down from the edge of surface `top`
// towards the other edge: the straight line by the edge along the
// longest run of points of the profile (before outlier rejection) below
// both surfaces, refitted on them; its toe is its point furthest from
// the edge.
bool WeldDetector::Impl::grooveWall(const Line& top, const Line& other, const P2& edge, const P2& other_edge,
                                    Line& wall, P2& toe) {
    const double hole = holeWidth();
    const double off = 2 * nearLine();
    const double lo = std::min(edge.s, other_edge.s);
    const double hi = std::max(edge.s, other_edge.s);
    std::vector<P2>& pts = scratch.inliers;
    pts.clear();
    for (const P2& p : ev.unfiltered) {
        if (p.s > lo && p.s < hi && sideOf(top, p) > off && sideOf(other, p) > off) {
            pts.push_back(p);
        }
    }
    // Only the run of points on the line leaving the edge, without a
    // hole, counts: a line that merely grazes the bead's cap further
    // down is no wall.
    auto run = [&](const Line& l) -> size_t {
        if (offLine(l, edge) > tol::kWallByEdgeMm) {
            return 0;
        }
        std::vector<double>& from_edge = scratch.spacing;
        from_edge.clear();
        for (const P2& p : pts) {
            if (offLine(l, p) <= tol::kCoreMm) {
                from_edge.push_back(dist(p, edge));
            }
        }
        std::sort(from_edge.begin(), from_edge.end());
        size_t count = 0;
        double reached = 0;
        for (const double d : from_edge) {
            if (d - reached > hole) {
                break;
            }
            reached = d;
            ++count;
        }
        return count;
    };
    size_t best = 0;
    wall = bestPairLine(pts, 0.3, run, best);
    if (best < tol::kMinFacePoints) {
        return false;
    }
    std::vector<P2>& on = scratch.wall;
    on.clear();
    for (const P2& p : pts) {
        if (offLine(wall, p) <= tol::kCoreMm) {
            on.push_back(p);
        }
    }
    // The run from the edge only, as counted above.
    std::sort(on.begin(), on.end(), [&](const P2& a, const P2& b) { return dist(a, edge) < dist(b, edge); });
    on.resize(best);
    wall = fitLine(on, 0, on.size() - 1, scratch);
    if (!wall.ok) {
        return false;
    }
    double reach = -1;
    for (const P2& p : on) {
        if (dist(p, edge) > reach) {
            reach = dist(p, edge);
            toe = project(wall, p);
        }
    }
    return true;
}

}  // namespace tamo_vision
