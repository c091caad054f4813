#include "sim/stereo_render.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "vorla/stereo_patterns.h"

namespace sim {
namespace render {

namespace {

namespace pat = tamo_vision::stereo_patterns;

constexpr double kNoHit = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kBlack = 0.08;
constexpr double kWhite = 0.85;

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 unit(const Vec3& a) { return scale(a, 1.0 / norm(a)); }
Vec3 mul(const Mat3& m, const Vec3& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}
Vec3 mulT(const Mat3& m, const Vec3& v) {
    return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
            m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}

// Direction (camera frame, z = 1) of the ray through pixel (u, v).
Vec3 pixelRay(const CameraModel& cam, double u, double v) {
    const double xd = (u - cam.cx) / cam.fx;
    const double yd = (v - cam.cy) / cam.fy;
    const auto& k = cam.distortion;
    double x = xd;
    double y = yd;
    for (int i = 0; i < 20; ++i) {
        const double r2 = x * x + y * y;
        const double radial = 1 + r2 * (k[0] + r2 * (k[1] + r2 * k[4]));
        const double dx = 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
        const double dy = k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
        x = (xd - dx) / radial;
        y = (yd - dy) / radial;
    }
    return {x, y, 1.0};
}

struct Hit {
    double t = kNoHit;
    Vec3 normal{0, 0, 0};
    bool board = false;
};

// Runs fn(row) for every row, spread over the machine's cores.
template <typename Fn>
void forRows(int rows, const Fn& fn) {
    const int threads = std::max(1, std::min(4, static_cast<int>(std::thread::hardware_concurrency())));
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
            for (int r = k; r < rows; r += threads) {
                fn(r);
            }
        });
    }
    for (auto& t : pool) {
        t.join();
    }
}

}  // namespace

StereoScene defaultStereoScene() {
    StereoScene s;
    s.left.fx = 1800;
    s.left.fy = 1800;
    s.left.cx = 640;
    s.left.cy = 512;
    s.left.distortion = {-0.05, 0.08, 0.0003, -0.0002, 0.0};
    s.right.fx = 1810;
    s.right.fy = 1806;
    s.right.cx = 636;
    s.right.cy = 515;
    s.right.distortion = {-0.06, 0.09, -0.0002, 0.0003, 0.0};
    s.right_pose = poseFromList({80.0, 0.5, 1.0, 0.3, -6.0, 0.2});
    s.projector_pose = poseFromList({40.0, -2.0, 0.0, 0.0, -3.0, 0.0});
    s.planes.push_back({{0, 0, 350}, {0, 0, -1}, {0, 0, 0}, {0, 0, 0}});
    return s;
}

StereoScene defaultStereoHeadScene() {
    StereoScene s = defaultStereoScene();
    s.planes = {{{0, 0, 380}, {0, 0, -1}, {0, 0, 0}, {0, 0, 0}}};
    s.spheres.push_back({{-40, -30, 350}, 25});
    s.boxes.push_back({{40, 10, 350}, {120, 90, 380}});
    s.noise = 1.5;
    return s;
}

StereoTruth stereoTruth(const StereoScene& s) {
    StereoTruth t;
    t.intrinsics_left = {s.left.fx, 0, s.left.cx, 0, s.left.fy, s.left.cy, 0, 0, 1};
    t.intrinsics_right = {s.right.fx, 0, s.right.cx, 0, s.right.fy, s.right.cy, 0, 0, 1};
    t.distortion_left.assign(s.left.distortion.begin(), s.left.distortion.end());
    t.distortion_right.assign(s.right.distortion.begin(), s.right.distortion.end());
    const Mat3& Rr = s.right_pose.R;
    t.rotation = {Rr[0], Rr[3], Rr[6], Rr[1], Rr[4], Rr[7], Rr[2], Rr[5], Rr[8]};
    const Vec3 T = scale(mulT(Rr, s.right_pose.t), -1.0);
    t.translation = {T[0], T[1], T[2]};
    if (s.has_board) {
        for (int r = 0; r < s.board_rows; ++r) {
            for (int c = 0; c < s.board_cols; ++c) {
                t.board_corners.push_back(
                    add(mul(s.board_pose.R, {c * s.board_spacing, r * s.board_spacing, 0.0}), s.board_pose.t));
            }
        }
    }
    return t;
}

