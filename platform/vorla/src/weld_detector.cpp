#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numeric>

#include <opencv2/core.hpp>

#include "internal.h"
#include "pose_angles.h"
#include "profile_filter.h"
#include "vorla/algorithms.h"

namespace tamo_vision {

namespace {

const char* const kButt = "Butt";
const char* const kFillet = "Fillet";
const char* const kLap = "Lap";
const char* const kVGroove = "VGroove";

constexpr size_t kMinPoints = 10;
constexpr double kPi = 3.14159265358979323846;

using P2 = detail::ProfilePoint;  // s across the seam, h towards the sensor, mm

// A fitted line: a point on it and a unit direction (s increasing).
struct Line {
    P2 p{0, 0};
    P2 d{1, 0};
    bool ok = false;
};

// Buffers the detection reuses from frame to frame.
struct Scratch {
    std::vector<char> use;
    std::vector<size_t> corners;
    std::vector<std::pair<size_t, size_t>> todo;
    std::vector<P2> inliers;
    std::vector<P2> wall;
    std::vector<size_t> split;
    std::vector<double> spacing;
    std::vector<double> spacing_sorted;
    std::vector<double> residual;
};

double dist(const P2& a, const P2& b) {
    return std::hypot(a.s - b.s, a.h - b.h);
}

// Total least squares over q[first..last], refitted twice without the
// points further from the line than five robust standard deviations of the
// residuals (at least 0.02 mm), so a few stray points do not tilt it.
Line fitLine(const std::vector<P2>& q, size_t first, size_t last, Scratch& scratch) {
    Line line;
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
        const double angle = 0.5 * std::atan2(2 * ssh, sss - shh);
        line.p = {ms, mh};
        line.d = {std::cos(angle), std::sin(angle)};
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
        const double limit = std::max(0.02, 5.0 * 1.4826 * *mid);
        for (size_t i = first; i <= last; ++i) {
            const double res = (q[i].s - ms) * line.d.h - (q[i].h - mh) * line.d.s;
            use[i - first] = std::abs(res) <= limit ? 1 : 0;
        }
    }
    return line;
}

bool intersect(const Line& a, const Line& b, P2& x) {
    const double det = a.d.s * (-b.d.h) - a.d.h * (-b.d.s);
    if (!a.ok || !b.ok || std::abs(det) < 1e-6) {
        return false;
    }
    const double ds = b.p.s - a.p.s;
    const double dh = b.p.h - a.p.h;
    const double t = (ds * (-b.d.h) - dh * (-b.d.s)) / det;
    x = {a.p.s + t * a.d.s, a.p.h + t * a.d.h};
    return true;
}

P2 project(const Line& l, const P2& x) {
    const double t = (x.s - l.p.s) * l.d.s + (x.h - l.p.h) * l.d.h;
    return {l.p.s + t * l.d.s, l.p.h + t * l.d.h};
}

// Distance of x from the line.
double offLine(const Line& l, const P2& x) {
    return std::abs((x.s - l.p.s) * l.d.h - (x.h - l.p.h) * l.d.s);
}

// Among the lines through two of the points at least min_len apart, the one
// `score` (a count of points it explains, 0 to pass it over) rates highest:
// a stray point among a few would tilt a least-squares fit, not this. Of
// many points only some evenly spread ones are tried as the pair, so the
// cost stays bounded.
template <typename Score>
Line bestPairLine(const std::vector<P2>& pts, double min_len, Score score, size_t& best) {
    constexpr size_t kMaxSeeds = 64;
    const size_t step = (pts.size() + kMaxSeeds - 1) / kMaxSeeds;
    Line line;
    best = 0;
    for (size_t a = 0; a < pts.size(); a += step) {
        for (size_t b = a + step; b < pts.size(); b += step) {
            const double len = dist(pts[a], pts[b]);
            if (len < min_len) {
                continue;
            }
            Line l;
            l.p = pts[a];
            l.d = {(pts[b].s - pts[a].s) / len, (pts[b].h - pts[a].h) / len};
            l.ok = true;
            const size_t count = score(l);
            if (count > best) {
                best = count;
                line = l;
            }
        }
    }
    return line;
}

// Opening angle (degrees) between two legs leaving a corner towards a and b.
double openingAngle(const P2& corner, const P2& a, const P2& b) {
    const double a1 = std::atan2(a.h - corner.h, a.s - corner.s);
    const double a2 = std::atan2(b.h - corner.h, b.s - corner.s);
    double d = std::abs(a1 - a2) * 180.0 / kPi;
    return d > 180.0 ? 360.0 - d : d;
}

// Douglas-Peucker corners of the profile: indexes of the points where it
// leaves a straight line by more than tol.
const std::vector<size_t>& corners(const std::vector<P2>& q, size_t first, size_t last, double tol,
                                   Scratch& scratch) {
    std::vector<size_t>& keep = scratch.corners;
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
    std::sort(keep.begin(), keep.end());
    return keep;
}

const std::vector<size_t>& corners(const std::vector<P2>& q, double tol, Scratch& scratch) {
    return corners(q, 0, q.size() - 1, tol, scratch);
}

// Fits the line of the profile between two corners, leaving out a share of
// the points next to each corner, where the stripe bends round it.
Line segmentLine(const std::vector<P2>& q, size_t a, size_t b, Scratch& scratch) {
    const size_t n = b - a + 1;
    const size_t trim = std::max<size_t>(1, n / 8);
    if (n < 2 * trim + 3) {
        return fitLine(q, a, b, scratch);
    }
    return fitLine(q, a + trim, b - trim, scratch);
}


}  // namespace

struct WeldDetector::Impl {
    std::string method = kFillet;
    WeldDetectAttr attr;
    // Reused between frames.
    std::vector<P2> q;
    std::vector<size_t> order;
    std::vector<P2> sorted;
    // The profile before outlier rejection, sorted by s: a gap's side wall
    // seen through the gap interleaves with the plate beside it, which the
    // rejection cannot tell from droplets.
    std::vector<P2> unfiltered;
    Scratch scratch;
    detail::ProfileFilterScratch filter;
    cv::Vec3d mean;
    cv::Vec3d e1;
    cv::Vec3d e2;

    double tolerance() const { return std::max(0.05, attr.high * 0.1); }

    bool angleAllowed(double angle) const {
        return !(attr.angle_max > attr.angle_min) || (angle >= attr.angle_min && angle <= attr.angle_max);
    }

