#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/core.hpp>

#include "internal.h"
#include "pose_angles.h"
#include "weld_detector_impl.h"

namespace tamo_vision {

using namespace weld;

namespace {

constexpr size_t kMinPoints = 10;

}  // namespace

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
    s.buildEvidence(points);
    if (s.ev.points.size() < kMinPoints) {
        return lvNoneDetected;
    }
    if (!s.read(info).ok()) {
        info = WeldPointInfo();
        return lvNoneDetected;
    }
    return lvOk;
}

// The readings of each family, tried in turn: the first that passes
// every check answers. A check that finds the profile unsafe ends the
// family's turn.
Verdict WeldDetector::Impl::read(WeldPointInfo& info) {
    using Reading = Verdict (Impl::*)(WeldPointInfo&);
    struct Family {
        const char* method;
        Reading readings[3];  // the last ones null where a family has fewer
    };
    static const Family kFamilies[] = {
        {kFillet, {&Impl::fillet, &Impl::filletBead}},
        {kVGroove, {&Impl::vgroove, &Impl::vgrooveBead, &Impl::vgrooveMirrored}},
        {kLap, {&Impl::lap}},
        {kButt, {&Impl::butt, &Impl::buttBead}},
    };
    const Family* family = &kFamilies[0];
    for (const Family& f : kFamilies) {
        family = method == f.method ? &f : family;
    }
    Verdict v;
    for (const Reading reading : family->readings) {
        if (reading == nullptr) {
            break;
        }
        readPoints();
        info = WeldPointInfo();
        v = (this->*reading)(info);
        v = v.ok() ? inRange(info) : v;
        if (v.ok()) {
            return v;
        }
        VORLA_DEBUG("refused by ", v.refused->name, ": ", v.detail);
        if (v.bindsFamily()) {
            return v;
        }
    }
    return v;
}

// The outward normal of a joint face whose trace on the profile runs
// along `trace`. One profile cannot show which way the seam runs, so the
// faces are taken to run along the sensor's y axis (the seam square to
// the stripe in the image).
cv::Vec3d WeldDetector::Impl::faceNormal(const P2& trace, const cv::Vec3d& at, const cv::Vec3d& seam) const {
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
P2 WeldDetector::Impl::squareTrace(const P2& trace, const WeldSensorPoint& at, const cv::Vec3d& seam) const {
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
void WeldDetector::Impl::orient(WeldSensorPoint& w, cv::Vec3d z) const {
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
WeldSensorPoint WeldDetector::Impl::target(const P2& root, const Line& left, const Line& right) const {
    WeldSensorPoint w = toSensor(root);
    const cv::Vec3d at(w.x, w.y, w.z);
    orient(w, faceNormal(left.d, at) + faceNormal(right.d, at));
    return w;
}

WeldSensorPoint WeldDetector::Impl::toSensor(const P2& x) const {
    const cv::Vec3d p = mean + e1 * x.s - e2 * x.h;
    WeldSensorPoint w;
    w.x = p[0];
    w.y = p[1];
    w.z = p[2];
    return w;
}

}  // namespace tamo_vision
