// What the joint families read off the profile: its corners and faces.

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
            const double u = sign * alongLine(line, p);
            at = found ? std::max(at, u) : u;
            found = true;
        }
    }
    return found;
}

}  // namespace tamo_vision
