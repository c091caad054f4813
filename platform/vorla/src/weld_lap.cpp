#include <algorithm>
#include <cmath>

#include "internal.h"
#include "weld_detector_impl.h"

namespace tamo_vision {

using namespace weld;

// What the profile before outlier rejection shows past the upper
// plate's last point (at `edge_at` along it), up to `reach` past where
// the kept points show the lower plate (short of it where negative):
// nothing but a stray point, or two on the
// trace `hidden` that the face takes when hidden (seen edge on), the
// edge face (a short steep run the rejection took for an outlier; fitted
// into `face`), the plate's end rounded off by smoothing (`edge_at` then
// moves to its last point), or something else (a droplet on the edge,
// plate points the rejection took with it) that leaves the edge unknown.
template <typename Along>
WeldDetector::Impl::EdgeView WeldDetector::Impl::edgeView(const Line& upper, const Line& lower, const Along& along,
                                                          double& edge_at, double spacing, double near,
                                                          double reach, const Line& hidden, double towards_lower,
                                                          double lower_starts, Line& face) {
    double lower_from = HUGE_VAL;
    for (const P2& p : pts()) {
        if (offLine(lower, p) <= near && along(p) > edge_at) {
            lower_from = std::min(lower_from, along(p));
        }
    }
    std::vector<P2>& seen = scratch.wall;
    seen.clear();
    size_t plate_past_edge = 0;
    double plate_end = edge_at;
    for (const P2& p : ev.unfiltered) {
        const double a = along(p);
        if (a <= edge_at - spacing || a >= lower_from + reach || offLine(lower, p) <= near) {
            continue;
        }
        if (offLine(upper, p) <= near) {
            plate_past_edge += a > edge_at + spacing ? 1 : 0;
            plate_end = std::max(plate_end, a);
        } else {
            seen.push_back(p);
        }
    }
    // Smoothing rounds the plate's end off towards the lower plate: its
    // last points leave the plate, each further than the one before and
    // by less than half the step, in an unbroken run; but smoothing moves
    // points across the stripe, not along it, so the plate reaches as far
    // as they do.
    auto rounded = [&] {
        std::sort(seen.begin(), seen.end(), [&](const P2& a, const P2& b) { return along(a) < along(b); });
        auto towardLower = [&](const P2& p) {
            return sideOf(upper, p);
        };
        const double step = towardLower(lower.p);
        double at = plate_end;
        double off = 0;
        for (const P2& p : seen) {
            const double o = towardLower(p) / step;
            if (along(p) <= at || along(p) - at > 1.5 * spacing || o <= off || o > 0.5) {
                return false;
            }
            at = along(p);
            off = o;
        }
        edge_at = at;
        return true;
    };
    // Smoothing rounds a face but keeps its order: each column's point
    // lies deeper below the upper plate than the one before, within the
    // noise. Droplets' centres in the columns a hidden face leaves empty
    // can line up with a face a few degrees off square and still rise
    // from one column to the next.
    auto deepens = [&] {
        std::sort(seen.begin(), seen.end(),
                  [&](const P2& a, const P2& b) { return towards_lower * across(a) < towards_lower * across(b); });
        const double down = sideOf(upper, lower.p) > 0 ? 1.0 : -1.0;
        for (size_t i = 1; i < seen.size(); ++i) {
            if (down * (sideOf(upper, seen[i]) - sideOf(upper, seen[i - 1])) < -tol::kNoiseMm) {
                return false;
            }
        }
        return true;
    };
    // Points of the plate the rejection took from its edge (a smoothed
    // step leaves one or two there).
    if (plate_past_edge >= 3) {
        return EdgeView::Unknown;
    }
    if (seen.size() < 2) {
        return EdgeView::Hidden;  // one stray point decides nothing
    }
    if (seen.size() < 3) {
        for (const P2& p : seen) {
            const double off = std::min({offLine(hidden, p), offLine(upper, p), offLine(lower, p)});
            if (off > 2 * near) {
                return rounded() ? EdgeView::Rounded : EdgeView::Unknown;
            }
        }
        return EdgeView::Hidden;
    }
    // The face stands square on the plates: a seam turned as far as a
    // cell shows tilts its trace by a few degrees, a droplet's flank by
    // anything.
    face = fitLine(seen, 0, seen.size() - 1, scratch);
    bool square =
        face.ok && std::abs(face.d.s * hidden.d.h - face.d.h * hidden.d.s) <= std::sin(tol::kSquareDeg * kPi / 180);
    // It shows in the columns before the lower plate's (see lap), and
    // between the plates: a point in a column past one that showed the
    // lower plate, above the upper plate or below the lower one is a
    // droplet's (its centre drawn along the column's line of sight).
    for (const P2& p : seen) {
        square = square && offLine(face, p) <= 2 * near && towards_lower * across(p) <= lower_starts &&
                 heightAbove(upper, p) <= near && heightAbove(lower, p) >= -near;
    }
    // The face runs from one plate to the other: points further apart
    // along it than half as much again as the step are not all the face's
    // (a droplet far off lines up with a few of its points).
    if (square) {
        double from = HUGE_VAL;
        double to = -HUGE_VAL;
        for (const P2& p : seen) {
            const double t = p.s * face.d.s + p.h * face.d.h;
            from = std::min(from, t);
            to = std::max(to, t);
        }
        square = to - from <= tol::kFaceSpanShare * std::abs(sideOf(upper, lower.p));
    }
    // A few points along a short stretch far from the root leave the
    // face's lean, and with it the root, to their noise: the root's
    // standard error (the lean's, times the lever from the points' middle
    // to the lower plate) stays within a tenth of a millimetre.
    P2 root_all{};
    if (square && intersect(face, lower, root_all) && seen.size() > 2) {
        const double n = static_cast<double>(seen.size());
        auto alongFace = [&](const P2& p) { return p.s * face.d.s + p.h * face.d.h; };
        double mid = 0;
        for (const P2& p : seen) {
            mid += alongFace(p) / n;
        }
        double spread = 0;
        double residual = 0;
        for (const P2& p : seen) {
            spread += (alongFace(p) - mid) * (alongFace(p) - mid);
            residual += offLine(face, p) * offLine(face, p);
        }
        const double lever = std::abs(alongFace(root_all) - mid);
        square = spread > 0 && std::sqrt(residual / (n - 2) / spread) * lever <= tol::kRootSpreadMm;
    }
    // A droplet's few points beside the face tilt a least-squares fit
    // towards them and still lie near the tilted line, and a face a few
    // degrees off moves the root along the lower plate by a quarter
    // millimetre and more: refitted on the points that most closely share
    // one line, the face must still meet the lower plate where it did.
    if (square) {
        size_t shared = 0;
        const Line most = bestPairLine(
            seen, 4 * near,
            [&](const Line& l) {
                return static_cast<size_t>(std::count_if(seen.begin(), seen.end(),
                                                         [&](const P2& p) { return offLine(l, p) <= tol::kCoreMm; }));
            },
            shared);
        std::vector<P2>& kept = scratch.inliers;
        kept.clear();
        for (const P2& p : seen) {
            if (most.ok && offLine(most, p) <= tol::kCoreMm) {
                kept.push_back(p);
            }
        }
        const Line refit = kept.size() >= 2 ? fitLine(kept, 0, kept.size() - 1, scratch) : Line();
        P2 root_kept{};
        square = refit.ok && intersect(face, lower, root_all) && intersect(refit, lower, root_kept) &&
                 dist(root_all, root_kept) <= tol::kRootAgreeMm;
        // A straight face crosses each column of the image once, one even
        // step deeper below the upper plate from column to column (a
        // straight line in the image). A droplet pulls a few columns'
        // centres along their lines of sight, off that step (blended with
        // the stripe, towards one image row), where a face leaned to pass
        // near them in the profile still does: refitted on the points that
        // most share one step, the face must still meet the lower plate
        // where it did.
        if (square) {
            // Columns as millimetres across the seam at the face's depth.
            const double depth = toSensor(seen.front()).z;
            std::vector<P2>& steps = scratch.inliers;
            steps.clear();
            for (const P2& p : seen) {
                steps.push_back({across(p) * depth, sideOf(upper, p)});
            }
            auto offStep = [](const Line& l, const P2& q) {
                return std::abs(q.h - l.p.h - (q.s - l.p.s) * l.d.h / l.d.s);
            };
            size_t on_one_step = 0;
            const Line step_line = bestPairLine(
                steps, 1e-6,
                [&](const Line& l) {
                    return std::abs(l.d.s) < 1e-9
                               ? size_t{0}
                               : static_cast<size_t>(std::count_if(steps.begin(), steps.end(), [&](const P2& q) {
                                     return offStep(l, q) <= tol::kCoreMm;
                                 }));
                },
                on_one_step);
            // The points on that step, in place of their steps.
            size_t on_step = 0;
            for (size_t i = 0; i < seen.size(); ++i) {
                if (step_line.ok && offStep(step_line, steps[i]) <= tol::kCoreMm) {
                    steps[on_step++] = seen[i];
                }
            }
            steps.resize(on_step);
            // Fewer than three points on one step show a face that does not
            // run straight across the columns at all (smoothing rounds it),
            // not a droplet beside a straight one.
            if (on_step >= 3) {
                const Line stepped = fitLine(steps, 0, on_step - 1, scratch);
                P2 root_stepped{};
                square = stepped.ok && intersect(stepped, lower, root_stepped) &&
                         dist(root_all, root_stepped) <= tol::kRootAgreeMm;
            } else if (!deepens()) {
                return EdgeView::Uneven;
            }
        }
    }
    if (square) {
        return EdgeView::Face;
    }
    return rounded() ? EdgeView::Rounded : EdgeView::Unknown;
}

// The step of a lap joint: either a steep stretch of the profile (the
// plate's edge face, when the camera sees it) or a jump across a gap, and
// the surfaces next to it, each up to its next corner. False where the
// profile shows no step.
bool WeldDetector::Impl::lapStep(LapPlates& lp) {
    const double tol = tolerance();
    const std::vector<size_t>& c = pointCorners();
    // Candidate steps: corner pairs whose height changes by at least the
    // tolerance over a run steeper than 45 degrees, or across missing points.
    double best = 0;
    size_t at = 0;
    bool jump = false;  // the step lies between points at and at + 1
    for (size_t i = 0; i + 1 < c.size(); ++i) {
        const P2& a = pts()[c[i]];
        const P2& b = pts()[c[i + 1]];
        const double dh = std::abs(b.h - a.h);
        if (dh >= tol && dh > std::abs(b.s - a.s) && dh > best) {
            best = dh;
            at = i;
        }
    }
    for (size_t i = 0; i + 1 < pts().size(); ++i) {
        const double dh = std::abs(pts()[i + 1].h - pts()[i].h);
        if (dh >= tol && dh > std::abs(pts()[i + 1].s - pts()[i].s) && dh > best) {
            best = dh;
            at = i;
            jump = true;
        }
    }
    if (best <= 0) {
        return false;
    }
    lp.left_end = jump ? at : c[at];
    lp.right_begin = jump ? at + 1 : c[at + 1];
    const auto before = std::lower_bound(c.begin(), c.end(), lp.left_end);
    lp.left_begin = before == c.begin() ? 0 : *(before - 1);
    const auto after = std::upper_bound(c.begin(), c.end(), lp.right_begin);
    lp.right_end = after == c.end() ? pts().size() - 1 : *after;
    lp.left = segmentLine(pts(), lp.left_begin, lp.left_end, scratch);
    lp.right = segmentLine(pts(), lp.right_begin, lp.right_end, scratch);
    return true;
}

// The plates either side of the step, refitted over their whole visible
// stretches, and which is upper. False where the step and the plates'
// lines disagree on that.
bool WeldDetector::Impl::lapUpper(LapPlates& lp) {
    Line& left = lp.left;
    Line& right = lp.right;
    // Refit each plate over its whole visible stretch: a kink that the
    // noise put into the corners must not leave a plate's fit short.
    const double reach = nearLine();
    size_t& first = lp.first;
    size_t& last = lp.last;
    first = lp.left_begin;
    last = lp.right_end;
    {
        auto near_line = [&](const Line& l, size_t i) { return offLine(l, pts()[i]) <= reach; };
        for (size_t miss = 0; first > 0 && miss < tol::kFaceMissPoints; --first) {
            miss = near_line(left, first - 1) ? 0 : miss + 1;
        }
        for (size_t miss = 0; last + 1 < pts().size() && miss < tol::kFaceMissPoints; ++last) {
            miss = near_line(right, last + 1) ? 0 : miss + 1;
        }
        left = segmentLine(pts(), first, lp.left_end, scratch);
        right = segmentLine(pts(), lp.right_begin, last, scratch);
    }
    lp.left_upper = pts()[lp.left_end].h > pts()[lp.right_begin].h;
    // The plate the step comes down from stands above the other where the
    // step is. An edge face seen nearly square in the profile has its points
    // interleave along s, so the step's ends may come from either end of the
    // face: then the plates' own lines say which is upper, and where they
    // disagree with the step, which plate ends where is not known.
    const double tol = tolerance();
    const double at_s = (pts()[lp.left_end].s + pts()[lp.right_begin].s) / 2;
    auto heightAt = [&](const Line& l) { return l.p.h + (at_s - l.p.s) * l.d.h / l.d.s; };
    return std::abs(left.d.s) >= 0.5 && std::abs(right.d.s) >= 0.5 &&
           (heightAt(left) - heightAt(right) > tol) == lp.left_upper && std::abs(heightAt(left) - heightAt(right)) > tol;
}

// A lap: the upper plate's edge, its face (seen, hidden or rounded off),
// and the face's foot on the lower plate. The reading proposes each part
// of that in turn, and each check looks at what the proposal so far shows.
Verdict WeldDetector::Impl::lap(WeldPointInfo& info) {
    LapPlates lp;
    Line upper;
    Line lower;
    const double reach = nearLine();
    const double spacing = typicalSpacing();
    const double near = nearEdge();
    // Position along the upper plate, growing towards the step.
    double toward = 1.0;
    auto along = [&](const P2& p) { return toward * alongLine(upper, p); };
    auto pastPlate = [&](double plate_end) { return plate_end + 0.5 * spacing / std::max(0.2, std::abs(upper.d.s)); };
    auto onUpper = [&](double at) {
        return P2{upper.p.s + toward * upper.d.s * at, upper.p.h + toward * upper.d.h * at};
    };
    // The last point on the upper plate (`edge_at` along it), and the
    // points of the edge face: off both plates, between them.
    double edge_at = -HUGE_VAL;
    size_t upper_last = 0;
    std::vector<size_t>& face_points = scratch.split;
    // The upper plate lies over the lower one, so each column of the image
    // shows the upper plate up to the edge, the face where the sensor sees
    // it, and the lower plate after that.
    double towards_lower = 1.0;
    // One column's width, as the upper plate's last two points are apart.
    double column = 0;
    auto firstLower = [&](const std::vector<P2>& pts) {
        double first = HUGE_VAL;
        for (const P2& p : pts) {
            if (offLine(lower, p) <= near && offLine(upper, p) > near) {
                first = std::min(first, towards_lower * across(p));
            }
        }
        return first;
    };
    double lower_starts = 0;
    // The plates' direction, the edge face's trace through `edge` square on
    // them, and its foot `root` on the lower plate.
    P2 plates{};
    P2 edge{};
    Line face;
    P2 root{};
    auto faceAt = [&](double at) {
        edge = onUpper(at);
        face.p = edge;
        face.d = squareTrace(plates, toSensor(edge));
        face.ok = true;
        return intersect(face, lower, root);
    };
    size_t face_count = 0;
    Line seen_face;
    EdgeView view = EdgeView::Hidden;
    bool rounded = false;
    double edge_column = 0;
    // The columns well past the edge, before the lower plate's, where the
    // points before outlier rejection show what lies past the edge.
    auto pastEdge = [&](const P2& p) {
        const double c = towards_lower * across(p);
        return c > edge_column + tol::kRoundedColumns * column && c <= lower_starts && offLine(lower, p) > near;
    };
    double upper_len = 0;
    double lower_len = 0;
    const Verdict v = firstRefusal({
        {checks::kLapStep, [&](std::string&) { return lapStep(lp); }},
        {checks::kLapPlates, [&](std::string&) { return lp.left.ok && lp.right.ok; }},
        {checks::kLapUpper,
         [&](std::string& why) {
             why = "the step and the plates' lines disagree";
             return lapUpper(lp);
         }},
        // The plates lie one on the other: their surfaces run within a few
        // degrees. A bead's cap over the edge is no plate.
        {checks::kLapPlatesParallel,
         [&](std::string&) {
             upper = lp.left_upper ? lp.left : lp.right;
             lower = lp.left_upper ? lp.right : lp.left;
             toward = lp.left_upper ? 1.0 : -1.0;
             return std::abs(upper.d.s * lower.d.h - upper.d.h * lower.d.s) <= std::sin(tol::kLapPlatesDeg * kPi / 180);
         }},
        {checks::kLapUpperEdge,
         [&](std::string&) {
             face_points.clear();
             const size_t step_lo = std::min(lp.left_end, lp.right_begin);
             const size_t step_hi = std::max(lp.left_end, lp.right_begin);
             const size_t lo = step_lo > 3 ? step_lo - 3 : 0;
             const size_t hi = std::min(pts().size() - 1, step_hi + 3);
             for (size_t i = lp.left_begin; i <= lp.right_end; ++i) {
                 const P2& p = pts()[i];
                 const double du = offLine(upper, p);
                 const double dl = offLine(lower, p);
                 // Plates within a few degrees of each other cross some way
                 // off; a point on both lines there is no sign of the edge.
                 if (du <= near && dl > near) {
                     if (along(p) > edge_at) {
                         edge_at = along(p);
                         upper_last = i;
                     }
                 } else if (dl > near && i >= lo && i <= hi) {
                     face_points.push_back(i);
                 }
             }
             return edge_at != -HUGE_VAL;
         }},
        // A point in line with the upper plate past a column that showed
        // the lower plate is no part of it (a droplet there pulled a centre
        // into line with it): where the plate ends is not known.
        {checks::kLapColumnOrder,
         [&](std::string& why) {
             towards_lower = across(lower.p) > across(upper.p) ? 1.0 : -1.0;
             column = std::abs(across(onUpper(edge_at)) - across(onUpper(edge_at - spacing)));
             double last_upper = -HUGE_VAL;
             for (size_t i = lp.left_begin; i <= lp.right_end; ++i) {
                 const P2& p = pts()[i];
                 if (offLine(upper, p) <= near && offLine(lower, p) > near) {
                     last_upper = std::max(last_upper, towards_lower * across(p));
                 }
             }
             // Where the lower plate starts showing, one column on, also
             // among the points before outlier rejection: it may have taken
             // a short run of the lower plate's first points with a droplet
             // beside them.
             lower_starts = firstLower(ev.unfiltered) + column;
             why = "the upper plate seen past the lower plate's first column";
             return last_upper <= firstLower(pts()) + column;
         }},
        // The edge face stands square on the plates and runs along the
        // seam; its trace on the profile follows from that, whichever way
        // the profile cuts the joint. It passes through the face's own
        // points where the sensor sees them, else half a point spacing past
        // the upper plate's last point.
        {checks::kLapFace,
         [&](std::string&) {
             // Square on the plates: one lies on the other, so both lines
             // give their direction, and a short upper plate tilted by the
             // noise does not tilt the face with it.
             plates = parallelDirection(pts(), lp.left, lp.first, lp.left_end, lp.right, lp.right_begin, lp.last,
                                        reach);
             // Where the face's trace through each of its points meets the
             // upper plate: a point low on the face lies under the edge only
             // where the trace stands square to the plate, which a work piece
             // tilted about its seam turns away from.
             std::vector<double>& face_at_points = scratch.spacing;
             face_at_points.clear();
             Line through;
             through.d = squareTrace(plates, toSensor(onUpper(pastPlate(edge_at))));
             through.ok = true;
             for (const size_t i : face_points) {
                 through.p = pts()[i];
                 P2 x{};
                 if (intersect(through, upper, x)) {
                     face_at_points.push_back(along(x));
                 }
             }
             face_count = face_at_points.size();
             const auto face_mid = face_at_points.begin() + static_cast<std::ptrdiff_t>(face_count / 2);
             if (face_count >= 3) {
                 std::nth_element(face_at_points.begin(), face_mid, face_at_points.end());
             }
             return faceAt(face_count >= 3 ? *face_mid : pastPlate(edge_at));
         }},
        // The points between the plates are the edge face's: one straight
        // run on the trace the root is taken from. A bead over the edge runs
        // down to the lower plate on a slope, and where spatter blanks most
        // of it, the few slope points left and a droplet's beside the edge
        // are also points between the plates, on no one face square to
        // them: the edge could be at either, and the joint is a bead's,
        // whose crown a lap's reading does not find.
        {checks::kLapFaceStraight,
         [&](std::string& why) {
             why = "a point between the plates off the edge face";
             return face_count < 3 || std::none_of(face_points.begin(), face_points.end(), [&](size_t i) {
                        const P2& p = pts()[i];
                        return heightAbove(upper, p) < 0 && heightAbove(lower, p) > 0 && offLine(face, p) > 2 * near;
                    });
         }},
        // Where the edge face is hidden, where it meets the lower plate
        // depends on which way the seam runs, and one profile does not show
        // that: the face's trace above takes the seam square to the stripe,
        // the condition the sensor is mounted to. A seam turned in the image
        // moves the root along the lower plate by about 0.02 mm per degree
        // on a 3 mm plate; that is the price of the turn, not a reason to
        // withhold the root of a seam that runs square.
        // Where the kept points show no face, the face the rejection took
        // out is fitted on its own points, whichever way the seam runs; a
        // stretch that is neither the face nor empty leaves the edge unknown.
        // Smoothing rounds the plate's end off (see edgeView).
        {checks::kLapEdgeView,
         [&](std::string& why) {
             if (face_count >= 3) {
                 return true;
             }
             // A face that stands square in the profile has its points level
             // with the lower plate's first one, beyond the margin that keeps
             // stray points of the lower plate out: a clean face found there
             // is taken; anything else there is left to the narrower look.
             double wide_edge_at = edge_at;
             view = edgeView(upper, lower, along, wide_edge_at, spacing, near, spacing, face, towards_lower,
                             lower_starts, seen_face);
             if (view != EdgeView::Face && view != EdgeView::Uneven) {
                 view = edgeView(upper, lower, along, edge_at, spacing, near, -spacing, face, towards_lower,
                                 lower_starts, seen_face);
             }
             why = "neither the face, hidden, nor rounded";
             return view != EdgeView::Unknown;
         }},
        {checks::kLapFaceDeepens,
         [&](std::string& why) {
             why = "a point past the edge higher than one in a column before it";
             return view != EdgeView::Uneven;
         }},
        // The face the rejection took out, or the rounded end's, meets both
        // plates.
        {checks::kLapFace,
         [&](std::string&) {
             if (face_count >= 3 || view == EdgeView::Hidden) {
                 return true;
             }
             if (view == EdgeView::Rounded) {
                 rounded = true;
                 return faceAt(pastPlate(edge_at));
             }
             face = seen_face;
             return intersect(face, lower, root) && intersect(face, upper, edge);
         }},
        // Points of the upper plate well past the edge show the plate
        // running on past it (the rejection took them with a droplet's
        // centres beside them): where it ends is not known. Smoothing
        // leaves one or two.
        {checks::kLapPlatePastEdge,
         [&](std::string&) {
             edge_column = towards_lower * across(edge);
             return std::none_of(ev.unfiltered.begin(), ev.unfiltered.end(),
                                 [&](const P2& p) { return pastEdge(p) && offLine(upper, p) <= near; });
         }},
        // A point between the plates there, off the face taken, past
        // columns droplets' centres held (off the stripe, above the upper
        // plate or below the lower one), is the face's at another place,
        // the plate running on under the droplets, or a droplet's: the
        // edge could be at either.
        {checks::kLapFaceElsewhere,
         [&](std::string& why) {
             double first_off = HUGE_VAL;
             double first_between = HUGE_VAL;
             for (const P2& p : ev.unfiltered) {
                 const double c = towards_lower * across(p);
                 if (c <= edge_column || c > lower_starts || offLine(lower, p) <= near || offLine(upper, p) <= near) {
                     continue;
                 }
                 if (heightAbove(upper, p) > near || heightAbove(lower, p) < -near) {
                     first_off = std::min(first_off, c);
                 } else if (pastEdge(p) && heightAbove(lower, p) > 2 * near && offLine(upper, p) > 2 * near &&
                            offLine(face, p) > 2 * near) {
                     first_between = std::min(first_between, c);
                 }
             }
             why = "a point between the plates past droplets, off the face";
             return !(first_off < first_between && first_between < HUGE_VAL);
         }},
        // Points between the plates past the edge, off the face taken, on
        // one trace square to the plates (the rejection may have taken
        // them): standing down more of the face than the face taken does,
        // and half of it at least, they are the face at another place, not
        // droplets' centres, and the one taken may be a few droplets'.
        {checks::kLapSecondFace,
         [&](std::string& why) {
             const double thickness = std::abs(sideOf(upper, lower.p));
             auto between = [&](const P2& p) { return heightAbove(upper, p) < -near && heightAbove(lower, p) > near; };
             // How far down the face taken its points show.
             double top = HUGE_VAL;
             double bottom = -HUGE_VAL;
             std::vector<P2>& others = scratch.inliers;
             others.clear();
             for (const P2& p : ev.unfiltered) {
                 if (!between(p)) {
                     continue;
                 }
                 if (offLine(face, p) <= 2 * near) {
                     top = std::min(top, -heightAbove(upper, p));
                     bottom = std::max(bottom, -heightAbove(upper, p));
                 } else if (pastEdge(p)) {
                     others.push_back(p);
                 }
             }
             const double taken = bottom > top ? bottom - top : 0.0;
             Line trace;
             trace.d = squareTrace(plates, toSensor(edge));
             trace.ok = true;
             for (const P2& at : others) {
                 trace.p = at;
                 size_t on = 0;
                 double from = HUGE_VAL;
                 double to = -HUGE_VAL;
                 for (const P2& p : others) {
                     if (offLine(trace, p) <= 2 * near) {
                         ++on;
                         from = std::min(from, -heightAbove(upper, p));
                         to = std::max(to, -heightAbove(upper, p));
                     }
                 }
                 if (on >= tol::kMinFacePoints && to - from > taken && to - from >= 0.5 * thickness) {
                     why = detail::concat(on, " points down ", to - from, " mm of the face, the face taken ", taken, " mm");
                     return false;
                 }
             }
             return true;
         }},
        // Each plate's visible length: its points' reach from the edge and
        // from the root (a kink in the noise must not cut a plate short).
        {checks::kLapAttributes,
         [&](std::string& why) {
             for (const P2& p : pts()) {
                 if (offLine(upper, p) <= near) {
                     upper_len = std::max(upper_len, dist(p, edge));
                 } else if (offLine(lower, p) <= near && (p.s - root.s) * (lp.left_upper ? 1 : -1) > 0) {
                     lower_len = std::max(lower_len, dist(p, root));
                 }
             }
             why = "a plate shorter than the job asks";
             return (lp.left_upper ? upper_len : lower_len) >= attr.l1 && (lp.left_upper ? lower_len : upper_len) >= attr.l2;
         }},
        {checks::kLapExplained, [&](std::string&) { return explains(root, {&upper, &lower, &face}); }},
        // A droplet on the upper plate's end hides where it ends, and the
        // root moves with the edge; a rounded end reaches as far as its
        // rounded points, and a droplet past them hides it as well.
        {checks::kLapEdgeUnsure,
         [&](std::string&) {
             size_t run = 0;
             const P2 rounded_end = onUpper(edge_at);
             return edgeUnsure(upper, lower, upper_last, toward, face, edge, run, true, true,
                               rounded ? &rounded_end : nullptr) <= tol::kOpenOneEdgeMm;
         }},
    });
    if (!v.ok()) {
        return v;
    }
    info.feature_point = {toSensor(edge), toSensor(root)};
    WeldSensorPoint w = toSensor(root);
    orient(w, faceNormal(lower.d, cv::Vec3d(w.x, w.y, w.z)));
    info.target_point = {w};
    joint_root = root;
    info.deep = dist(edge, root);
    info.left_line = lp.left_upper ? upper_len : lower_len;
    info.right_line = lp.left_upper ? lower_len : upper_len;
    return pass();
}

}  // namespace tamo_vision
