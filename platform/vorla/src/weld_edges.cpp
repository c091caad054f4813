// Where a surface ends towards a gap: empty stretches of the profile, a
// side wall seen down into a gap, the image columns past a plate's last
// point and a reflection's second stripe there.

#include <algorithm>
#include <array>
#include <cmath>

#include "weld_detector_impl.h"

namespace tamo_vision {

using namespace weld;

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
    if (!line.ok || deepest > std::min(a.h, b.h) - tolerance() ||
        std::abs(line.d.h) < std::sin(tol::kSteepDeg * kPi / 180)) {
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
// it steps evenly across the columns (see reflectedRun). With
// `rounded_to`, smoothing rounded the plate's end off towards the other
// plate as far as that point's column: a centre between the plates up to
// it is the plate's.
double WeldDetector::Impl::edgeUnsure(const Line& plate, const Line& other, size_t last, double sign, const Line& wall,
                                      const P2& edge, size_t& run, bool between_plates, bool reflection_steps,
                                      const P2* rounded_to) {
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
    for (size_t k = back(last), looked = 0;
         count < tol::kStepPoints && k < pts().size() && looked < 3 * tol::kStepPoints; k = back(k), ++looked) {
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
    std::array<bool, tol::kMaxOpenColumns + 1> by_reflection{};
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
    const Copy copy = reflectedCopy(plate, other, last, sign, from, step);
    const std::array<char, tol::kMaxOpenColumns + 1> edge_copy = reflectedEdge(copy, plate, other, wall, edge);
    const long rounded = rounded_to != nullptr ? std::lround((across(*rounded_to) - from) / step) : 0;
    // The lens bends the image of a centre far from the stripe's row (a
    // droplet's) by up to about half a column on its way to the laser
    // plane, so such a centre may fall nearer the next column than its
    // own. Past a lap's upper plate (with between_plates), where every
    // column up to the lower plate's shows the plate, the face or nothing
    // at all, a column such a centre lies that near that holds nothing
    // else holds the droplet, not the empty column that would bound the
    // plate. (A gap's empty columns beside a droplet are the gap's.)
    std::array<bool, tol::kMaxOpenColumns + 1> near_off{};
    for (const P2& p : ev.unfiltered) {
        const double column = (across(p) - from) / step;
        const long k = std::lround(column);
        if (k < 1 || k > static_cast<long>(tol::kMaxOpenColumns)) {
            continue;
        }
        const bool between = between_plates && sideOf(plate, p) * sideOf(plate, other.p) > 0 &&
                             sideOf(other, p) * sideOf(other, plate.p) > 0;
        // Between two plates the wall is the edge face joining them: a
        // centre on its line beyond them (a droplet's, along a line of
        // sight the face's trace nearly follows) is no part of it.
        const bool on_wall = wall.ok && !between_plates && offLine(wall, p) <= tol::kCoreMm;
        const bool ended = offLine(other, p) <= tol::kNoiseMm || on_wall || between ||
                           (mirrored.ok && offLine(mirrored, p) <= tol::kNoiseMm) || onCopy(copy, plate, p) ||
                           (edge_copy[static_cast<size_t>(k)] != 0 && offLine(plate, p) > tol::kReflectionAboveMm &&
                            offLine(other, p) > tol::kReflectionAboveMm);
        const Column c = offLine(plate, p) <= tol::kNoiseMm || (between && k <= rounded) ? kPlate
                         : ended                                                         ? kEnded
                                                                                         : kOff;
        for (const long n : {k - 1, k + 1}) {
            if (between_plates && c == kOff && n >= 1 && n <= static_cast<long>(tol::kMaxOpenColumns) &&
                std::abs(column - static_cast<double>(n)) < tol::kBentColumns) {
                near_off[static_cast<size_t>(n)] = true;
            }
        }
        char& at = seen[static_cast<size_t>(k)];
        at = std::max<char>(at, c);
        by_reflection[static_cast<size_t>(k)] = c == kEnded && !(offLine(other, p) <= tol::kNoiseMm) && mirrored.ok &&
                                                offLine(mirrored, p) <= tol::kNoiseMm;
    }
    for (size_t k = 1; k <= tol::kMaxOpenColumns; ++k) {
        if (seen[k] == kEmpty && near_off[k]) {
            seen[k] = kOff;
        }
    }
    // A reflection's stripe ends the plate only where the plate does not
    // show again past it before the gap (an empty column): droplet centres
    // lined up steeply above a plate the rejection cut short pass for one.
    size_t start = 0;
    for (size_t k = 1, reflected = 0; k <= tol::kMaxOpenColumns && seen[k] != kEmpty; ++k) {
        reflected = by_reflection[k] ? k : reflected;
        start = seen[k] == kPlate && reflected > 0 ? k : start;
    }
    size_t on_plate = start;
    for (run = start; run < tol::kMaxOpenColumns && seen[run + 1] >= kOff; ++run) {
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

// A reflection's copy of a plate (or wall) whose stripe steps across the
// image's rows: the sheet's light reflected a few millimetres along the
// seam draws the stripe again, moved by one offset in the image. Past the
// plate's last point (at `from`, columns `step` apart), where the stripe
// shows only the gap, the copy outshines it and its centres run on in line
// with the plate's image, moved by that offset: well off both plates, in
// three columns or more, within kCopyRows of one line parallel to the
// plate's image and at least kCopyOffsetRows from it. A droplet's centres
// lie at about one row, so a plate whose image runs nearly along a row
// (less than kCopyRowsPerColumn per column) shows no copy one could tell.
WeldDetector::Impl::Copy WeldDetector::Impl::reflectedCopy(const Line& plate, const Line& other, size_t last,
                                                           double sign, double from, double step) const {
    Copy copy;
    copy.from = from;
    copy.step = step;
    auto rowOf = [&](const P2& p) { return copyRow(copy, p); };
    auto columnOf = [&](const P2& p) { return (across(p) - from) / step; };
    auto inWindow = [&](const P2& p) {
        const long k = std::lround(columnOf(p));
        return k >= 1 && k <= static_cast<long>(tol::kMaxOpenColumns);
    };
    // The plate's rows per column over its last points.
    size_t k = last;
    for (size_t i = 0; i < tol::kStepPoints; ++i) {
        const size_t b = sign > 0 ? (k == 0 ? pts().size() : k - 1) : k + 1;
        if (b >= pts().size()) {
            break;
        }
        k = b;
    }
    const double dc = columnOf(pts()[last]) - columnOf(pts()[k]);
    if (!(std::abs(dc) > 1e-9)) {
        return copy;
    }
    copy.slope = (rowOf(pts()[last]) - rowOf(pts()[k])) / dc;
    auto offsetOf = [&](const P2& p) { return rowOf(p) - copy.slope * columnOf(p); };
    copy.plate_offset = offsetOf(pts()[last]);
    copy.measured = true;
    if (std::abs(copy.slope) < tol::kCopyRowsPerColumn) {
        return copy;
    }
    const double plate_offset = copy.plate_offset;
    std::vector<double> offsets;
    for (const P2& p : ev.unfiltered) {
        if (inWindow(p) && offLine(plate, p) > tol::kReflectionAboveMm && offLine(other, p) > tol::kReflectionAboveMm) {
            offsets.push_back(offsetOf(p));
        }
    }
    if (offsets.size() < tol::kCopyColumns) {
        return copy;
    }
    const auto mid = offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2);
    std::nth_element(offsets.begin(), mid, offsets.end());
    const double offset = *mid;
    std::array<char, tol::kMaxOpenColumns + 1> columns{};
    for (const P2& p : ev.unfiltered) {
        if (inWindow(p) && offLine(plate, p) > tol::kReflectionAboveMm &&
            std::abs(offsetOf(p) - offset) <= tol::kCopyRows) {
            columns[static_cast<size_t>(std::lround(columnOf(p)))] = 1;
        }
    }
    if (static_cast<size_t>(std::count(columns.begin(), columns.end(), 1)) >= tol::kCopyColumns &&
        std::abs(offset - plate_offset) >= tol::kCopyOffsetRows) {
        copy.ok = true;
        copy.offset = offset;
    }
    return copy;
}

// The columns past a plate's end that hold a reflection's copy of the
// edge: where the plate's image runs nearly along a row (a lap's upper
// plate), its copy alone would pass for a droplet's centres, but the
// copy goes on past the edge along the face. Past the end, the centres
// well off both plates take every column from the first or second on,
// six or more: first two or more parallel to the plate's image, some rows
// off it (the copy of the plate's end), then three or more on one
// straight line stepping across the rows as the face's own image does,
// within half to twice its step (the copy of the face). A droplet's
// centres lie at about one row and do not step so; a face whose image
// steps less than a row per column is not told from them.
std::array<char, tol::kMaxOpenColumns + 1> WeldDetector::Impl::reflectedEdge(const Copy& copy, const Line& plate,
                                                                             const Line& other, const Line& face,
                                                                             const P2& edge) const {
    std::array<char, tol::kMaxOpenColumns + 1> columns{};
    P2 foot{};
    if (!copy.measured || !face.ok || !intersect(face, other, foot)) {
        return columns;
    }
    auto columnOf = [&](const P2& p) { return (across(p) - copy.from) / copy.step; };
    auto rowOf = [&](const P2& p) { return copyRow(copy, p); };
    const double edge_column = columnOf(edge);
    const double foot_column = columnOf(foot);
    if (!(std::abs(foot_column - edge_column) > 2)) {
        return columns;
    }
    // The face's own image step, from its two ends (a straight line in
    // the profile is one in the image).
    const double face_step = (rowOf(foot) - rowOf(edge)) / (foot_column - edge_column);
    if (std::abs(face_step) < tol::kFaceRowsPerColumn) {
        return columns;
    }
    std::vector<P2> off;
    for (const P2& p : ev.unfiltered) {
        const long k = std::lround(columnOf(p));
        if (k >= 1 && k <= static_cast<long>(tol::kMaxOpenColumns) && offLine(plate, p) > tol::kReflectionAboveMm &&
            offLine(other, p) > tol::kReflectionAboveMm) {
            off.push_back(p);
        }
    }
    std::sort(off.begin(), off.end(), [&](const P2& a, const P2& b) { return columnOf(a) < columnOf(b); });
    bool ok = off.size() >= tol::kEdgeCopyColumns && std::lround(columnOf(off.front())) <= 2;
    for (size_t i = 1; ok && i < off.size(); ++i) {
        ok = std::lround(columnOf(off[i])) == std::lround(columnOf(off[i - 1])) + 1;
    }
    auto offsetOf = [&](const P2& p) { return rowOf(p) - copy.slope * columnOf(p); };
    for (size_t m = 2; ok && m + 3 <= off.size(); ++m) {
        // The copy of the plate's end: off[0..m).
        const double a0 = offsetOf(off[0]);
        bool plate_copy = std::abs(a0 - copy.plate_offset) >= tol::kCopyOffsetRows;
        for (size_t i = 0; plate_copy && i < m; ++i) {
            plate_copy = std::abs(offsetOf(off[i]) - a0) <= tol::kCopyRows;
        }
        if (!plate_copy) {
            continue;
        }
        // The copy of the face: off[m..), one straight line in the image.
        double n = 0;
        double mc = 0;
        double mr = 0;
        for (size_t i = m; i < off.size(); ++i) {
            n += 1;
            mc += columnOf(off[i]);
            mr += rowOf(off[i]);
        }
        mc /= n;
        mr /= n;
        double scc = 0;
        double scr = 0;
        for (size_t i = m; i < off.size(); ++i) {
            scc += (columnOf(off[i]) - mc) * (columnOf(off[i]) - mc);
            scr += (columnOf(off[i]) - mc) * (rowOf(off[i]) - mr);
        }
        const double face_copy_step = scc > 0 ? scr / scc : 0.0;
        const double share = face_copy_step / face_step;
        // One copy of one edge: the face's copy leaves the plate's copy
        // where that ends, within a column's step. A droplet's centres at
        // one row pass for the plate's copy, but lie anywhere else.
        const double junction = (columnOf(off[m - 1]) + columnOf(off[m])) / 2;
        const double joins = mr + face_copy_step * (junction - mc) - (a0 + copy.slope * junction);
        bool face_copy = share >= 0.5 && share <= 2.0 && std::abs(joins) <= std::abs(face_copy_step) + tol::kCopyRows;
        for (size_t i = m; face_copy && i < off.size(); ++i) {
            face_copy = std::abs(rowOf(off[i]) - mr - face_copy_step * (columnOf(off[i]) - mc)) <= tol::kCopyRows;
        }
        if (face_copy) {
            for (const P2& p : off) {
                columns[static_cast<size_t>(std::lround(columnOf(p)))] = 1;
            }
            return columns;
        }
    }
    return columns;
}

// A point's image row, in columns' units.
double WeldDetector::Impl::copyRow(const Copy& copy, const P2& p) const {
    const WeldSensorPoint w = toSensor(p);
    return w.y / w.z / std::abs(copy.step);
}

// Whether p, well off the plate, lies on the reflection's copy.
bool WeldDetector::Impl::onCopy(const Copy& copy, const Line& plate, const P2& p) const {
    const double column = (across(p) - copy.from) / copy.step;
    return copy.ok && offLine(plate, p) > tol::kReflectionAboveMm &&
           std::abs(copyRow(copy, p) - copy.slope * column - copy.offset) <= tol::kCopyRows;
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
            return static_cast<size_t>(
                std::count_if(pts.begin(), pts.end(), [&](const P2& p) { return onLine(l, p); }));
        },
        best);
    if (best < tol::kReflectionColumns ||
        std::abs(line.d.s * plate.d.h - line.d.h * plate.d.s) < std::sin(tol::kReflectionSteepDeg * kPi / 180)) {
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
        for (const P2& p : pts) {
            if (onLine(line, p)) {
                n += 1;
                mk += columnOf(p);
                mt += alongLine(line, p);
            }
        }
        mk /= n;
        mt /= n;
        double skk = 0;
        double skt = 0;
        for (const P2& p : pts) {
            if (onLine(line, p)) {
                skk += (columnOf(p) - mk) * (columnOf(p) - mk);
                skt += (columnOf(p) - mk) * (alongLine(line, p) - mt);
            }
        }
        const double per_column = skk > 0 ? skt / skk : 0.0;
        for (const P2& p : pts) {
            if (onLine(line, p) &&
                !(std::abs(alongLine(line, p) - mt - per_column * (columnOf(p) - mk)) <= 0.5 * std::abs(per_column))) {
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

}  // namespace tamo_vision