    // Lays the points into their own plane: s along the profile's main
    // direction (growing with the camera's x), h towards the camera.
    void toProfile(const std::vector<Point3_<double>>& pts) {
        const size_t n = pts.size();
        mean = cv::Vec3d(0, 0, 0);
        for (const auto& p : pts) {
            mean += cv::Vec3d(p.x, p.y, p.z);
        }
        mean *= 1.0 / static_cast<double>(n);
        cv::Matx33d cov = cv::Matx33d::zeros();
        for (const auto& p : pts) {
            const cv::Vec3d d(p.x - mean[0], p.y - mean[1], p.z - mean[2]);
            cov += d * d.t();
        }
        cv::Matx31d values;
        cv::Matx33d vectors;
        cv::eigen(cov, values, vectors);
        e1 = cv::Vec3d(vectors(0, 0), vectors(0, 1), vectors(0, 2));
        cv::Vec3d normal(vectors(2, 0), vectors(2, 1), vectors(2, 2));
        if (e1[0] < 0) {
            e1 = -e1;
        }
        e2 = normal.cross(e1);
        // h grows towards the sensor, so e2 (depth) points away from it.
        if (e2.dot(mean) < 0) {
            e2 = -e2;
        }
        q.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const cv::Vec3d d(pts[i].x - mean[0], pts[i].y - mean[1], pts[i].z - mean[2]);
            q[i] = {d.dot(e1), -d.dot(e2)};
        }
        order.resize(n);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return q[a].s < q[b].s; });
        sorted.resize(n);
        for (size_t i = 0; i < n; ++i) {
            sorted[i] = q[order[i]];
        }
        unfiltered = sorted;
        detail::rejectProfileOutliers(sorted, filter);
    }

    // A direction of the profile's plane in the sensor frame.
    cv::Vec3d direction(const P2& d) const { return e1 * d.s - e2 * d.h; }

    // The outward normal of a joint face whose trace on the profile runs
    // along `trace`. One profile cannot show which way the seam runs, so the
    // faces are taken to run along the sensor's y axis (the seam square to
    // the stripe in the image).
    cv::Vec3d faceNormal(const P2& trace, const cv::Vec3d& at, const cv::Vec3d& seam = cv::Vec3d(0, 1, 0)) const {
        cv::Vec3d n = direction(trace).cross(seam);
        const double len = cv::norm(n);
        if (len < 1e-9) {
            return -e2;
        }
        n *= 1.0 / len;
        // Faces the sensor sees face the sensor, at the origin.
        return n.dot(-at) < 0 ? -n : n;
    }

    // The trace on the profile of a face that stands square on the face
    // whose trace runs along `trace`, both running along the seam.
    P2 squareTrace(const P2& trace, const WeldSensorPoint& at, const cv::Vec3d& seam = cv::Vec3d(0, 1, 0)) const {
        const cv::Vec3d plate = faceNormal(trace, cv::Vec3d(at.x, at.y, at.z), seam);
        const cv::Vec3d wall_normal = seam.cross(plate);
        const cv::Vec3d sheet_normal = e1.cross(e2);
        const cv::Vec3d dir = wall_normal.cross(sheet_normal);
        P2 d{dir.dot(e1), -dir.dot(e2)};
        const double len = std::hypot(d.s, d.h);
        if (len < 1e-9) {
            return {-trace.h, trace.s};
        }
        d = {d.s / len, d.h / len};
        return d.s < 0 ? P2{-d.s, -d.h} : d;
    }

    // The joint's frame at `root` (see WeldDetector) from its outward
    // direction z, as rx, ry, rz in degrees with R = Rz * Ry * Rx.
    void orient(WeldSensorPoint& w, cv::Vec3d z) const {
        const cv::Vec3d seam(0, 1, 0);
        z -= seam * z.dot(seam);
        z *= 1.0 / std::max(1e-12, cv::norm(z));
        cv::Vec3d x = seam.cross(z);
        x *= 1.0 / std::max(1e-12, cv::norm(x));
        if (x[0] < 0) {
            x = -x;
        }
        const cv::Vec3d y = z.cross(x);
        const cv::Matx33d R(x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]);
        double angles[3];
        detail::anglesFromRotation(R, ZYX, angles);
        w.rx = angles[0];
        w.ry = angles[1];
        w.rz = angles[2];
    }

    // The target with the frame whose z bisects the outward normals of the
    // two faces whose traces run along `left` and `right`.
    WeldSensorPoint target(const P2& root, const Line& left, const Line& right) const {
        WeldSensorPoint w = toSensor(root);
        const cv::Vec3d at(w.x, w.y, w.z);
        orient(w, faceNormal(left.d, at) + faceNormal(right.d, at));
        return w;
    }

    WeldSensorPoint toSensor(const P2& x) const {
        const cv::Vec3d p = mean + e1 * x.s - e2 * x.h;
        WeldSensorPoint w;
        w.x = p[0];
        w.y = p[1];
        w.z = p[2];
        return w;
    }

    // How far x lies below the chord from a to b.
    static double depthBelow(const P2& a, const P2& b, const P2& x) {
        const double chord = dist(a, b);
        return chord > 0 ? std::abs((b.s - a.s) * (a.h - x.h) - (a.s - x.s) * (b.h - a.h)) / chord : 0.0;
    }

    // The most concave corner (deepest below the chord of its neighbours).
    bool deepestCorner(const std::vector<size_t>& c, size_t& k) const {
        double best = tolerance();
        bool found = false;
        for (size_t i = 1; i + 1 < c.size(); ++i) {
            const P2& a = sorted[c[i - 1]];
            const P2& v = sorted[c[i]];
            const P2& b = sorted[c[i + 1]];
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
    bool longestSegment(const std::vector<size_t>& c, size_t from, size_t to, size_t& at) const {
        double best = -1;
        for (size_t i = from; i < to && i + 1 < c.size(); ++i) {
            const double len = dist(sorted[c[i]], sorted[c[i + 1]]);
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
    bool explains(const P2& at, std::initializer_list<const Line*> lines) const {
        constexpr double kRadius = 2.5;  // mm
        const double near = std::max(0.1, tolerance() * 0.5);
        size_t total = 0;
        size_t explained = 0;
        for (const P2& p : sorted) {
            if (dist(p, at) > kRadius) {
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
    bool straightFace(const Line& l, size_t a, size_t b) {
        constexpr size_t kMinFacePoints = 6;
        if (!l.ok || b < a + kMinFacePoints - 1) {
            return false;
        }
        // Nor is a stretch with a hole in it, whether the hole was empty
        // or its points did not fit (a bead's cap the filter took out).
        const double hole = std::max(1.0, 6.0 * typicalSpacing());
        for (size_t i = a; i < b; ++i) {
            if (dist(sorted[i], sorted[i + 1]) > hole) {
                return false;
            }
        }
        const size_t trim = std::max<size_t>(1, (b - a + 1) / 8);
        const double near = std::max(0.1, tolerance() * 0.5);
        size_t total = 0;
        size_t on = 0;
        for (size_t i = a + trim; i + trim <= b; ++i) {
            ++total;
            const P2& p = sorted[i];
            on += std::abs((p.s - l.p.s) * l.d.h - (p.h - l.p.h) * l.d.s) <= near ? 1 : 0;
        }
        return total > 0 && on * 10 >= total * 8;
    }

    // How far corner i lies below the chord of its neighbouring corners
    // (negative: above it, a convex corner).
    double concavity(const std::vector<size_t>& c, size_t i) const {
        const P2& a = sorted[c[i - 1]];
        const P2& v = sorted[c[i]];
        const P2& b = sorted[c[i + 1]];
        if (b.s - a.s < 1e-9) {
            return 0.0;
        }
        return a.h + (b.h - a.h) * (v.s - a.s) / (b.s - a.s) - v.h;
    }

    // A bead (a previous pass or a tack) over the root shows as a bump
    // between two concave toes; k is one toe. kl and kr become the toes
    // (both k without a bead): the joint's faces leave them outwards.
    void beadSpan(const std::vector<size_t>& c, size_t k, size_t& kl, size_t& kr) const {
        constexpr double kWidest = 12.0;  // mm
        kl = k;
        kr = k;
        const double tol = tolerance();
        auto bump = [&](size_t a, size_t b) {
            // Every corner between the toes lies above their chord.
            if (dist(sorted[c[a]], sorted[c[b]]) > kWidest || b < a + 2) {
                return false;
            }
            if (a < 1 || b + 1 >= c.size()) {
                return false;
            }
            for (size_t i = a + 1; i < b; ++i) {
                if (depthBelow(sorted[c[a]], sorted[c[b]], sorted[c[i]]) < tol ||
                    sorted[c[i]].h < std::min(sorted[c[a]].h, sorted[c[b]].h)) {
                    return false;
                }
            }
            // The faces leaving the toes meet under the bump, between them.
            auto through = [&](size_t p, size_t q) {
                Line l;
                const double len = dist(sorted[c[p]], sorted[c[q]]);
                l.p = sorted[c[p]];
                l.d = {(sorted[c[q]].s - sorted[c[p]].s) / len, (sorted[c[q]].h - sorted[c[p]].h) / len};
                l.ok = len > 1e-9;
                return l;
            };
            P2 x{};
            return intersect(through(a - 1, a), through(b, b + 1), x) && x.s > sorted[c[a]].s &&
                   x.s < sorted[c[b]].s && x.h < std::min(sorted[c[a]].h, sorted[c[b]].h);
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
    bool beadCrown(const Line& left, const Line& right, const P2& a, const P2& b, P2& crown) {
        // A bead is some millimetres wide; a droplet on the stripe is not.
        constexpr double kNarrowest = 1.5;  // mm
        const double chord = dist(a, b);
        if (chord < kNarrowest || b.s <= a.s) {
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
        // what the rejection is wary of; the fit below drops stray ones.
        for (const P2& p : unfiltered) {
            if (p.s > a.s && p.s < b.s) {
                cap.push_back(local(p));
            }
        }
        // Least squares y = k0 + k1 x + k2 x^2 + k3 x^3, refitted without
        // the points far off the fit before.
        cv::Vec4d k;
        auto y = [&](double x) { return k[0] + x * (k[1] + x * (k[2] + x * k[3])); };
        auto slope = [&](double x) { return k[1] + x * (2 * k[2] + x * 3 * k[3]); };
        std::vector<char>& use = scratch.use;
        use.assign(cap.size(), 1);
        double rms = 0;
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
            if (n < min_points || !cv::solve(m, r, k, cv::DECOMP_CHOLESKY)) {
                return false;
            }
            std::vector<double>& res = scratch.residual;
            res.clear();
            double sum = 0;
            for (size_t i = 0; i < cap.size(); ++i) {
                const double e = std::abs(cap[i].h - y(cap[i].s));
                res.push_back(e);
                sum += use[i] != 0 ? e * e : 0.0;
            }
            rms = std::sqrt(sum / static_cast<double>(n));
            std::vector<double>& ranked = scratch.spacing_sorted;
            ranked.assign(res.begin(), res.end());
            const auto mid = ranked.begin() + static_cast<std::ptrdiff_t>(ranked.size() / 2);
            std::nth_element(ranked.begin(), mid, ranked.end());
            const double limit = std::max(0.03, 3.0 * 1.4826 * *mid);
            for (size_t i = 0; i < cap.size(); ++i) {
                use[i] = res[i] <= limit ? 1 : 0;
            }
        }
        if (rms > 0.05) {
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
        // The tangent along the chord: slope(x) = m, a quadratic in x; the
        // root between the toes nearest their middle.
        const double m = (y(xb) - y(xa)) / (xb - xa);
        const double qa = 3 * k[3];
        const double qb = 2 * k[2];
        const double qc = k[1] - m;
        double xm = 0;
        if (std::abs(qa) < 1e-12) {
            if (std::abs(qb) < 1e-12) {
                return false;
            }
            xm = -qc / qb;
        } else {
            const double disc = qb * qb - 4 * qa * qc;
            if (disc < 0) {
                return false;
            }
            const double x1 = (-qb + std::sqrt(disc)) / (2 * qa);
            const double x2 = (-qb - std::sqrt(disc)) / (2 * qa);
            const double half = (xa + xb) / 2;
            xm = std::abs(x1 - half) < std::abs(x2 - half) ? x1 : x2;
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
        crown = {o.s + ex.s * xm + ey.s * ym, o.h + ex.h * xm + ey.h * ym};
        return true;
    }

    // The fillet: the faces leave the deepest corner (or a bead's toes) on
    // either side, and the target is where their lines meet.
    int fillet(WeldPointInfo& info) {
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
    void filletInfo(const P2& a, const P2& root, const P2& b, const P2& aim, const Line& left, const Line& right,
                    WeldPointInfo& info) const {
        info.feature_point = {toSensor(a), toSensor(root), toSensor(b)};
        info.target_point = {target(aim, left, right)};
        info.angle = openingAngle(root, a, b);
        info.left_line = dist(a, root);
        info.right_line = dist(b, root);
        info.width = dist(a, b);
        info.deep = depthBelow(a, b, root);
    }

    // The last point along `line` (growing with `sign` times its direction)
    // among the points first..last lying within `near` of it.
    bool lineEnd(const Line& line, double sign, size_t first, size_t last, double near, double& at) const {
        bool found = false;
        for (size_t i = first; i <= last; ++i) {
            const P2& p = sorted[i];
            if (std::abs((p.s - line.p.s) * line.d.h - (p.h - line.p.h) * line.d.s) <= near) {
                const double u = sign * ((p.s - line.p.s) * line.d.s + (p.h - line.p.h) * line.d.h);
                at = found ? std::max(at, u) : u;
                found = true;
            }
        }
        return found;
    }

    // Whether the stretch from point i to point i + 1 is a gap in the work
    // piece: wider than min_width even without the room of the points the
    // profile filter removed there (those were on the stripe, not in a gap).
    bool emptyGap(size_t i, double min_width, double spacing) const {
        return sorted[i + 1].s - sorted[i].s - sorted[i + 1].dropped * spacing >= min_width;
    }

    // The typical spacing of neighbouring points along s.
    double typicalSpacing() {
        std::vector<double>& sp = scratch.spacing_sorted;
        sp.clear();
        for (size_t i = 1; i < sorted.size(); ++i) {
            sp.push_back(sorted[i].s - sorted[i - 1].s);
        }
        const auto mid = sp.begin() + static_cast<std::ptrdiff_t>(sp.size() / 2);
        std::nth_element(sp.begin(), mid, sp.end());
        return *mid;
    }

    // What a V-groove shows: its top edges, the far ends of its top
    // surfaces, the walls' lower ends and the walls' meeting point.
    struct GrooveOutline {
        P2 left_edge;
        P2 right_edge;
        P2 far_left;
        P2 far_right;
        P2 left_foot;
        P2 right_foot;
        P2 apex;
    };

    // Holds the outline to the attributes (lengths seen, opening angle)
    // and fills the target at `aim` and the outline's part of info.
    bool grooveOutline(const GrooveOutline& g, const P2& aim, const Line& left_wall, const Line& right_wall,
                       WeldPointInfo& info) const {
        const double angle = openingAngle(g.apex, g.left_edge, g.right_edge);
        if (dist(g.left_edge, g.left_foot) < attr.l1 || dist(g.right_edge, g.right_foot) < attr.l2 ||
            dist(g.far_left, g.left_edge) < attr.l3 || dist(g.far_right, g.right_edge) < attr.l4 ||
            !angleAllowed(angle)) {
            return false;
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
        return true;
    }

    // The V-groove: two walls meeting at the root, or ending at the root
    // faces with a gap between them; the target is their meeting point, or
    // the middle of the gap at the walls' lower ends.
    int vgroove(WeldPointInfo& info) {
        const auto& c = corners(sorted, tolerance(), scratch);
        size_t k = 0;
        if (!deepestCorner(c, k)) {
            return lvNoneDetected;
        }

        size_t kl = k;  // the left wall ends at c[kl]
        size_t kr = k;  // the right wall starts at c[kr]
        beadSpan(c, k, kl, kr);
        // Without a bead, a root gap shows as two bottom corners with an
        // empty stretch between them; the deepest corner is either of them.
        const double spacing = typicalSpacing();
        auto gapBetween = [&](size_t a, size_t b) {
            for (size_t i = c[a]; i < c[b]; ++i) {
                if (emptyGap(i, std::max(4.0 * spacing, attr.w * 0.1), spacing)) {
                    return true;
                }
            }
            return false;
        };
        if (kl == kr) {
            if (k + 1 < c.size() && gapBetween(k, k + 1)) {
                kr = k + 1;
            } else if (k >= 1 && gapBetween(k - 1, k)) {
                kl = k - 1;
            }
        }
        if (kl < 2 || kr + 2 >= c.size()) {
            return lvNoneDetected;
        }
        const Line left_wall = segmentLine(sorted, c[kl - 1], c[kl], scratch);
        const Line right_wall = segmentLine(sorted, c[kr], c[kr + 1], scratch);
        // Both walls run down to the root, by comparable depths: a top
        // surface ending at a hidden wall is no wall, and the jump past it
        // no root gap.
        const double left_drop = sorted[c[kl - 1]].h - sorted[c[kl]].h;
        const double right_drop = sorted[c[kr + 1]].h - sorted[c[kr]].h;
        if (!straightFace(left_wall, c[kl - 1], c[kl]) || !straightFace(right_wall, c[kr], c[kr + 1]) ||
            left_drop < tolerance() || right_drop < tolerance() || left_drop < 0.3 * right_drop ||
            right_drop < 0.3 * left_drop) {
            return lvNoneDetected;
        }
        // The top surfaces: the longest stretch beyond each wall (a small
        // kink at a wall's edge makes a short stretch of its own).
        size_t tl = 0;
        size_t tr = 0;
        if (!longestSegment(c, 0, kl - 1, tl) || !longestSegment(c, kr + 1, c.size() - 1, tr)) {
            return lvNoneDetected;
        }
        const Line left_top = segmentLine(sorted, c[tl], c[tl + 1], scratch);
        const Line right_top = segmentLine(sorted, c[tr], c[tr + 1], scratch);
        P2 root{};
        P2 left_edge{};
        P2 right_edge{};
        if (!intersect(left_wall, right_wall, root) || !intersect(left_wall, left_top, left_edge) ||
            !intersect(right_wall, right_top, right_edge)) {
            return lvNoneDetected;
        }
        // A root gap: an empty stretch between the walls' lower ends. Then
        // the target is the middle between those ends, each half a point
        // spacing past the wall's last point; otherwise (walls meeting, or
        // a bead between them) where the walls' lines meet.
        bool gap = false;
        const size_t from = std::min(c[kl], c[kr]);
        const size_t to = std::max(c[kl], c[kr]);
        const size_t lo = from > 3 ? from - 3 : 0;
        const size_t hi = std::min(sorted.size() - 1, to + 3);
        for (size_t i = lo; i < hi; ++i) {
            gap = gap || emptyGap(i, std::max(4.0 * spacing, attr.w * 0.1), spacing);
        }
        P2 left_foot = root;
        P2 right_foot = root;
        if (gap) {
            const double near = std::max(0.08, tolerance() * 0.3);
            double l_at = 0;
            double r_at = 0;
            if (!lineEnd(left_wall, 1.0, c[kl - 1], hi, near, l_at) || !lineEnd(right_wall, -1.0, lo, c[kr + 1], near, r_at)) {
                return lvNoneDetected;
            }
            l_at += 0.5 * spacing / std::max(0.05, std::abs(left_wall.d.s));
            r_at += 0.5 * spacing / std::max(0.05, std::abs(right_wall.d.s));
            left_foot = {left_wall.p.s + left_wall.d.s * l_at, left_wall.p.h + left_wall.d.h * l_at};
            right_foot = {right_wall.p.s - right_wall.d.s * r_at, right_wall.p.h - right_wall.d.h * r_at};
            root = {(left_foot.s + right_foot.s) / 2, (left_foot.h + right_foot.h) / 2};
        }
        const P2 far_left = project(left_top, sorted[c[tl]]);
        const P2 far_right = project(right_top, sorted[c[tr + 1]]);
        P2 apex{};
        intersect(left_wall, right_wall, apex);
        if (kl == kr && !gap && !explains(root, {&left_wall, &right_wall})) {
            return lvNoneDetected;
        }
        if (!grooveOutline({left_edge, right_edge, far_left, far_right, left_foot, right_foot, apex}, root,
                           left_wall, right_wall, info)) {
            return lvNoneDetected;
        }
        info.bottom_gap = dist(left_foot, right_foot);
        // The groove's cross-section: the trapezoid of its top and bottom.
        info.sectional_area = 0.5 * (info.width + info.bottom_gap) * info.deep;
        return lvOk;
    }

    // What the profile before outlier rejection shows past the upper
    // plate's last point (at `edge_at` along it), up to where the kept
    // points show the lower plate: nothing but a stray point, or two on the
    // trace `hidden` that the face takes when hidden (seen edge on), the
    // edge face (a short steep run the rejection took for an outlier; fitted
    // into `face`), or something else (a droplet on the edge, plate points
    // the rejection took with it) that leaves the edge unknown.
    enum class EdgeView { Hidden, Face, Unknown };
    template <typename Along>
    EdgeView edgeView(const Line& upper, const Line& lower, const Along& along, double edge_at, double spacing,
                      double near, const Line& hidden, Line& face) {
        double lower_from = HUGE_VAL;
        for (const P2& p : sorted) {
            if (offLine(lower, p) <= near && along(p) > edge_at) {
                lower_from = std::min(lower_from, along(p));
            }
        }
        std::vector<P2>& seen = scratch.wall;
        seen.clear();
        size_t plate_past_edge = 0;
        for (const P2& p : unfiltered) {
            const double a = along(p);
            if (a <= edge_at - spacing || a >= lower_from - spacing || offLine(lower, p) <= near) {
                continue;
            }
            if (offLine(upper, p) <= near) {
                plate_past_edge += a > edge_at + spacing ? 1 : 0;
            } else {
                seen.push_back(p);
            }
        }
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
                    return EdgeView::Unknown;
                }
            }
            return EdgeView::Hidden;
        }
        // The face stands square on the plates: a seam turned as far as a
        // cell shows tilts its trace by a few degrees, a droplet's flank by
        // anything.
        face = fitLine(seen, 0, seen.size() - 1, scratch);
        if (!face.ok || std::abs(face.d.s * hidden.d.h - face.d.h * hidden.d.s) > std::sin(10 * kPi / 180)) {
            return EdgeView::Unknown;
        }
        for (const P2& p : seen) {
            if (offLine(face, p) > 2 * near) {
                return EdgeView::Unknown;
            }
        }
        return EdgeView::Face;
    }

    // The step of a lap joint: either a steep stretch of the profile (the
    // plate's edge face, when the camera sees it) or a jump across a gap.
    int lap(WeldPointInfo& info) {
        const double tol = tolerance();
        const auto& c = corners(sorted, tol, scratch);
        // Candidate steps: corner pairs whose height changes by at least the
        // tolerance over a run steeper than 45 degrees, or across missing points.
        double best = 0;
        size_t at = 0;
        bool jump = false;  // the step lies between points at and at + 1
        for (size_t i = 0; i + 1 < c.size(); ++i) {
            const P2& a = sorted[c[i]];
            const P2& b = sorted[c[i + 1]];
            const double dh = std::abs(b.h - a.h);
            if (dh >= tol && dh > std::abs(b.s - a.s) && dh > best) {
                best = dh;
                at = i;
            }
        }
        for (size_t i = 0; i + 1 < sorted.size(); ++i) {
            const double dh = std::abs(sorted[i + 1].h - sorted[i].h);
            if (dh >= tol && dh > std::abs(sorted[i + 1].s - sorted[i].s) && dh > best) {
                best = dh;
                at = i;
                jump = true;
            }
        }
        if (best <= 0) {
            return lvNoneDetected;
        }
        size_t left_end = 0;  // last point of the left surface
        size_t right_begin = 0;
        if (jump) {
            left_end = at;
            right_begin = at + 1;
        } else {
            left_end = c[at];
            right_begin = c[at + 1];
        }
        // The surfaces next to the step, each up to its next corner.
        const auto before = std::lower_bound(c.begin(), c.end(), left_end);
        const size_t left_begin = before == c.begin() ? 0 : *(before - 1);
        const auto after = std::upper_bound(c.begin(), c.end(), right_begin);
        const size_t right_end = after == c.end() ? sorted.size() - 1 : *after;
        Line left = segmentLine(sorted, left_begin, left_end, scratch);
        Line right = segmentLine(sorted, right_begin, right_end, scratch);
        if (!left.ok || !right.ok) {
            return lvNoneDetected;
        }
        // Refit each plate over its whole visible stretch: a kink that the
        // noise put into the corners must not leave a plate's fit short.
        {
            const double reach = std::max(0.1, tol * 0.5);
            auto near_line = [&](const Line& l, size_t i) {
                return std::abs((sorted[i].s - l.p.s) * l.d.h - (sorted[i].h - l.p.h) * l.d.s) <= reach;
            };
            size_t first = left_begin;
            for (size_t miss = 0; first > 0 && miss < 6; --first) {
                miss = near_line(left, first - 1) ? 0 : miss + 1;
            }
            size_t last = right_end;
            for (size_t miss = 0; last + 1 < sorted.size() && miss < 6; ++last) {
                miss = near_line(right, last + 1) ? 0 : miss + 1;
            }
            left = segmentLine(sorted, first, left_end, scratch);
            right = segmentLine(sorted, right_begin, last, scratch);
        }
        const bool left_upper = sorted[left_end].h > sorted[right_begin].h;
        const Line& upper = left_upper ? left : right;
        const Line& lower = left_upper ? right : left;
        // The plates lie one on the other: their surfaces run within a few
        // degrees. A bead's cap over the edge is no plate.
        if (std::abs(upper.d.s * lower.d.h - upper.d.h * lower.d.s) > std::sin(5 * kPi / 180)) {
            return lvNoneDetected;
        }
        // Position along the upper plate, growing towards the step.
        const double toward = left_upper ? 1.0 : -1.0;
        auto along = [&](const P2& p) { return toward * ((p.s - upper.p.s) * upper.d.s + (p.h - upper.p.h) * upper.d.h); };
        const double spacing = typicalSpacing();
        const double near = std::max(0.08, tol * 0.3);
        // The last point on the upper plate, and the points of the edge face:
        // off both plates, between them.
        double edge_at = -HUGE_VAL;
        std::vector<double>& face_at_points = scratch.spacing;
        face_at_points.clear();
        const size_t lo = std::min(left_end, right_begin) > 3 ? std::min(left_end, right_begin) - 3 : 0;
        const size_t hi = std::min(sorted.size() - 1, std::max(left_end, right_begin) + 3);
        for (size_t i = left_begin; i <= right_end; ++i) {
            const P2& p = sorted[i];
            const double du = std::abs((p.s - upper.p.s) * upper.d.h - (p.h - upper.p.h) * upper.d.s);
            const double dl = std::abs((p.s - lower.p.s) * lower.d.h - (p.h - lower.p.h) * lower.d.s);
            // Plates within a few degrees of each other cross some way
            // off; a point on both lines there is no sign of the edge.
            if (du <= near && dl > near) {
                edge_at = std::max(edge_at, along(p));
            } else if (dl > near && i >= lo && i <= hi) {
                face_at_points.push_back(along(p));
            }
        }
        if (edge_at == -HUGE_VAL) {
            return lvNoneDetected;
        }
        // The edge face stands square on the plates and runs along the seam;
        // its trace on the profile follows from that, whichever way the
        // profile cuts the joint. It passes through the face's own points
        // where the sensor sees them, else half a point spacing past the
        // upper plate's last point.
        const size_t face_count = face_at_points.size();
        const auto face_mid = face_at_points.begin() + static_cast<std::ptrdiff_t>(face_count / 2);
        if (face_count >= 3) {
            std::nth_element(face_at_points.begin(), face_mid, face_at_points.end());
        }
        const double face_at = face_count >= 3 ? *face_mid
                                               : edge_at + 0.5 * spacing / std::max(0.2, std::abs(upper.d.s));
        P2 edge{upper.p.s + toward * upper.d.s * face_at, upper.p.h + toward * upper.d.h * face_at};
        Line face;
        face.p = edge;
        face.d = squareTrace(upper.d, toSensor(edge));
        face.ok = true;
        P2 root{};
        if (!intersect(face, lower, root)) {
            return lvNoneDetected;
        }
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
        if (face_count < 3) {
            Line seen_face;
            switch (edgeView(upper, lower, along, edge_at, spacing, near, face, seen_face)) {
                case EdgeView::Unknown:
                    return lvNoneDetected;
                case EdgeView::Face:
                    face = seen_face;
                    if (!intersect(face, lower, root) || !intersect(face, upper, edge)) {
                        return lvNoneDetected;
                    }
                    break;
                case EdgeView::Hidden:
                    break;
            }
        }
        // Each plate's visible length: its points' reach from the edge and
        // from the root (a kink in the noise must not cut a plate short).
        double upper_len = 0;
        double lower_len = 0;
        for (const P2& p : sorted) {
            if (std::abs((p.s - upper.p.s) * upper.d.h - (p.h - upper.p.h) * upper.d.s) <= near) {
                upper_len = std::max(upper_len, dist(p, edge));
            } else if (std::abs((p.s - lower.p.s) * lower.d.h - (p.h - lower.p.h) * lower.d.s) <= near &&
                       (p.s - root.s) * (left_upper ? 1 : -1) > 0) {
                lower_len = std::max(lower_len, dist(p, root));
            }
        }
        if ((left_upper ? upper_len : lower_len) < attr.l1 || (left_upper ? lower_len : upper_len) < attr.l2) {
            return lvNoneDetected;
        }
        if (!explains(root, {&upper, &lower, &face})) {
            return lvNoneDetected;
        }
        info.feature_point = {toSensor(edge), toSensor(root)};
        WeldSensorPoint w = toSensor(root);
        orient(w, faceNormal(lower.d, cv::Vec3d(w.x, w.y, w.z)));
        info.target_point = {w};
        info.deep = dist(edge, root);
        info.left_line = left_upper ? upper_len : lower_len;
        info.right_line = left_upper ? lower_len : upper_len;
        return lvOk;
    }

    // The point of the profile furthest from the line through its ends,
    // out of the work piece (sign 1) or into it (sign -1).
    size_t furthestFromEnds(double sign, double& how_far) const {
        const P2& a = sorted.front();
        const P2& b = sorted.back();
        const double len = std::max(1e-9, dist(a, b));
        size_t at = 0;
        how_far = -HUGE_VAL;
        for (size_t i = 0; i < sorted.size(); ++i) {
            const P2& p = sorted[i];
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
    bool surfacesAround(const std::vector<size_t>& c, size_t upto, size_t from, Line& left, Line& right,
                        size_t& left_first, size_t& right_last) {
        double best_l = 0;
        double best_r = 0;
        size_t il = c.size();
        size_t ir = c.size();
        for (size_t i = 0; i + 1 < c.size(); ++i) {
            const double len = dist(sorted[c[i]], sorted[c[i + 1]]);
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
        left = segmentLine(sorted, c[il], c[il + 1], scratch);
        right = segmentLine(sorted, c[ir], c[ir + 1], scratch);
        left_first = c[il];
        right_last = c[ir + 1];
        return left.ok && right.ok;
    }

    // Where a surface ends towards the joint: the point of `line` level
    // with its last point within reach of it, going with `sign` along it
    // from profile point `from` to `to`.
    bool surfaceEnd(const Line& line, double sign, size_t from, size_t to, P2& end) const {
        const double near = std::max(0.1, tolerance() * 0.5);
        double at = 0;
        if (!lineEnd(line, sign, std::min(from, to), std::max(from, to), near, at)) {
            return false;
        }
        end = {line.p.s + sign * line.d.s * at, line.p.h + sign * line.d.h * at};
        return true;
    }

    // The surfaces in line (within 10 degrees) on either side of the part
    // of the profile furthest out of (sign 1) or into (sign -1) the work
    // piece, from their far points first and last to where they end
    // towards it.
    struct Beside {
        Line left;
        Line right;
        size_t first = 0;
        size_t last = 0;
        P2 left_end{};
        P2 right_end{};
    };
    bool surfacesBeside(double sign, Beside& b, bool in_line = true) {
        constexpr unsigned kMinHole = 8;  // points the rejection took out
        double how_far = 0;
        size_t mid = furthestFromEnds(sign, how_far);
        size_t upto = mid;
        std::vector<size_t>& c = scratch.split;
        if (how_far >= tolerance()) {
            c = corners(sorted, tolerance(), scratch);
        } else {
            // Nothing stands out: the outlier rejection may have taken out
            // a bead's whole cap. The surfaces are then either side of the
            // widest stretch it emptied, each with corners of its own.
            mid = 0;
            for (size_t i = 1; i < sorted.size(); ++i) {
                mid = sorted[i].dropped > sorted[mid].dropped ? i : mid;
            }
            if (mid < 2 || mid + 2 > sorted.size() || sorted[mid].dropped < kMinHole) {
                return false;
            }
            upto = mid - 1;
            c = corners(sorted, 0, upto, tolerance(), scratch);
            const auto& after = corners(sorted, mid, sorted.size() - 1, tolerance(), scratch);
            c.insert(c.end(), after.begin(), after.end());
        }
        return surfacesAround(c, upto, mid, b.left, b.right, b.first, b.last) &&
               (!in_line ||
                std::abs(b.left.d.s * b.right.d.h - b.left.d.h * b.right.d.s) <= std::sin(10 * kPi / 180)) &&
               surfaceEnd(b.left, 1.0, b.first, upto, b.left_end) && surfaceEnd(b.right, -1.0, b.last, mid, b.right_end);
    }

    // A fillet with a bead whose toes the corners did not show: the faces
    // on either side of the profile's deepest part, meeting under the bead
    // between their ends, and the bead's crown between those ends.
    int filletBead(WeldPointInfo& info) {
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

    // A butt joint under a bead, no gap to see: the plates on either side
    // of the bump the bead makes, and its crown.
    int buttBead(WeldPointInfo& info) {
        Beside plates;
        P2 crown{};
        if (!surfacesBeside(1.0, plates) ||
            !beadCrown(plates.left, plates.right, plates.left_end, plates.right_end, crown)) {
            return lvNoneDetected;
        }
        const Line& left = plates.left;
        const Line& right = plates.right;
        const P2& toe_l = plates.left_end;
        const P2& toe_r = plates.right_end;
        const size_t first = plates.first;
        const size_t last = plates.last;
        // The crown stands out of both plates.
        const double tol = tolerance();
        const double above_l = (crown.s - left.p.s) * -left.d.h + (crown.h - left.p.h) * left.d.s;
        const double above_r = (crown.s - right.p.s) * -right.d.h + (crown.h - right.p.h) * right.d.s;
        if (above_l < tol || above_r < tol || dist(toe_l, sorted[first]) < attr.l1 ||
            dist(toe_r, sorted[last]) < attr.l2) {
            return lvNoneDetected;
        }
        info.feature_point = {toSensor(toe_l), toSensor(crown), toSensor(toe_r)};
        WeldSensorPoint w = toSensor(crown);
        const cv::Vec3d at3(w.x, w.y, w.z);
        orient(w, faceNormal(left.d, at3) + faceNormal(right.d, at3));
        info.target_point = {w};
        info.width = dist(toe_l, toe_r);
        info.deep = (project(right, crown).h - project(left, crown).h);
        return lvOk;
    }

    // A V-groove with a bead in it: the top surfaces either side, the walls
    // running down from their edges (fitted on the profile before outlier
    // rejection, which a short wall next to a curved cap does not survive),
    // and the crown of the bead between the walls.
    int vgrooveBead(WeldPointInfo& info) {
        Beside tops;
        if (!surfacesBeside(-1.0, tops)) {
            return lvNoneDetected;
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
            return lvNoneDetected;
        }
        P2 apex{};
        P2 crown{};
        if (!intersect(left_wall, right_wall, apex) || !(apex.s > toe_l.s && apex.s < toe_r.s) ||
            !(apex.h < std::min(toe_l.h, toe_r.h)) || !beadCrown(left_wall, right_wall, toe_l, toe_r, crown)) {
            return lvNoneDetected;
        }
        // The walls end at the bead's toes; deep is what is left to fill,
        // the crown below the top edges.
        const P2 far_left = project(left_top, sorted[first]);
        const P2 far_right = project(right_top, sorted[last]);
        return grooveOutline({left_edge, right_edge, far_left, far_right, toe_l, toe_r, apex}, crown, left_wall,
                             right_wall, info)
                   ? lvOk
                   : lvNoneDetected;
    }

    // The wall of a groove running down from the edge of surface `top`
    // towards the other edge: the straight line by the edge along the
    // longest run of points of the profile (before outlier rejection) below
    // both surfaces, refitted on them; its toe is its point furthest from
    // the edge.
    bool grooveWall(const Line& top, const Line& other, const P2& edge, const P2& other_edge, Line& wall, P2& toe) {
        const double hole = std::max(1.0, 6.0 * typicalSpacing());
        constexpr double kOn = 0.05;      // mm
        constexpr double kByEdge = 0.3;   // mm
        constexpr size_t kMinWallPoints = 6;
        const double off = 2 * std::max(0.1, tolerance() * 0.5);
        const double lo = std::min(edge.s, other_edge.s);
        const double hi = std::max(edge.s, other_edge.s);
        std::vector<P2>& pts = scratch.inliers;
        pts.clear();
        auto below = [](const Line& l, const P2& p) { return (p.s - l.p.s) * l.d.h - (p.h - l.p.h) * l.d.s; };
        for (const P2& p : unfiltered) {
            if (p.s > lo && p.s < hi && below(top, p) > off && below(other, p) > off) {
                pts.push_back(p);
            }
        }
        // Only the run of points on the line leaving the edge, without a
        // hole, counts: a line that merely grazes the bead's cap further
        // down is no wall.
        auto run = [&](const Line& l) -> size_t {
            if (offLine(l, edge) > kByEdge) {
                return 0;
            }
            std::vector<double>& from_edge = scratch.spacing;
            from_edge.clear();
            for (const P2& p : pts) {
                if (offLine(l, p) <= kOn) {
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
        if (best < kMinWallPoints) {
            return false;
        }
        std::vector<P2>& on = scratch.wall;
        on.clear();
        for (const P2& p : pts) {
            if (offLine(wall, p) <= kOn) {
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

    // The edge of a plate whose line is `plate` and whose last point towards
    // the gap (going with `sign` along the line) is `last`. Past a plate's
    // edge the stripe ends; where the edge crosses the stripe slantwise (a
    // seam turned in the image), the column it crosses keeps part of the
    // stripe and its centre leaves the plate's line by less than the
    // stripe is thick: the edge runs through that column. Else it lies
    // half a spacing past the last point, to within half a spacing.
    P2 plateEdge(const Line& plate, const P2& last, double sign, double spacing) const {
        // mm off the plate's line: less is the plate's own noise, more is
        // something else.
        constexpr double kOnPlate = 0.1;
        constexpr double kCutStripe = 0.4;
        const P2* next = nullptr;
        for (const P2& p : unfiltered) {
            const double ahead = sign * (p.s - last.s);
            if (ahead > 0.5 * spacing && ahead < 1.5 * spacing && (next == nullptr || ahead < sign * (next->s - last.s))) {
                next = &p;
            }
        }
        if (next != nullptr) {
            const double off = offLine(plate, *next);
            if (off > kOnPlate && off < kCutStripe) {
                return project(plate, *next);
            }
        }
        const P2 at = project(plate, last);
        return {at.s + sign * plate.d.s * spacing / 2, at.h + sign * plate.d.h * spacing / 2};
    }

    // Where a side wall of the gap between the plates' last points is seen,
    // moves the edge of the plate it belongs to onto the wall: the wall's
    // points, well off both plates, lie on one steep line whose meeting
    // with a plate's line is within two point spacings of that plate's
    // last point. Leaves the edges as they are otherwise.
    void sideWallEdge(const Line& left, const Line& right, const P2& left_last, const P2& right_first, double spacing,
                      P2& left_edge, P2& right_edge) {
        constexpr double kOff = 0.3;       // mm off both plates
        constexpr double kReach = 1.5;     // mm past the last points
        constexpr size_t kMinWallPoints = 4;
        std::vector<P2>& wall = scratch.inliers;
        wall.clear();
        for (const P2& p : unfiltered) {
            if (p.s < left_last.s - kReach || p.s > right_first.s + kReach) {
                continue;
            }
            const double dl = std::abs((p.s - left.p.s) * left.d.h - (p.h - left.p.h) * left.d.s);
            const double dr = std::abs((p.s - right.p.s) * right.d.h - (p.h - right.p.h) * right.d.s);
            if (dl > kOff && dr > kOff) {
                wall.push_back(p);
            }
        }
        if (wall.size() < kMinWallPoints) {
            return;
        }
        // The line most points lie on, refitted on those.
        constexpr double kOn = 0.05;  // mm
        auto onLine = [](const Line& l, const P2& p) { return offLine(l, p) <= kOn; };
        size_t best = 0;
        Line line = bestPairLine(
            wall, 0.2,
            [&](const Line& l) {
                return static_cast<size_t>(std::count_if(wall.begin(), wall.end(), [&](const P2& p) { return onLine(l, p); }));
            },
            best);
        if (best < kMinWallPoints) {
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
        // Steep to the plates (more than 45 degrees), most points on it.
        if (on < kMinWallPoints || on * 10 < wall.size() * 8 ||
            std::abs(line.d.s * left.d.h - line.d.h * left.d.s) < std::sin(45 * kPi / 180)) {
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
        (on_left ? left_edge : right_edge) = on_left ? at_left : at_right;
    }

    // Two plates side by side with a gap between them, at the same height or
    // not (high-low): the widest empty stretch of the profile is the gap, a
    // line is fitted to each plate, and the target is the middle between the
    // plates' edges.
    int butt(WeldPointInfo& info) {
        const size_t n = sorted.size();
        const double spacing = typicalSpacing();
        const double min_gap = std::max(attr.w * 0.1, 4.0 * spacing);
        size_t at = n;
        double widest = 0;
        double second = 0;
        for (size_t i = 0; i + 1 < n; ++i) {
            const double width = sorted[i + 1].s - sorted[i].s - sorted[i + 1].dropped * spacing;
            if (!emptyGap(i, min_gap, spacing)) {
                continue;
            }
            if (width > widest) {
                second = widest;
                widest = width;
                at = i;
            } else {
                second = std::max(second, width);
            }
        }
        // Two gaps of about the same width (a droplet can blank a stretch of
        // the stripe too): which one is the joint cannot be told.
        if (at == n || at < 2 || at + 3 > n || second > 0.6 * widest) {
            return lvNoneDetected;
        }
        // Each plate up to its first corner away from the gap.
        const double tol = tolerance();
        size_t left_begin = 0;
        {
            const auto& c = corners(sorted, 0, at, tol, scratch);
            left_begin = c[c.size() - 2];
        }
        size_t right_end = n - 1;
        {
            const auto& c = corners(sorted, at + 1, n - 1, tol, scratch);
            right_end = c[1];
        }
        const Line left = fitLine(sorted, left_begin, at, scratch);
        const Line right = fitLine(sorted, at + 1, right_end, scratch);
        // The plates lie in line: their surfaces run within 10 degrees.
        if (!left.ok || !right.ok || std::abs(left.d.s * right.d.h - left.d.h * right.d.s) > std::sin(10 * kPi / 180)) {
            return lvNoneDetected;
        }
        // Each plate's edge lies half a point spacing past its last point,
        // to within half a spacing, or on the point past it where the edge
        // cuts that column's stripe; where the sensor sees the plate's side
        // wall down into the gap, the edge is where the wall meets the plate.
        P2 left_edge = plateEdge(left, sorted[at], 1.0, spacing);
        P2 right_edge = plateEdge(right, sorted[at + 1], -1.0, spacing);
        sideWallEdge(left, right, sorted[at], sorted[at + 1], spacing, left_edge, right_edge);
        if (dist(project(left, sorted[left_begin]), left_edge) < attr.l1 ||
            dist(project(right, sorted[right_end]), right_edge) < attr.l2) {
            return lvNoneDetected;
        }
        const P2 middle{(left_edge.s + right_edge.s) / 2, (left_edge.h + right_edge.h) / 2};
        info.feature_point = {toSensor(left_edge), toSensor(right_edge)};
        WeldSensorPoint w = toSensor(middle);
        const cv::Vec3d at3(w.x, w.y, w.z);
        orient(w, faceNormal(left.d, at3) + faceNormal(right.d, at3));
        info.target_point = {w};
        info.bottom_gap = std::abs(right_edge.s - left_edge.s);
        info.width = info.bottom_gap;
        // The high-low: how far the right plate stands above the left.
        info.deep = (right_edge.h - left_edge.h);
        return lvOk;
    }
};

WeldDetector::WeldDetector() : impl_(std::make_unique<Impl>()) {}
WeldDetector::~WeldDetector() = default;

std::set<std::string> WeldDetector::getSupportNames() const {
    return {kButt, kFillet, kLap, kVGroove};
}

int WeldDetector::setMethod(const std::string& name) {
    if (getSupportNames().count(name) == 0) {
        VORLA_DEBUG("unknown weld detection method ", name);
        return lvMethodSetFailed;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    impl_->method = name;
    return lvOk;
}

std::string WeldDetector::getMethod() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return impl_->method;
}

int WeldDetector::setAttribute(const WeldDetectAttr& attr) {
    for (float v : {attr.l1, attr.l2, attr.l3, attr.l4, attr.high, attr.w, attr.gap, attr.angle_min, attr.angle_max}) {
        if (!(v >= 0.0F) || !std::isfinite(v)) {
            return lvBadArg;
        }
    }
    std::lock_guard<std::mutex> lock(mtx_);
    impl_->attr = attr;
    return lvOk;
}

WeldDetectAttr WeldDetector::getAttribute() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return impl_->attr;
}

int WeldDetector::detect(const std::vector<Point3_<double>>& points, WeldPointInfo& info) {
    info = WeldPointInfo();
    if (points.size() < kMinPoints) {
        return lvBadArg;
    }
    for (const auto& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            return lvBadArg;
        }
    }
    std::lock_guard<std::mutex> lock(mtx_);
    Impl& s = *impl_;
    s.toProfile(points);
    if (s.sorted.size() < kMinPoints) {
        return lvNoneDetected;
    }
    int code = lvNoneDetected;
    if (s.method == kFillet) {
        code = s.fillet(info);
        if (code != lvOk) {
            info = WeldPointInfo();
            code = s.filletBead(info);
        }
    } else if (s.method == kVGroove) {
        code = s.vgroove(info);
        if (code != lvOk) {
            info = WeldPointInfo();
            code = s.vgrooveBead(info);
        }
    } else if (s.method == kLap) {
        code = s.lap(info);
    } else {
        code = s.butt(info);
        if (code != lvOk) {
            info = WeldPointInfo();
            code = s.buttBead(info);
        }
    }
    if (code != lvOk) {
        info = WeldPointInfo();
    }
    return code;
}

}  // namespace tamo_vision