struct StereoRenderer::View {
    int width = 0;
    int height = 0;
    std::vector<float> ambient;  // albedo times ambient light
    std::vector<float> lit;      // albedo times the projector's full light
    std::vector<float> column;   // projector column at the pixel centre; NaN: unlit
};

namespace {

// Nearest hit of the scene's surfaces.
Hit intersect(const StereoScene& s, const Vec3& o, const Vec3& d) {
    Hit best;
    for (const auto& p : s.planes) {
        const double den = dot(p.normal, d);
        if (std::fabs(den) < 1e-12) {
            continue;
        }
        const double t = dot(p.normal, sub(p.point, o)) / den;
        if (t <= 1e-6 || t >= best.t) {
            continue;
        }
        const Vec3 x = add(o, scale(d, t));
        if (dot(sub(x, p.clip_point), p.clip_dir) < 0) {
            continue;
        }
        best.t = t;
        best.normal = p.normal;
        best.board = false;
    }
    for (const auto& sp : s.spheres) {
        const Vec3 oc = sub(o, sp.centre);
        const double b = dot(oc, d);
        const double c = dot(oc, oc) - sp.radius * sp.radius;
        const double disc = b * b - c;
        if (disc < 0) {
            continue;
        }
        const double t = -b - std::sqrt(disc);
        if (t <= 1e-6 || t >= best.t) {
            continue;
        }
        best.t = t;
        best.normal = unit(sub(add(o, scale(d, t)), sp.centre));
        best.board = false;
    }
    for (const auto& bx : s.boxes) {
        double t0 = -kNoHit;
        double t1 = kNoHit;
        int axis = -1;
        double sign = 0;
        for (int a = 0; a < 3; ++a) {
            const auto i = static_cast<size_t>(a);
            if (std::fabs(d[i]) < 1e-12) {
                if (o[i] < bx.min[i] || o[i] > bx.max[i]) {
                    t0 = kNoHit;
                }
                continue;
            }
            double ta = (bx.min[i] - o[i]) / d[i];
            double tb = (bx.max[i] - o[i]) / d[i];
            double sg = -1;
            if (ta > tb) {
                std::swap(ta, tb);
                sg = 1;
            }
            if (ta > t0) {
                t0 = ta;
                axis = a;
                sign = sg;
            }
            t1 = std::min(t1, tb);
        }
        if (axis < 0 || t0 > t1 || t0 <= 1e-6 || t0 >= best.t) {
            continue;
        }
        best.t = t0;
        best.normal = {0, 0, 0};
        best.normal[static_cast<size_t>(axis)] = sign;
        best.board = false;
    }
    if (s.has_board) {
        const Vec3 n = mul(s.board_pose.R, {0, 0, 1});
        const double den = dot(n, d);
        if (std::fabs(den) > 1e-12) {
            const double t = dot(n, sub(s.board_pose.t, o)) / den;
            if (t > 1e-6 && t < best.t) {
                const Vec3 local = mulT(s.board_pose.R, sub(add(o, scale(d, t)), s.board_pose.t));
                const double m = 1.5 * s.board_spacing;
                if (local[0] >= -m && local[0] <= (s.board_cols - 1) * s.board_spacing + m && local[1] >= -m &&
                    local[1] <= (s.board_rows - 1) * s.board_spacing + m) {
                    best.t = t;
                    best.normal = n;
                    best.board = true;
                }
            }
        }
    }
    return best;
}

double albedoAt(const StereoScene& s, const Vec3& p, bool board) {
    if (board) {
        const Vec3 local = mulT(s.board_pose.R, sub(p, s.board_pose.t));
        const double sp = s.board_spacing;
        const double j = std::floor(local[0] / sp);
        const double i = std::floor(local[1] / sp);
        if (j < -1 || j > s.board_cols - 1 || i < -1 || i > s.board_rows - 1) {
            return kWhite;
        }
        return (static_cast<long long>(i + j) % 2 == 0) ? kBlack : kWhite;
    }
    for (const auto& patch : s.patches) {
        if (p[0] >= patch.x0 && p[0] <= patch.x1 && p[1] >= patch.y0 && p[1] <= patch.y1) {
            return patch.albedo;
        }
    }
    return s.albedo;
}

// What a ray from a camera sees: ambient and projector light (albedo
// included) and the projector column; false without a surface.
bool shade(const StereoScene& s, const Vec3& o, const Vec3& d, double& ambient, double& lit, double& column,
           Vec3* point) {
    const Hit h = intersect(s, o, d);
    if (!std::isfinite(h.t)) {
        return false;
    }
    const Vec3 p = add(o, scale(d, h.t));
    if (point != nullptr) {
        *point = p;
    }
    Vec3 n = h.normal;
    if (dot(n, d) > 0) {
        n = scale(n, -1.0);
    }
    const double albedo = albedoAt(s, p, h.board);
    ambient = albedo * s.ambient;
    lit = 0;
    column = std::numeric_limits<double>::quiet_NaN();
    const Vec3 q = mulT(s.projector_pose.R, sub(p, s.projector_pose.t));
    if (q[2] <= 0) {
        return true;
    }
    const double col = s.projector_fx * q[0] / q[2] + s.projector_cx;
    const double row = s.projector_fy * q[1] / q[2] + s.projector_cy;
    if (col < 0 || col >= pat::kProjectorColumns || row < 0 || row >= pat::kProjectorRows) {
        return true;
    }
    const Vec3 to_proj = sub(s.projector_pose.t, p);
    const double dist = norm(to_proj);
    const Vec3 l = scale(to_proj, 1.0 / dist);
    const double cosine = dot(n, l);
    if (cosine <= 0) {
        return true;
    }
    const Hit blocker = intersect(s, add(p, scale(l, 1e-3)), l);
    if (blocker.t < dist - 2e-3) {
        return true;
    }
    lit = albedo * s.power * cosine;
    column = col;
    return true;
}

}  // namespace

