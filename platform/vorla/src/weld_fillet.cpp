#include <algorithm>
#include <cmath>

#include "weld_detector_impl.h"

namespace tamo_vision {

using namespace weld;

// The fillet: the faces leave the deepest corner (or a bead's toes) on
// either side, and the target is where their lines meet.
int WeldDetector::Impl::fillet(WeldPointInfo& info) {
    const auto& c = corners(sorted, tolerance(), scratch);
    size_t k = 0;
    if (!deepestCorner(c, k)) {
        return lvNoneDetected;
    }
    // Tilted far, the work piece's end comes into view past a face turned
    // steep to the camera: the stripe leaves the face's far end and
    // jumps, between two neighbouring points, to the end wall far behind
    // it, whose corner lies deeper than the root. Such a jump does not go
    // on along the profile beyond it, as one over points a face lost
    // does: a corner at either end of it is no root, and the root is the
    // deepest corner elsewhere.
    auto heading = [&](size_t a, size_t b) {
        return std::atan2(sorted[c[b]].h - sorted[c[a]].h, sorted[c[b]].s - sorted[c[a]].s);
    };
    auto occlusion = [&](size_t i) {
        // The jump from corner i to i + 1 against the stretch beyond its
        // higher end.
        if (i + 1 >= c.size() || c[i + 1] != c[i] + 1) {
            return false;
        }
        const double ds = sorted[c[i + 1]].s - sorted[c[i]].s;
        const double dh = sorted[c[i + 1]].h - sorted[c[i]].h;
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
        return turn > 20 * kPi / 180;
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
            return lvNoneDetected;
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
        return lvNoneDetected;
    }
    // Far out, the stripe may leave a face (at its end, or at the image's
    // edge) and come back bent: a face runs from its corner up to a hole in
    // it where nearly all of the stretch lies before the hole. What lies
    // past it does not bear on the root; a hole nearer the root leaves the
    // face as it is, for straightFace to judge.
    const double hole = std::max(1.0, 6.0 * typicalSpacing());
    auto faceEnd = [&](size_t corner, size_t far) {
        const bool up = far > corner;
        for (size_t i = corner; i != far; i = up ? i + 1 : i - 1) {
            const size_t j = up ? i + 1 : i - 1;
            if (dist(sorted[i], sorted[j]) > hole) {
                const double past = dist(sorted[i], sorted[far]);
                return dist(sorted[corner], sorted[i]) >= 3 * past ? i : far;
            }
        }
        return far;
    };
    const size_t left_far = faceEnd(c[kl], c[kl - 1]);
    const size_t right_far = faceEnd(c[kr], c[kr + 1]);
    const Line left = segmentLine(sorted, left_far, c[kl], scratch);
    const Line right = segmentLine(sorted, c[kr], right_far, scratch);
    P2 root{};
    if (!straightFace(left, left_far, c[kl]) || !straightFace(right, c[kr], right_far) ||
        !intersect(left, right, root)) {
        return lvNoneDetected;
    }
    // Under a bead the faces meet between its toes, below both.
    if (kl != kr && !(root.s > sorted[c[kl]].s && root.s < sorted[c[kr]].s &&
                      root.h < std::min(sorted[c[kl]].h, sorted[c[kr]].h))) {
        return lvNoneDetected;
    }
    const P2 a = project(left, sorted[left_far]);
    const P2 b = project(right, sorted[right_far]);
    const double angle = openingAngle(root, a, b);
    // The faces leave the root on either side of it, upwards.
    if (!(a.s < root.s && b.s > root.s) || depthBelow(a, b, root) < tolerance()) {
        return lvNoneDetected;
    }
    if (dist(a, root) < attr.l1 || dist(b, root) < attr.l2 || !angleAllowed(angle)) {
        return lvNoneDetected;
    }
    if (kl == kr && !explains(root, {&left, &right})) {
        return lvNoneDetected;
    }
    // On a bead the next pass goes on its crown.
    P2 aim = root;
    if (kl != kr && !beadCrown(left, right, sorted[c[kl]], sorted[c[kr]], aim)) {
        return lvNoneDetected;
    }
    filletInfo(a, root, b, aim, left, right, info);
    return lvOk;
}

// A fillet's info: its legs seen from a and b to the root (where the
// faces along `left` and `right` meet), the target at `aim`.
void WeldDetector::Impl::filletInfo(const P2& a, const P2& root, const P2& b, const P2& aim, const Line& left,
                                    const Line& right, WeldPointInfo& info) const {
    info.feature_point = {toSensor(a), toSensor(root), toSensor(b)};
    info.target_point = {target(aim, left, right)};
    info.angle = openingAngle(root, a, b);
    info.left_line = dist(a, root);
    info.right_line = dist(b, root);
    info.width = dist(a, b);
    info.deep = depthBelow(a, b, root);
}

// A fillet with a bead whose toes the corners did not show: the faces
// on either side of the profile's deepest part, meeting under the bead
// between their ends, and the bead's crown between those ends.
int WeldDetector::Impl::filletBead(WeldPointInfo& info) {
    Beside faces;
    P2 root{};
    P2 crown{};
    if (!surfacesBeside(-1.0, faces, false) || !intersect(faces.left, faces.right, root) ||
        !(root.s > faces.left_end.s && root.s < faces.right_end.s &&
          root.h < std::min(faces.left_end.h, faces.right_end.h)) ||
        !beadCrown(faces.left, faces.right, faces.left_end, faces.right_end, crown)) {
        return lvNoneDetected;
    }
    const P2 a = project(faces.left, sorted[faces.first]);
    const P2 b = project(faces.right, sorted[faces.last]);
    const double angle = openingAngle(root, a, b);
    if (dist(a, root) < attr.l1 || dist(b, root) < attr.l2 || !angleAllowed(angle)) {
        return lvNoneDetected;
    }
    filletInfo(a, root, b, crown, faces.left, faces.right, info);
    return lvOk;
}

}  // namespace tamo_vision
