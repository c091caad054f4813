/*
 * Plane geometry for profile points (s across the seam, h towards the sensor): distances, robust
 * line fits, meetings and projections, signed offsets, opening angles, chord depths and
 * Douglas-Peucker corners. fitLine is the core; segmentLine trims a stretch's ends and calls it,
 * and its Lines feed intersect, project, sideOf and the offset helpers. fitLine and corners work
 * in the caller's Scratch buffers, so the vector corners returns is overwritten by the next call
 * on the same Scratch. A Line's ok flag marks a usable fit, and intersect refuses any line without
 * it.
 */
#include "weld_geometry.h"

#include <algorithm>
#include <cmath>

namespace tamo_vision {
namespace weld {

double dist(const P2& a, const P2& b) {
    return std::hypot(a.s - b.s, a.h - b.h);
}

Line fitLine(const std::vector<P2>& q, size_t first, size_t last, Scratch& scratch) {
    Line line;
    // Fewer than two points (or last before first) give a line with ok false.
    if (last < first + 1) {
        return line;
    }
    std::vector<char>& use = scratch.use;
    use.assign(last - first + 1, 1);
    for (int pass = 0; pass < 3; ++pass) {
        double n = 0;
        double ms = 0;
        double mh = 0;
        for (size_t i = first; i <= last; ++i) {
            if (use[i - first] != 0) {
                n += 1;
                ms += q[i].s;
                mh += q[i].h;
            }
        }
        if (n < 2) {
            return line;
        }
        ms /= n;
        mh /= n;
        double sss = 0;
        double shh = 0;
        double ssh = 0;
        for (size_t i = first; i <= last; ++i) {
            if (use[i - first] != 0) {
                const double a = q[i].s - ms;
                const double b = q[i].h - mh;
                sss += a * a;
                shh += b * b;
                ssh += a * b;
            }
        }
        // Half the angle of (2·ssh, sss−shh) is the covariance's major axis, the total least
        // squares direction: points along h = s give sss = shh and ssh > 0, so atan2 is π/2 and
        // the angle π/4.
        const double angle = 0.5 * std::atan2(2 * ssh, sss - shh);
        line.p = {ms, mh};
        line.d = {std::cos(angle), std::sin(angle)};
        // Flipping keeps d.s non-negative, the s-increasing direction that heightAbove and the
        // callers' slope formulas rely on.
        if (line.d.s < 0) {
            line.d = {-line.d.s, -line.d.h};
        }
        line.ok = true;
        std::vector<double>& r = scratch.residual;
        r.clear();
        for (size_t i = first; i <= last; ++i) {
            if (use[i - first] != 0) {
                r.push_back(std::abs((q[i].s - ms) * line.d.h - (q[i].h - mh) * line.d.s));
            }
        }
        const auto mid = r.begin() + static_cast<std::ptrdiff_t>(r.size() / 2);
        std::nth_element(r.begin(), mid, r.end());
        // 1.4826 times the median absolute residual estimates a normal standard deviation; a
        // median of 0.01 mm gives 0.074 mm. The 0.02 mm floor stops an almost exact fit from
        // rejecting nearly every point.
        const double limit = std::max(0.02, 5.0 * 1.4826 * *mid);
        for (size_t i = first; i <= last; ++i) {
            const double res = (q[i].s - ms) * line.d.h - (q[i].h - mh) * line.d.s;
            // The mask is rebuilt over every point, so a point rejected in one pass can come back
            // in the next.
            use[i - first] = std::abs(res) <= limit ? 1 : 0;
        }
    }
    return line;
}

bool intersect(const Line& a, const Line& b, P2& x) {
    // For unit directions det is minus the sine of the angle between them; under 1e-6 the lines
    // count as parallel and x is left unchanged.
    const double det = a.d.s * (-b.d.h) - a.d.h * (-b.d.s);
    if (!a.ok || !b.ok || std::abs(det) < 1e-6) {
        return false;
    }
    const double ds = b.p.s - a.p.s;
    const double dh = b.p.h - a.p.h;
    // Cramer's rule for a.p + t·a.d = b.p + u·b.d, solved for t only.
    const double t = (ds * (-b.d.h) - dh * (-b.d.s)) / det;
    x = {a.p.s + t * a.d.s, a.p.h + t * a.d.h};
    return true;
}

double alongLine(const Line& l, const P2& x) {
    return (x.s - l.p.s) * l.d.s + (x.h - l.p.h) * l.d.h;
}

P2 project(const Line& l, const P2& x) {
    const double t = alongLine(l, x);
    return {l.p.s + t * l.d.s, l.p.h + t * l.d.h};
}

double sideOf(const Line& l, const P2& x) {
    return (x.s - l.p.s) * l.d.h - (x.h - l.p.h) * l.d.s;
}

double heightAbove(const Line& l, const P2& x) {
    return l.d.s >= 0 ? -sideOf(l, x) : sideOf(l, x);
}

double offLine(const Line& l, const P2& x) {
    return std::abs(sideOf(l, x));
}

double openingAngle(const P2& corner, const P2& a, const P2& b) {
    const double a1 = std::atan2(a.h - corner.h, a.s - corner.s);
    const double a2 = std::atan2(b.h - corner.h, b.s - corner.s);
    // The difference is folded to 0..180: legs at 170° and −170° give 340, then 20.
    double d = std::abs(a1 - a2) * 180.0 / kPi;
    return d > 180.0 ? 360.0 - d : d;
}

double depthBelow(const P2& a, const P2& b, const P2& x) {
    const double chord = dist(a, b);
    // The cross product over the chord's length is the unsigned distance from the chord's line; a
    // zero-length chord gives 0.
    return chord > 0 ? std::abs((b.s - a.s) * (a.h - x.h) - (a.s - x.s) * (b.h - a.h)) / chord : 0.0;
}

const std::vector<size_t>& corners(const std::vector<P2>& q, size_t first, size_t last, double tol,
                                   Scratch& scratch) {
    std::vector<size_t>& keep = scratch.corners;
    // Both ends are always kept (first == last keeps that index twice); each span on the stack
    // splits at its farthest point while that lies more than tol off its chord.
    keep.assign({first, last});
    auto& todo = scratch.todo;
    todo.assign({{first, last}});
    while (!todo.empty()) {
        const auto [a, b] = todo.back();
        todo.pop_back();
        const double len = dist(q[a], q[b]);
        double worst = 0;
        size_t at = a;
        for (size_t i = a + 1; i < b; ++i) {
            double d = 0;
            // A span whose ends coincide measures each point's distance from that end instead.
            if (len < 1e-9) {
                d = dist(q[i], q[a]);
            } else {
                d = std::abs((q[b].s - q[a].s) * (q[a].h - q[i].h) - (q[a].s - q[i].s) * (q[b].h - q[a].h)) / len;
            }
            if (d > worst) {
                worst = d;
                at = i;
            }
        }
        if (worst > tol) {
            keep.push_back(at);
            todo.emplace_back(a, at);
            todo.emplace_back(at, b);
        }
    }
    // Splits arrive in stack order, so the indexes are sorted; a split point becomes a span end,
    // so none repeats.
    std::sort(keep.begin(), keep.end());
    return keep;
}

const std::vector<size_t>& corners(const std::vector<P2>& q, double tol, Scratch& scratch) {
    return corners(q, 0, q.size() - 1, tol, scratch);
}

Line segmentLine(const std::vector<P2>& q, size_t a, size_t b, Scratch& scratch) {
    const size_t n = b - a + 1;
    // n = 24 trims 3 from each end, fitting 18 points; n = 4 (under 2·1 + 3) is fitted whole, and
    // n = 5 trims to 3.
    const size_t trim = std::max<size_t>(1, n / 8);
    if (n < 2 * trim + 3) {
        return fitLine(q, a, b, scratch);
    }
    return fitLine(q, a + trim, b - trim, scratch);
}

P2 parallelDirection(const std::vector<P2>& q, const Line& a, size_t a_first, size_t a_last, const Line& b,
                     size_t b_first, size_t b_last, double near) {
    auto count = [&](const Line& l, size_t first, size_t last) {
        double n = 0;
        for (size_t i = first; i <= last; ++i) {
            n += offLine(l, q[i]) <= near ? 1 : 0;
        }
        return n;
    };
    const double na = count(a, a_first, a_last);
    const double nb = count(b, b_first, b_last);
    // Both directions point to growing s (as fitLine makes them), so summing weighted vectors
    // averages them; no point near either line falls back to a's direction.
    const P2 d{na * a.d.s + nb * b.d.s, na * a.d.h + nb * b.d.h};
    const double len = std::hypot(d.s, d.h);
    return len > 1e-9 ? P2{d.s / len, d.h / len} : a.d;
}

}  // namespace weld
}  // namespace tamo_vision