StereoRenderer::StereoRenderer(const StereoScene& scene) : scene_(scene) {
    scene_.supersample = std::max(1, scene_.supersample);
    trace(0);
    trace(1);
    // Truth per left pixel from the pixel-centre rays.
    const CameraModel& cam = scene_.left;
    const size_t n = static_cast<size_t>(cam.width) * static_cast<size_t>(cam.height);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    left_points_.assign(n, Vec3{nan, nan, nan});
    left_lit_seen_.assign(n, 0);
    const Vec3 cr = scene_.right_pose.t;
    forRows(cam.height, [&](int v) {
        for (int u = 0; u < cam.width; ++u) {
            const Vec3 d = unit(pixelRay(cam, u, v));
            double amb = 0;
            double lit = 0;
            double col = 0;
            Vec3 p{0, 0, 0};
            const size_t i = static_cast<size_t>(v) * static_cast<size_t>(cam.width) + static_cast<size_t>(u);
            if (!shade(scene_, {0, 0, 0}, d, amb, lit, col, &p)) {
                continue;
            }
            left_points_[i] = p;
            if (lit <= 0) {
                continue;
            }
            double ur = 0;
            double vr = 0;
            if (!scene_.right.project(mulT(scene_.right_pose.R, sub(p, cr)), ur, vr) || ur < 1 || vr < 1 ||
                ur > scene_.right.width - 2 || vr > scene_.right.height - 2) {
                continue;
            }
            const Vec3 to_p = sub(p, cr);
            const double dist = norm(to_p);
            const Hit h = intersect(scene_, cr, scale(to_p, 1.0 / dist));
            left_lit_seen_[i] = h.t > dist - 1e-2 ? 1 : 0;
        }
    });
}

StereoRenderer::~StereoRenderer() = default;

void StereoRenderer::trace(int camera) {
    const CameraModel& cam = camera == 0 ? scene_.left : scene_.right;
    auto view = std::make_unique<View>();
    view->width = cam.width;
    view->height = cam.height;
    const size_t n = static_cast<size_t>(cam.width) * static_cast<size_t>(cam.height);
    view->ambient.assign(n, 0.0F);
    view->lit.assign(n, 0.0F);
    view->column.assign(n, kNaNf);
    const Vec3 origin = camera == 0 ? Vec3{0, 0, 0} : scene_.right_pose.t;
    const int S = scene_.supersample;
    forRows(cam.height, [&](int v) {
        for (int u = 0; u < cam.width; ++u) {
            const size_t i = static_cast<size_t>(v) * static_cast<size_t>(cam.width) + static_cast<size_t>(u);
            auto toLeft = [&](const Vec3& d) { return unit(camera == 0 ? d : mul(scene_.right_pose.R, d)); };
            double amb = 0;
            double lit = 0;
            double col = 0;
            if (shade(scene_, origin, toLeft(pixelRay(cam, u, v)), amb, lit, col, nullptr) && lit > 0) {
                view->column[i] = static_cast<float>(col);
            }
            if (S > 1) {
                double sa = 0;
                double sl = 0;
                for (int sy = 0; sy < S; ++sy) {
                    for (int sx = 0; sx < S; ++sx) {
                        const double du = (sx + 0.5) / S - 0.5;
                        const double dv = (sy + 0.5) / S - 0.5;
                        double a = 0;
                        double l = 0;
                        double c = 0;
                        if (shade(scene_, origin, toLeft(pixelRay(cam, u + du, v + dv)), a, l, c, nullptr)) {
                            sa += a;
                            sl += l;
                        }
                    }
                }
                amb = sa / (S * S);
                lit = sl / (S * S);
            }
            view->ambient[i] = static_cast<float>(amb);
            view->lit[i] = static_cast<float>(lit);
        }
    });
    views_[camera] = std::move(view);
}

