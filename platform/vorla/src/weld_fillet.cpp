#include <algorithm>
#include <cmath>

#include "internal.h"
#include "weld_detector_impl.h"

namespace tamo_vision {

using namespace weld;

// The fillet: the faces leave the deepest corner (or a bead's toes) on
// either side, and the target is where their lines meet.
Verdict WeldDetector::Impl::fillet(WeldPointInfo& info) {
    const std::vector<size_t>& c = pointCorners();
    size_t k = 0;
    if (!deepestCorner(c, k)) {
        return refuse(checks::kFilletCorner, "none deeper than the tolerance");
    }
    // Tilted far, the work piece's end comes into view past a face turned
    // steep to the camera: the stripe leaves the face's far end and
    // jumps, between two neighbouring points, to the end wall far behind
    // it, whose corner lies deeper than the root. Such a jump does not go
    // on along the profile beyond it, as one over points a face lost
    // does: a corner at either end of it is no root, and the root is the
    // deepest corner elsewhere.
    auto heading = [&](size_t a, size_t b) {
        return std::atan2(pts()[c[b]].h - pts()[c[a]].h, pts()[c[b]].s - pts()[c[a]].s);
    };
    auto occlusion = [&](size_t i) {
        // The jump from corner i to i + 1 against the stretch beyond its
        // higher end.
        if (i + 1 >= c.size() || c[i + 1] != c[i] + 1) {
            return false;
        }
        const double ds = pts()[c[i + 1]].s - pts()[c[i]].s;
        const double dh = pts()[c[i + 1]].h - pts()[c[i]].h;
        if (std::abs(dh) <= std::abs(ds)) {
            return false;
        }
        const bool up = dh > 0;
        const size_t far = up ? i + 2 : i - 1;
        if ((up && far >= c.size()) || (!up && i == 0)) {
            return true;
        }
        const double jump = up ? heading(i, i + 1) : heading(i + 1, i);
        const double beyond = up ? heading(i + 1, far) : heading(i, far);
        double turn = std::abs(jump - beyond);
        turn = std::min(turn, 2 * kPi - turn);
        return turn > tol::kOcclusionTurnDeg * kPi / 180;
    };
    auto atOcclusion = [&](size_t i) { return occlusion(i) || (i > 0 && occlusion(i - 1)); };
    if (atOcclusion(k)) {
        double best = tolerance();
        bool found = false;
        for (size_t i = 1; i + 1 < c.size(); ++i) {
            if (!atOcclusion(i) && concavity(c, i) > best) {
                best = concavity(c, i);
                k = i;
                found = true;
            }
        }
        if (!found) {
            return refuse(checks::kFilletCorner, "the deepest is where the profile jumps to an end wall");
        }
    }
    size_t kl = k;
    size_t kr = k;
    beadSpan(c, k, kl, kr);
    // A bead whose cap left no points (the filter removed its short
    // curved run, or it shone past the camera): the deepest corner is
    // one toe and the next point on the profile the other.
    if (kl == kr) {
        if (k + 2 < c.size() && c[k + 1] == c[k] + 1) {
            kr = k + 1;
        } else if (k >= 2 && c[k - 1] + 1 == c[k]) {
            kl = k - 1;
        }
    }
    if (kl < 1 || kr + 1 >= c.size()) {
        return refuse(checks::kFilletFacesInProfile);
    }
    // A droplet on the stripe near the root bumps a face out: a convex
    // corner between the root and the face's far end, all in line (the
    // face's far end on the line through the whole stretch). A line
    // through the short run next to the root leans with the droplet; the
    // face is the whole stretch, past the corner the bump's far side
    // leaves too.
    auto inLine = [&](size_t from, size_t beyond) {
        const size_t lo = std::min(c[from], c[beyond]);
        const size_t hi = std::max(c[from], c[beyond]);
        const Line whole = segmentLine(pts(), lo, hi, scratch);
        return straightFace(whole, lo, hi) && offLine(whole, pts()[c[beyond]]) <= nearLine();
    };
    size_t lf = kl - 1;
    for (bool past = false; lf >= 1 && (past || concavity(c, lf) < -tolerance()) && inLine(kl, lf - 1); past = true) {
        --lf;
    }
    size_t rf = kr + 1;
    for (bool past = false; rf + 1 < c.size() && (past || concavity(c, rf) < -tolerance()) && inLine(kr, rf + 1);
         past = true) {
        ++rf;
    }
    // Far out, the stripe may leave a face (at its end, or at the image's
    // edge) and come back bent: a face runs from its corner up to a hole in
    // it where nearly all of the stretch lies before the hole. What lies
    // past it does not bear on the root; a hole nearer the root leaves the
    // face as it is, for straightFace to judge.
    const double hole = holeWidth();
    auto faceEnd = [&](size_t corner, size_t far) {
        const bool up = far > corner;
        for (size_t i = corner; i != far; i = up ? i + 1 : i - 1) {
            const size_t j = up ? i + 1 : i - 1;
            if (dist(pts()[i], pts()[j]) > hole) {
                const double past = dist(pts()[i], pts()[far]);
                return dist(pts()[corner], pts()[i]) >= 3 * past ? i : far;
            }
        }
        return far;
    };
    const size_t left_far = faceEnd(c[kl], c[lf]);
    const size_t right_far = faceEnd(c[kr], c[rf]);
    const Line left = segmentLine(pts(), left_far, c[kl], scratch);
    const Line right = segmentLine(pts(), c[kr], right_far, scratch);
    // The face proper past a hole at the far end of the run taken for it
    // (`end`, `step` pointing away from the root): a straight stretch up to
    // the next corner, longer than the run, whose ends both miss the run's
    // line, and which meets the other face within the run's length of the
    // corner (an end wall seen past a steep face meets it far off).
    auto cutOff = [&](const Line& run, const Line& other, size_t corner, size_t end, int step) {
        const long beyond = static_cast<long>(end) + step;
        if (beyond < 0 || beyond >= static_cast<long>(pts().size()) || dist(pts()[end], pts()[beyond]) <= hole) {
            return false;
        }
        const size_t j = static_cast<size_t>(beyond);
        size_t far = step < 0 ? 0 : pts().size() - 1;
        // A corner in the hole's rim, a few points from it, does not end the face.
        const size_t rim = tol::kMinFacePoints;
        for (const size_t ci : c) {
            if ((step < 0 && ci + rim <= j) || (step > 0 && ci >= j + rim && far == pts().size() - 1)) {
                far = step < 0 ? ci : std::min(far, ci);
            }
        }
        const size_t lo = std::min(j, far);
        const size_t hi = std::max(j, far);
        // Straight, though droplets may have cut holes in it too.
        const Line proper = segmentLine(pts(), lo, hi, scratch);
        P2 meet{};
        size_t on = 0;
        for (size_t i = lo; i <= hi; ++i) {
            on += offLine(proper, pts()[i]) <= nearLine() ? 1 : 0;
        }
        return proper.ok && hi >= lo + tol::kMinFacePoints - 1 && on * 10 >= (hi - lo + 1) * 8 &&
               dist(pts()[lo], pts()[hi]) > dist(pts()[corner], pts()[end]) && offLine(run, pts()[lo]) > nearLine() &&
               offLine(run, pts()[hi]) > nearLine() && intersect(proper, other, meet) &&
               dist(meet, pts()[corner]) <= dist(pts()[corner], pts()[end]);
    };
    // The run taken for a face ends at `end`, and the profile on past it
    // (`step` away from the root) is longer than the run and mostly off
    // its line. A face runs on to the profile's end; a run that does not
    // is some short stretch by the corner: under a bead whose span the
    // corners missed (a mirror's copy of a face, or droplets, took the
    // columns by a toe), the toe is the deepest corner and half the cap
    // looks like a face.
    auto shortOfEnd = [&](const Line& run, size_t corner, size_t end, int step) {
        const size_t last = step < 0 ? 0 : pts().size() - 1;
        const size_t face = corner > end ? corner - end : end - corner;
        const size_t beyond = end > last ? end - last : last - end;
        if (beyond <= face) {
            return false;
        }
        size_t off = 0;
        for (size_t i = std::min(end, last); i <= std::max(end, last); ++i) {
            off += offLine(run, pts()[i]) > nearLine() ? 1 : 0;
        }
        return off * 2 > beyond;
    };
    // The profile ends past one convex corner, within a bead's width of
    // the corner taken for the root: under a dim stripe a bead's cap may
    // show only its near flank and crown, its far flank and the face
    // beyond dark. The corner is then the cap's toe, the run taken for a
    // face its flank.
    auto endsOnCap = [&](size_t bend, size_t corner, size_t end) {
        return kl == kr && concavity(c, bend) < -tolerance() && dist(pts()[corner], pts()[end]) <= tol::kBeadWidestMm;
    };
    FilletPoints f;
    P2& root = f.root;
    P2& a = f.a;
    P2& b = f.b;
    const Verdict v = firstRefusal({
        {checks::kFilletFaceCutOff,
         [&](std::string& why) {
             const bool l = cutOff(left, right, c[kl], left_far, -1);
             const bool r = cutOff(right, left, c[kr], right_far, 1);
             why = l ? "left" : "right";
             return !l && !r;
         }},
        {checks::kFilletFaceToEnd,
         [&](std::string& why) {
             const bool l = shortOfEnd(left, c[kl], left_far, -1);
             const bool r = shortOfEnd(right, c[kr], right_far, 1);
             why = l ? "left" : "right";
             return !l && !r;
         }},
        {checks::kFilletFacesStraight,
         [&](std::string&) {
             return straightFace(left, left_far, c[kl]) && straightFace(right, c[kr], right_far) &&
                    intersect(left, right, root);
         }},
        // Under a bead the faces meet between its toes, below both.
        {checks::kFilletRootUnderBead,
         [&](std::string&) {
             return kl == kr || (root.s > pts()[c[kl]].s && root.s < pts()[c[kr]].s &&
                                 root.h < std::min(pts()[c[kl]].h, pts()[c[kr]].h));
         }},
        // The faces leave the root on either side of it, upwards.
        {checks::kFilletLegsUpward,
         [&](std::string&) {
             a = project(left, pts()[left_far]);
             b = project(right, pts()[right_far]);
             return a.s < root.s && b.s > root.s && depthBelow(a, b, root) >= tolerance();
         }},
        {checks::kFilletAttributes, [&](std::string& why) { return attributesHold(a, root, b, why); }},
        {checks::kFilletExplained,
         [&](std::string&) {
             return kl != kr || explains(root, {&left, &right});
         }},
        {checks::kFilletSecondStripe,
         [&](std::string& why) { return neitherSide(&Impl::secondStripe, left, right, a, root, b, why); }},
        {checks::kFilletFaceLost,
         [&](std::string& why) { return neitherSide(&Impl::faceLost, left, right, a, root, b, why); }},
        {checks::kFilletEndsOnCap,
         [&](std::string& why) {
             const bool l = lf == 1 && c[lf] == left_far && endsOnCap(lf, c[kl], 0);
             const bool r = rf + 2 == c.size() && c[rf] == right_far && endsOnCap(rf, c[kr], pts().size() - 1);
             why = l ? "left" : "right";
             return !l && !r;
         }},
        // On a bead the next pass goes on its crown.
        {checks::kFilletCrown,
         [&](std::string&) {
             f.aim = root;
             return kl == kr || beadCrown(left, right, pts()[c[kl]], pts()[c[kr]], f.aim, true);
         }},
    });
    return filletAnswer(v, f, left, right, info);
}

// Whether a fillet's legs from a and b to the root are as long as the
// job asks and open at an angle it allows.
bool WeldDetector::Impl::attributesHold(const P2& a, const P2& root, const P2& b, std::string& why) const {
    const double angle = openingAngle(root, a, b);
    if (dist(a, root) < attr.l1 || dist(b, root) < attr.l2 || !angleAllowed(angle)) {
        why = detail::concat("legs ", dist(a, root), " and ", dist(b, root), " mm, opening ", angle, " degrees");
        return false;
    }
    return true;
}

// The straight run through the most points that the profile before the
// outlier rejection shows beside the face running from the root to `end`,
// out to the profile's end on that side: through points further off the
// face than a bead's cap stands, nearly along the face where `along`.
WeldDetector::Impl::OffFace WeldDetector::Impl::offFaceRun(const Line& face, const P2& root, const P2& end,
                                                            bool along) {
    const bool left = end.s < root.s;
    std::vector<P2>& off = scratch.wall;
    off.clear();
    OffFace run;
    for (const P2& p : ev.unfiltered) {
        if (left ? p.s < root.s : p.s > root.s) {
            ++run.beside;
            if (offLine(face, p) > tol::kSecondStripeApartMm) {
                off.push_back(p);
            }
        }
    }
    const double parallel = std::cos(tol::kSecondStripeDeg * kPi / 180);
    const double near = nearLine();
    auto on = [&](const Line& l) {
        size_t n = 0;
        for (const P2& p : off) {
            n += offLine(l, p) <= near ? 1 : 0;
        }
        return n;
    };
    const Line line = bestPairLine(off, tol::kSecondStripeShare * dist(root, end), [&](const Line& l) {
        return along && std::abs(l.d.s * face.d.s + l.d.h * face.d.h) < parallel ? size_t{0} : on(l);
    }, run.count);
    if (!line.ok) {
        run.count = 0;
        return run;
    }
    double first = HUGE_VAL;
    double last = -HUGE_VAL;
    for (const P2& p : off) {
        if (offLine(line, p) <= near) {
            const double t = alongLine(line, p);
            first = std::min(first, t);
            last = std::max(last, t);
        }
    }
    run.span = last - first;
    return run;
}

// Beside a face, a second stripe along it: a run nearly along the face,
// a good share of the points on that side, showing over much of the
// face's length. Droplets' centres line up by chance a few at a time; a
// mirrored stripe crosses the face.
bool WeldDetector::Impl::secondStripe(const Line& face, const P2& root, const P2& end) {
    const OffFace run = offFaceRun(face, root, end, true);
    return run.count >= 2 * tol::kMinFacePoints && run.count >= tol::kSecondStripePointShare * run.beside &&
           run.span >= tol::kSecondStripeShare * dist(root, end);
}

// Beside a face, a face the rejection lost: a straight run longer than
// the face, which keeps no more than a remnant of the run's points. A
// mirrored stripe beside a short face runs on further, but the face
// keeps its own points.
bool WeldDetector::Impl::faceLost(const Line& face, const P2& root, const P2& end) {
    const OffFace run = offFaceRun(face, root, end, false);
    if (run.count < 2 * tol::kMinFacePoints || run.span <= dist(root, end)) {
        return false;
    }
    size_t kept = 0;
    for (const P2& p : pts()) {
        kept += (end.s < root.s ? p.s < root.s : p.s > root.s) && offLine(face, p) <= nearLine() ? 1 : 0;
    }
    return run.count > tol::kFaceLostRemnant * kept;
}

// Whether `test` finds nothing beside either face; else `why` names the
// side it found something beside.
bool WeldDetector::Impl::neitherSide(bool (Impl::*test)(const Line&, const P2&, const P2&), const Line& left,
                                     const Line& right, const P2& a, const P2& root, const P2& b, std::string& why) {
    const bool l = (this->*test)(left, root, a);
    why = l ? "left" : "right";
    return !l && !(this->*test)(right, root, b);
}

// A fillet reading's answer where its checks gave v: its legs seen
// from a and b to the root (where the faces along `left` and `right`
// meet), the target at aim.
Verdict WeldDetector::Impl::filletAnswer(Verdict v, const FilletPoints& f, const Line& left, const Line& right,
                                         WeldPointInfo& info) {
    if (v.ok()) {
        info.feature_point = {toSensor(f.a), toSensor(f.root), toSensor(f.b)};
        info.target_point = {target(f.aim, left, right)};
        info.angle = openingAngle(f.root, f.a, f.b);
        info.left_line = dist(f.a, f.root);
        info.right_line = dist(f.b, f.root);
        info.width = dist(f.a, f.b);
        info.deep = depthBelow(f.a, f.b, f.root);
        joint_root = f.root;
    }
    return v;
}

// A fillet with a bead whose toes the corners did not show: the faces
// on either side of the profile's deepest part, meeting under the bead
// between their ends, and the bead's crown between those ends.
Verdict WeldDetector::Impl::filletBead(WeldPointInfo& info) {
    Beside faces;
    FilletPoints f;
    const Verdict v = firstRefusal({
        {checks::kFilletBeadFaces,
         [&](std::string&) {
             return surfacesBeside(-1.0, faces, false) && intersect(faces.left, faces.right, f.root) &&
                    f.root.s > faces.left_end.s && f.root.s < faces.right_end.s &&
                    f.root.h < std::min(faces.left_end.h, faces.right_end.h);
         }},
        {checks::kFilletBeadCrown,
         [&](std::string&) {
             return beadCrown(faces.left, faces.right, faces.left_end, faces.right_end, f.aim, true);
         }},
        {checks::kFilletBeadAttributes,
         [&](std::string& why) {
             f.a = project(faces.left, pts()[faces.first]);
             f.b = project(faces.right, pts()[faces.last]);
             return attributesHold(f.a, f.root, f.b, why);
         }},
        {checks::kFilletSecondStripe,
         [&](std::string& why) {
             return neitherSide(&Impl::secondStripe, faces.left, faces.right, f.a, f.root, f.b, why);
         }},
        {checks::kFilletFaceLost,
         [&](std::string& why) {
             return neitherSide(&Impl::faceLost, faces.left, faces.right, f.a, f.root, f.b, why);
         }},
    });
    return filletAnswer(v, f, faces.left, faces.right, info);
}

}  // namespace tamo_vision
