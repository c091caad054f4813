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
    const Line left = segmentLine(sorted, c[kl - 1], c[kl], scratch);
    const Line right = segmentLine(sorted, c[kr], c[kr + 1], scratch);
    P2 root{};
    if (!straightFace(left, c[kl - 1], c[kl]) || !straightFace(right, c[kr], c[kr + 1]) ||
        !intersect(left, right, root)) {
        return lvNoneDetected;
    }
    // Under a bead the faces meet between its toes, below both.
    if (kl != kr && !(root.s > sorted[c[kl]].s && root.s < sorted[c[kr]].s &&
                      root.h < std::min(sorted[c[kl]].h, sorted[c[kr]].h))) {
        return lvNoneDetected;
    }
    const P2 a = project(left, sorted[c[kl - 1]]);
    const P2 b = project(right, sorted[c[kr + 1]]);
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