void StereoRenderer::render(int camera, int pattern, std::vector<uint8_t>& pixels, uint64_t frame_number,
                            double gain) const {
    const View& view = *views_[camera == 0 ? 0 : 1];
    const size_t n = view.ambient.size();
    pixels.resize(n);
    std::mt19937_64 rng(frame_number * 2654435761ULL + static_cast<uint64_t>(camera) * 97 +
                        static_cast<uint64_t>(pattern + 1));
    std::normal_distribution<float> noise(0.0F, static_cast<float>(scene_.noise));
    const bool noisy = scene_.noise > 0;
    const float g = static_cast<float>(gain);
    for (size_t i = 0; i < n; ++i) {
        float value = view.ambient[i];
        const float col = view.column[i];
        if (pattern >= 0 && view.lit[i] > 0) {
            // Under supersampling the pattern is taken at the pixel centre.
            value += view.lit[i] * static_cast<float>(std::isnan(col) ? (pattern == pat::kWhite ? 1.0 : 0.0)
                                                                       : pat::brightness(pattern, col));
        }
        value *= g;
        if (noisy) {
            value += noise(rng);
        }
        pixels[i] = static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
    }
}

const std::vector<Vec3>& StereoRenderer::leftPoints() const { return left_points_; }
const std::vector<uint8_t>& StereoRenderer::leftLitAndSeen() const { return left_lit_seen_; }
const std::vector<float>& StereoRenderer::projectorColumns(int camera) const {
    return views_[camera == 0 ? 0 : 1]->column;
}

bool StereoRenderer::castRay(const Vec3& origin, const Vec3& dir, double& t) const {
    const Hit h = intersect(scene_, origin, dir);
    t = h.t;
    return std::isfinite(h.t);
}

StereoFrameSource::StereoFrameSource(std::shared_ptr<const StereoRenderer> renderer)
    : renderer_(std::move(renderer)) {}

bool StereoFrameSource::render(const FrameRequest& request, Image& image) {
    const int camera = request.camera_index == 1 ? 1 : 0;
    const CameraModel& cam = camera == 0 ? renderer_->scene().left : renderer_->scene().right;
    double gain = std::pow(10.0, request.gain / 20.0);
    if (request.exposure_us > 0) {
        gain *= request.exposure_us / kReferenceExposureUs;
    }
    std::vector<uint8_t> grey;
    renderer_->render(camera, request.pattern_index, grey, request.frame_number, gain);
    if (request.cancel != nullptr && request.cancel->load()) {
        return false;
    }
    image.width = cam.width;
    image.height = cam.height;
    image.channels = request.colour ? 3 : 1;
    if (!request.colour) {
        image.data = std::move(grey);
        return true;
    }
    image.data.resize(grey.size() * 3);
    for (size_t i = 0; i < grey.size(); ++i) {
        image.data[i * 3] = grey[i];
        image.data[i * 3 + 1] = grey[i];
        image.data[i * 3 + 2] = grey[i];
    }
    return true;
}

std::shared_ptr<FrameSource> defaultStereoFrameSource() {
    static std::mutex mtx;
    static std::weak_ptr<const StereoRenderer> shared;
    std::lock_guard<std::mutex> lock(mtx);
    auto renderer = shared.lock();
    if (!renderer) {
        renderer = std::make_shared<const StereoRenderer>(defaultStereoHeadScene());
        shared = renderer;
    }
    return std::make_shared<StereoFrameSource>(renderer);
}

}  // namespace render
}  // namespace sim
