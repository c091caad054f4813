// Beads over the joint and the surfaces on either side of them.

#include <algorithm>
#include <array>
#include <cmath>

#include "weld_detector_impl.h"

namespace tamo_vision {

using namespace weld;

// How far the points along a surface's first millimetre and a half from
// point `from` on (going `step`), a bead's narrowest, stand out of the
// work piece above its line, at the median: a bead's cap beside a hole
// where a dim stripe left its other flank dark bows out of the surface
// there; a surface's own points lie on its line, and droplets' few do
// not move the median.
double WeldDetector::Impl::capBeside(const Line& surface, size_t from, long step) {
    std::vector<double>& above = scratch.residual;
    above.clear();
    for (long i = static_cast<long>(from); i >= 0 && i < static_cast<long>(pts().size()); i += step) {
        const P2& p = pts()[static_cast<size_t>(i)];
        if (std::abs(p.s - pts()[from].s) > tol::kBeadNarrowestMm) {
            break;
        }
        above.push_back(heightAbove(surface, p));
    }
    if (above.size() < tol::kMinFacePoints) {
        return 0.0;
    }
    const auto mid = above.begin() + static_cast<std::ptrdiff_t>(above.size() / 2);
    std::nth_element(above.begin(), mid, above.end());
    return *mid;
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
        return intersect(through(a - 1, a), through(b, b + 1), x) && x.s > pts()[c[a]].s && x.s < pts()[c[b]].s &&
               x.h < std::min(pts()[c[a]].h, pts()[c[b]].h);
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
bool WeldDetector::Impl::beadCrown(const Line& left, const Line& right, const P2& a, const P2& b, P2& crown,
                                   bool toes_drawn) {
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
    // what the rejection is wary of; the fit below drops stray ones. A
    // cap bulges out of its toes' chord by less than half the chord.
    // Droplets' centres lie along the camera's lines of sight, often far
    // off it, and a few of them far out bend the first fit so much that
    // the refits on the points near that fit keep the bend.
    for (const P2& p : ev.unfiltered) {
        const P2 l = local(p);
        if (p.s > a.s && p.s < b.s && l.h > -nearLine() && l.h < 0.5 * chord) {
            cap.push_back(l);
        }
    }
    // Least squares y = k0 + k1 x + k2 x^2 + k3 x^3 over the points
    // between lo and hi (at least `need` of them), refitted without the
    // points far off the fit before; `use` marks the points the last fit
    // kept.
    auto cubic = [](const cv::Vec4d& c, double x) { return c[0] + x * (c[1] + x * (c[2] + x * c[3])); };
    auto fitCap = [&](double lo, double hi, cv::Vec4d& k, std::vector<char>& use, double& rms, size_t need) {
        use.assign(cap.size(), 0);
        for (size_t i = 0; i < cap.size(); ++i) {
            use[i] = cap[i].s > lo && cap[i].s < hi ? 1 : 0;
        }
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
            if (n < need || !cv::solve(m, r, k, cv::DECOMP_CHOLESKY)) {
                return false;
            }
            std::vector<double>& res = scratch.residual;
            std::vector<double>& ranked = scratch.spacing_sorted;
            res.clear();
            ranked.clear();
            double sum = 0;
            for (size_t i = 0; i < cap.size(); ++i) {
                const double e = std::abs(cap[i].h - cubic(k, cap[i].s));
                res.push_back(e);
                sum += use[i] != 0 ? e * e : 0.0;
                if (cap[i].s > lo && cap[i].s < hi) {
                    ranked.push_back(e);
                }
            }
            rms = std::sqrt(sum / static_cast<double>(n));
            const auto mid = ranked.begin() + static_cast<std::ptrdiff_t>(ranked.size() / 2);
            std::nth_element(ranked.begin(), mid, ranked.end());
            const double limit = std::max(tol::kCapResidualFloorMm, 3.0 * 1.4826 * *mid);
            for (size_t i = 0; i < cap.size(); ++i) {
                use[i] = cap[i].s > lo && cap[i].s < hi && res[i] <= limit ? 1 : 0;
            }
        }
        return true;
    };
    cv::Vec4d k;
    auto y = [&](double x) { return cubic(k, x); };
    auto slope = [&](double x) { return k[1] + x * (2 * k[2] + x * 3 * k[3]); };
    std::vector<char>& use = scratch.use;
    double rms = 0;
    if (!fitCap(-HUGE_VAL, HUGE_VAL, k, use, rms, min_points)) {
        return false;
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
    // The cap's points show it from toe to toe: across a hole (droplets
    // outshone the stripe there) the cubic runs on unheld, and the crown
    // and toes move with it. Nor does a fit hold the cap that leaves most
    // of the points next to a toe off it (droplets on the stripe there
    // drew it away from them).
    std::vector<double>& xs = scratch.spacing_sorted;
    xs.clear();
    std::array<size_t, 2> near_toe{};
    std::array<size_t, 2> near_toe_on{};
    for (size_t i = 0; i < cap.size(); ++i) {
        if (cap[i].s <= xa || cap[i].s >= xb) {
            continue;
        }
        const double from_middle = (cap[i].s - (xa + xb) / 2) / (xb - xa);
        if (std::abs(from_middle) > 0.25) {
            ++near_toe[from_middle > 0 ? 1 : 0];
            near_toe_on[from_middle > 0 ? 1 : 0] += use[i] != 0 ? 1 : 0;
        }
        if (use[i] != 0) {
            xs.push_back(cap[i].s);
        }
    }
    if (near_toe_on[0] * 2 < near_toe[0] || near_toe_on[1] * 2 < near_toe[1]) {
        return false;
    }
    xs.push_back(xa);
    xs.push_back(xb);
    std::sort(xs.begin(), xs.end());
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
        if (xs[i + 1] - xs[i] > holeWidth()) {
            return false;
        }
    }
    // The tangent along the chord: slope(x) = m, a quadratic in x; the
    // root between the toes nearest their middle.
    const double m = (y(xb) - y(xa)) / (xb - xa);
    auto tangentAt = [&](const cv::Vec4d& c, double& x) {
        const double qa = 3 * c[3];
        const double qb = 2 * c[2];
        const double qc = c[1] - m;
        if (std::abs(qa) < 1e-12) {
            x = -qc / qb;
            return std::abs(qb) >= 1e-12;
        }
        const double disc = qb * qb - 4 * qa * qc;
        const double x1 = (-qb + std::sqrt(std::max(0.0, disc))) / (2 * qa);
        const double x2 = (-qb - std::sqrt(std::max(0.0, disc))) / (2 * qa);
        const double half = (xa + xb) / 2;
        x = std::abs(x1 - half) < std::abs(x2 - half) ? x1 : x2;
        return disc >= 0;
    };
    double xm = 0;
    if (!tangentAt(k, xm)) {
        return false;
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
    // Droplets on the stripe next to a toe draw the cap's points there
    // off its curve and pull the whole fit with them, by less than the
    // profile's noise on average, yet more than the floor a clean cap's
    // points keep to. Such a fit is the droplets' as much as the cap's:
    // fitted without the points nearest either toe, the cap must keep its
    // crown where the whole fit put it. The fillet's and V-groove's
    // readings ask for this; the butt's bead reading was not measured
    // with it.
    if (toes_drawn && rms > tol::kCapResidualFloorMm) {
        std::vector<char> kept;
        const double quarter = 0.25 * (xb - xa);
        for (const double cut : {-1.0, 1.0}) {
            cv::Vec4d part;
            double part_rms = 0;
            double xp = 0;
            if (!fitCap(cut < 0 ? xa + quarter : -HUGE_VAL, cut < 0 ? HUGE_VAL : xb - quarter, part, kept, part_rms,
                        min_points * 3 / 4) ||
                !tangentAt(part, xp) || std::hypot(xp - xm, cubic(part, xp) - ym) > tol::kNoiseMm) {
                return false;
            }
        }
    }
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
