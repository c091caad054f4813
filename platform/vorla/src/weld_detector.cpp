#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/core.hpp>

#include "internal.h"
#include "vorla/algorithms.h"

namespace tamo_vision {

namespace {

const char* const kButt = "Butt";
const char* const kFillet = "Fillet";
const char* const kLap = "Lap";
const char* const kVGroove = "VGroove";

constexpr size_t kMinPoints = 10;
constexpr double kPi = 3.14159265358979323846;

struct P2 {
    double s;  // across the seam, mm
    double h;  // height towards the sensor, mm
};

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
    std::vector<double> spacing;
    std::vector<double> spacing_sorted;
};

double dist(const P2& a, const P2& b) {
    return std::hypot(a.s - b.s, a.h - b.h);
}

// Total least squares over q[first..last], then once more without the
// points further than three RMS from the first fit.
Line fitLine(const std::vector<P2>& q, size_t first, size_t last, Scratch& scratch) {
    Line line;
    if (last < first + 1) {
        return line;
    }
    std::vector<char>& use = scratch.use;
    use.assign(last - first + 1, 1);
    for (int pass = 0; pass < 2; ++pass) {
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
        double rms = 0;
        for (size_t i = first; i <= last; ++i) {
            if (use[i - first] != 0) {
                const double r = (q[i].s - ms) * line.d.h - (q[i].h - mh) * line.d.s;
                rms += r * r;
            }
        }
        rms = std::sqrt(rms / n);
        for (size_t i = first; i <= last; ++i) {
            const double r = (q[i].s - ms) * line.d.h - (q[i].h - mh) * line.d.s;
            use[i - first] = std::abs(r) <= 3.0 * rms + 1e-9 ? 1 : 0;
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

// Opening angle (degrees) between two legs leaving a corner towards a and b.
double openingAngle(const P2& corner, const P2& a, const P2& b) {
    const double a1 = std::atan2(a.h - corner.h, a.s - corner.s);
    const double a2 = std::atan2(b.h - corner.h, b.s - corner.s);
    double d = std::abs(a1 - a2) * 180.0 / kPi;
    return d > 180.0 ? 360.0 - d : d;
}

// Douglas-Peucker corners of the profile: indexes of the points where it
// leaves a straight line by more than tol.
const std::vector<size_t>& corners(const std::vector<P2>& q, double tol, Scratch& scratch) {
    std::vector<size_t>& keep = scratch.corners;
    keep.assign({0, q.size() - 1});
    auto& todo = scratch.todo;
    todo.assign({{0, q.size() - 1}});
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
    Scratch scratch;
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
    }

    WeldSensorPoint toSensor(const P2& x) const {
        const cv::Vec3d p = mean + e1 * x.s - e2 * x.h;
        WeldSensorPoint w;
        w.x = p[0];
        w.y = p[1];
        w.z = p[2];
        return w;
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

    int fillet(WeldPointInfo& info) {
        const auto& c = corners(sorted, tolerance(), scratch);
        size_t k = 0;
        if (!deepestCorner(c, k)) {
            return lvNoneDetected;
        }
        const Line left = segmentLine(sorted, c[k - 1], c[k], scratch);
        const Line right = segmentLine(sorted, c[k], c[k + 1], scratch);
        P2 root{};
        if (!intersect(left, right, root)) {
            return lvNoneDetected;
        }
        const P2 a = project(left, sorted[c[k - 1]]);
        const P2 b = project(right, sorted[c[k + 1]]);
        const double angle = openingAngle(root, a, b);
        if (dist(a, root) < attr.l1 || dist(b, root) < attr.l2 || !angleAllowed(angle)) {
            return lvNoneDetected;
        }
        info.feature_point = {toSensor(a), toSensor(root), toSensor(b)};
        info.target_point = {toSensor(root)};
        info.angle = angle;
        info.left_line = dist(a, root);
        info.right_line = dist(b, root);
        return lvOk;
    }

    int vgroove(WeldPointInfo& info) {
        const auto& c = corners(sorted, tolerance(), scratch);
        size_t k = 0;
        if (!deepestCorner(c, k) || k < 2 || k + 2 >= c.size()) {
            return lvNoneDetected;
        }
        const Line left_wall = segmentLine(sorted, c[k - 1], c[k], scratch);
        const Line right_wall = segmentLine(sorted, c[k], c[k + 1], scratch);
        const Line left_top = segmentLine(sorted, c[k - 2], c[k - 1], scratch);
        const Line right_top = segmentLine(sorted, c[k + 1], c[k + 2], scratch);
        P2 root{};
        P2 left_edge{};
        P2 right_edge{};
        if (!intersect(left_wall, right_wall, root) || !intersect(left_wall, left_top, left_edge) ||
            !intersect(right_wall, right_top, right_edge)) {
            return lvNoneDetected;
        }
        const P2 far_left = project(left_top, sorted[c[k - 2]]);
        const P2 far_right = project(right_top, sorted[c[k + 2]]);
        const double angle = openingAngle(root, left_edge, right_edge);
        if (dist(left_edge, root) < attr.l1 || dist(right_edge, root) < attr.l2 ||
            dist(far_left, left_edge) < attr.l3 || dist(far_right, right_edge) < attr.l4 || !angleAllowed(angle)) {
            return lvNoneDetected;
        }
        info.feature_point = {toSensor(left_edge), toSensor(root), toSensor(right_edge)};
        info.target_point = {toSensor(root)};
        info.angle = angle;
        info.width = dist(left_edge, right_edge);
        const double chord = dist(left_edge, right_edge);
        info.deep = chord > 0 ? std::abs((right_edge.s - left_edge.s) * (left_edge.h - root.h) -
                                         (left_edge.s - root.s) * (right_edge.h - left_edge.h)) /
                                    chord
                              : 0.0;
        info.left_line = dist(left_edge, root);
        info.right_line = dist(right_edge, root);
        info.sectional_area = 0.5 * info.width * info.deep;
        return lvOk;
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
        Line face;
        if (jump) {
            left_end = at;
            right_begin = at + 1;
        } else {
            left_end = c[at];
            right_begin = c[at + 1];
            if (right_begin - left_end >= 8) {
                face = segmentLine(sorted, left_end, right_begin, scratch);
            }
        }
        // The surfaces next to the step, each up to its next corner.
        const auto before = std::lower_bound(c.begin(), c.end(), left_end);
        const size_t left_begin = before == c.begin() ? 0 : *(before - 1);
        const auto after = std::upper_bound(c.begin(), c.end(), right_begin);
        const size_t right_end = after == c.end() ? sorted.size() - 1 : *after;
        const Line left = segmentLine(sorted, left_begin, left_end, scratch);
        const Line right = segmentLine(sorted, right_begin, right_end, scratch);
        if (!left.ok || !right.ok) {
            return lvNoneDetected;
        }
        const bool left_upper = sorted[left_end].h > sorted[right_begin].h;
        const Line& upper = left_upper ? left : right;
        const Line& lower = left_upper ? right : left;
        const P2 edge_point = left_upper ? sorted[left_end] : sorted[right_begin];
        P2 edge = project(upper, edge_point);
        if (face.ok) {
            intersect(upper, face, edge);
        } else {
            // The edge face stands square on the upper plate.
            face.p = edge;
            face.d = {-upper.d.h, upper.d.s};
            face.ok = true;
        }
        P2 root{};
        if (!intersect(face, lower, root)) {
            return lvNoneDetected;
        }
        const double upper_len = dist(sorted[left_upper ? left_begin : right_end], edge);
        const double lower_len = dist(sorted[left_upper ? right_end : left_begin], root);
        if ((left_upper ? upper_len : lower_len) < attr.l1 || (left_upper ? lower_len : upper_len) < attr.l2) {
            return lvNoneDetected;
        }
        info.feature_point = {toSensor(edge), toSensor(root)};
        info.target_point = {toSensor(root)};
        info.deep = dist(edge, root);
        return lvOk;
    }

    // Two plates in line with a gap: one robust line through both surfaces,
    // the target in the middle of the widest gap between its points.
    int butt(WeldPointInfo& info) {
        const size_t n = sorted.size();
        const double band = std::max(0.1, tolerance() * 0.4);
        // Deterministic sampling of point pairs for the robust line.
        size_t best_count = 0;
        Line best;
        uint32_t state = 12345;
        for (int it = 0; it < 64; ++it) {
            state = state * 1664525U + 1013904223U;
            const size_t a = state % n;
            state = state * 1664525U + 1013904223U;
            const size_t b = state % n;
            if (std::abs(sorted[a].s - sorted[b].s) < 1.0) {
                continue;
            }
            Line l;
            l.p = sorted[a];
            const double len = dist(sorted[a], sorted[b]);
            l.d = {(sorted[b].s - sorted[a].s) / len, (sorted[b].h - sorted[a].h) / len};
            size_t count = 0;
            for (const auto& p : sorted) {
                if (std::abs((p.s - l.p.s) * l.d.h - (p.h - l.p.h) * l.d.s) <= band) {
                    ++count;
                }
            }
            if (count > best_count) {
                best_count = count;
                best = l;
                best.ok = true;
            }
        }
        if (!best.ok) {
            return lvNoneDetected;
        }
        std::vector<P2>& inliers = scratch.inliers;
        inliers.clear();
        for (const auto& p : sorted) {
            if (std::abs((p.s - best.p.s) * best.d.h - (p.h - best.p.h) * best.d.s) <= band) {
                inliers.push_back(p);
            }
        }
        const Line surface = fitLine(inliers, 0, inliers.size() - 1, scratch);
        std::vector<double>& spacing = scratch.spacing;
        spacing.clear();
        for (size_t i = 1; i < inliers.size(); ++i) {
            spacing.push_back(inliers[i].s - inliers[i - 1].s);
        }
        if (spacing.empty() || !surface.ok) {
            return lvNoneDetected;
        }
        std::vector<double>& sorted_spacing = scratch.spacing_sorted;
        sorted_spacing.assign(spacing.begin(), spacing.end());
        std::nth_element(sorted_spacing.begin(), sorted_spacing.begin() + sorted_spacing.size() / 2, sorted_spacing.end());
        const double typical = sorted_spacing[sorted_spacing.size() / 2];
        const auto widest = std::max_element(spacing.begin(), spacing.end());
        const size_t i = static_cast<size_t>(widest - spacing.begin());
        const double min_gap = std::max(attr.w * 0.1, 4.0 * typical);
        if (*widest < min_gap) {
            return lvNoneDetected;
        }
        const P2 left = project(surface, inliers[i]);
        const P2 right = project(surface, inliers[i + 1]);
        if (dist(project(surface, inliers.front()), left) < attr.l1 ||
            dist(project(surface, inliers.back()), right) < attr.l2) {
            return lvNoneDetected;
        }
        const P2 middle{(left.s + right.s) / 2, (left.h + right.h) / 2};
        info.feature_point = {toSensor(left), toSensor(right)};
        info.target_point = {toSensor(middle)};
        info.bottom_gap = dist(left, right);
        info.width = info.bottom_gap;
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
    int code = lvNoneDetected;
    if (s.method == kFillet) {
        code = s.fillet(info);
    } else if (s.method == kVGroove) {
        code = s.vgroove(info);
    } else if (s.method == kLap) {
        code = s.lap(info);
    } else {
        code = s.butt(info);
    }
    if (code != lvOk) {
        info = WeldPointInfo();
    }
    return code;
}

}  // namespace tamo_vision
