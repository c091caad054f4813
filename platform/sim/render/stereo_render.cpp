#include "sim/stereo_render.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "render_pixels.h"
#include "geometry.h"
#include "vorla/stereo_patterns.h"

namespace sim {
namespace render {

namespace {

namespace pat = tamo_vision::stereo_patterns;

constexpr double kNoHit = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kBlack = 0.08;
constexpr double kWhite = 0.85;
constexpr float kFixedOne = static_cast<float>(pixels::kFixedOne);

// A parameter named `pixels` hides the namespace in the frame functions.
namespace px = pixels;
using pixels::kNoiseSpan;
using pixels::pixelRay;
using namespace geo;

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

// Noise-free frames per camera and pattern (the last gain asked for) in
// whole grey levels, and the scene's noise in whole levels.
struct StereoRenderer::PatternCache {
    static constexpr int kSlots = pat::kPatternCount + 1;  // the dark projector first
    std::mutex mtx;
    double gain[2][kSlots] = {};
    std::shared_ptr<const std::vector<uint8_t>> clean[2][kSlots];
    std::shared_ptr<const pixels::GreyNoise> noise;
};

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
        if (dot(sub(x, p.clip_point), p.clip_dir) < 0 || dot(sub(x, p.clip2_point), p.clip2_dir) < 0) {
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

// One axis of the board's squares averaged over [x - w, x + w]: the share
// inside the squared area [lo, hi) and the mean of the square wave (+1 on
// squares with an even index, -1 on odd ones) there.
void squareWave(double x, double w, double lo, double hi, double sp, double& inside, double& wave) {
    if (!(w > 1e-9)) {
        const bool in = x >= lo && x < hi;
        inside = in ? 1.0 : 0.0;
        wave = in ? ((static_cast<long long>(std::floor(x / sp)) % 2 == 0) ? 1.0 : -1.0) : 0.0;
        return;
    }
    // The wave's integral from 0 is a triangle wave.
    auto integral = [sp](double t) {
        double m = std::fmod(t, 2 * sp);
        if (m < 0) {
            m += 2 * sp;
        }
        return sp - std::fabs(m - sp);
    };
    const double a = std::clamp(x - w, lo, hi);
    const double b = std::clamp(x + w, lo, hi);
    inside = (b - a) / (2 * w);
    wave = (integral(b) - integral(a)) / (2 * w);
}

// Albedo of the board around local (x, y), averaged over a box of half-sizes
// wx, wy: the squares' edges come out antialiased without supersampling.
// Outside the squares (the first and last row and column of squares are
// half cut by the inner corners' grid) the board is white. The box average
// of a product of two one-axis functions is the product of their averages,
// which keeps this exact for a box along the board's axes.
double boardAlbedo(const StereoScene& s, double x, double y, double wx, double wy) {
    const double sp = s.board_spacing;
    double ix = 0;
    double sx = 0;
    double iy = 0;
    double sy = 0;
    squareWave(x, wx, -sp, s.board_cols * sp, sp, ix, sx);
    squareWave(y, wy, -sp, s.board_rows * sp, sp, iy, sy);
    // +1 white, -1 black: black where both waves agree inside the squares.
    const double c = 1.0 - ix * iy - sx * sy;
    return 0.5 * (kWhite + kBlack) + 0.5 * (kWhite - kBlack) * c;
}

// The neighbouring pixels' rays (left frame, any length) of a ray: the
// pixel's footprint on a board.
struct Footprint {
    Vec3 du;
    Vec3 dv;
};

double albedoAt(const StereoScene& s, const Vec3& o, const Vec3& p, bool board, const Footprint* fp) {
    if (board) {
        const Vec3 local = mulT(s.board_pose.R, sub(p, s.board_pose.t));
        double wx = 0;
        double wy = 0;
        if (fp != nullptr) {
            const Vec3 n = mul(s.board_pose.R, {0, 0, 1});
            auto onBoard = [&](const Vec3& d, Vec3& out) {
                const double den = dot(n, d);
                if (std::fabs(den) < 1e-12) {
                    return false;
                }
                out = mulT(s.board_pose.R, sub(add(o, scale(d, dot(n, sub(s.board_pose.t, o)) / den)), s.board_pose.t));
                return true;
            };
            Vec3 lu{0, 0, 0};
            Vec3 lv{0, 0, 0};
            if (onBoard(fp->du, lu) && onBoard(fp->dv, lv)) {
                // The footprint's bounding box: half a pixel each way.
                wx = 0.5 * (std::fabs(lu[0] - local[0]) + std::fabs(lv[0] - local[0]));
                wy = 0.5 * (std::fabs(lu[1] - local[1]) + std::fabs(lv[1] - local[1]));
                wx = std::min(wx, s.board_spacing);
                wy = std::min(wy, s.board_spacing);
            }
        }
        return boardAlbedo(s, local[0], local[1], wx, wy);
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
           Vec3* point, const Footprint* fp = nullptr) {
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
    const double albedo = albedoAt(s, o, p, h.board, fp);
    ambient = albedo * s.ambient * s.falloff.at(p);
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

StereoRenderer::StereoRenderer(const StereoScene& scene) : scene_(scene), cache_(std::make_unique<PatternCache>()) {
    scene_.supersample = std::max(1, scene_.supersample);
    cache_->noise = pixels::greyNoiseTable(scene_.noise, std::max(scene_.left.width, scene_.right.width));
    trace(0);
    trace(1);
}

// Truth per left pixel from the pixel-centre rays; made when first asked for
// (board views never need it).
void StereoRenderer::traceTruth() const {
    const CameraModel& cam = scene_.left;
    const size_t n = static_cast<size_t>(cam.width) * static_cast<size_t>(cam.height);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    left_points_.assign(n, Vec3{nan, nan, nan});
    left_lit_seen_.assign(n, 0);
    const Vec3 cr = scene_.right_pose.t;
    const auto rays = pixels::viewRays(cam);
    forRows(cam.height, [&](int v) {
        for (int u = 0; u < cam.width; ++u) {
            const Vec3 d = unit((*rays)[static_cast<size_t>(v) * static_cast<size_t>(cam.width) + static_cast<size_t>(u)]);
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
    const auto rays = pixels::viewRays(cam);
    forRows(cam.height, [&](int v) {
        for (int u = 0; u < cam.width; ++u) {
            const size_t i = static_cast<size_t>(v) * static_cast<size_t>(cam.width) + static_cast<size_t>(u);
            auto toLeft = [&](const Vec3& d) { return unit(camera == 0 ? d : mul(scene_.right_pose.R, d)); };
            double amb = 0;
            double lit = 0;
            double col = 0;
            const Vec3 ray = (*rays)[i];
            const Footprint fp{toLeft(add(ray, {1.0 / cam.fx, 0, 0})), toLeft(add(ray, {0, 1.0 / cam.fy, 0}))};
            if (shade(scene_, origin, toLeft(ray), amb, lit, col, nullptr, S > 1 ? nullptr : &fp) && lit > 0) {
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

namespace {


// Noise-free grey of one pixel under a pattern at a gain: the light in fixed
// point, rounded to the nearest level once.
inline uint8_t cleanGrey(float ambient, float lit, float column, int pattern, float gain) {
    float value = ambient;
    if (pattern >= 0 && lit > 0) {
        // Under supersampling the pattern is taken at the pixel centre.
        value += lit * static_cast<float>(std::isnan(column) ? (pattern == pat::kWhite ? 1.0 : 0.0)
                                                             : pat::brightness(pattern, column));
    }
    const float fixed = std::min(value * gain * kFixedOne, 32767.0F);
    return px::fixedToGrey(fixed > 0 ? static_cast<int>(std::lround(fixed)) : 0, 0);
}

// Where each row of a frame reads its noise: a fixed function of the frame
// number, camera and pattern, so a frame is the same however it is drawn.
struct RowNoise {
    uint64_t state;
    RowNoise(uint64_t frame_number, int camera, int pattern)
        : state(frame_number * 2654435761ULL + static_cast<uint64_t>(camera) * 97 +
                static_cast<uint64_t>(pattern + 1)) {}
    size_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
        return static_cast<size_t>((z ^ (z >> 31U)) % kNoiseSpan);
    }
};

}  // namespace

std::shared_ptr<const std::vector<uint8_t>> StereoRenderer::cleanFrame(int camera, int pattern, double gain) const {
    const size_t slot = static_cast<size_t>(std::clamp(pattern, -1, pat::kPatternCount - 1) + 1);
    const size_t c = camera == 0 ? 0 : 1;
    std::lock_guard<std::mutex> lock(cache_->mtx);
    auto& entry = cache_->clean[c][slot];
    if (entry && cache_->gain[c][slot] == gain) {
        return entry;
    }
    const View& view = *views_[c];
    auto frame = std::make_shared<std::vector<uint8_t>>(view.ambient.size());
    const float g = static_cast<float>(gain);
    const int p = static_cast<int>(slot) - 1;
    for (size_t i = 0; i < frame->size(); ++i) {
        (*frame)[i] = cleanGrey(view.ambient[i], view.lit[i], view.column[i], p, g);
    }
    entry = frame;
    cache_->gain[c][slot] = gain;
    return entry;
}

namespace {
// A shot cycles through more kept frames than the caches hold, so most
// frames come from memory; the processor's own prefetch stops at each page,
// and a row is a fraction of one. Asking for the rows about a page ahead
// keeps the reads streaming (the figures are in bench/README.md).
constexpr size_t kPrefetchRows = 3;
constexpr size_t kCacheLine = 64;
}  // namespace

void StereoRenderer::render(int camera, int pattern, std::vector<uint8_t>& pixels, uint64_t frame_number,
                            double gain) const {
    const int c = camera == 0 ? 0 : 1;
    const auto clean = cleanFrame(c, pattern, gain);
    const View& view = *views_[c];
    const size_t width = static_cast<size_t>(view.width);
    pixels.resize(clean->size());
    RowNoise rows(frame_number, c, pattern);
    const px::GreyNoise& noise = *cache_->noise;
    for (size_t r = 0; r < static_cast<size_t>(view.height); ++r) {
        const size_t at = rows.next();
        if (r + kPrefetchRows < static_cast<size_t>(view.height)) {
            const uint8_t* ahead = clean->data() + (r + kPrefetchRows) * width;
            for (size_t x = 0; x < width; x += kCacheLine) {
                __builtin_prefetch(ahead + x);
            }
        }
        if (noise.wide.empty()) {
            px::addGreyNoise(clean->data() + r * width, noise.narrow.data() + at, pixels.data() + r * width, width);
        } else {
            px::addGreyNoise(clean->data() + r * width, noise.wide.data() + at, pixels.data() + r * width, width);
        }
    }
}

void StereoRenderer::renderReference(int camera, int pattern, std::vector<uint8_t>& pixels, uint64_t frame_number,
                                     double gain) const {
    const int c = camera == 0 ? 0 : 1;
    const View& view = *views_[c];
    const size_t width = static_cast<size_t>(view.width);
    pixels.resize(view.ambient.size());
    RowNoise rows(frame_number, c, pattern);
    const int p = std::clamp(pattern, -1, pat::kPatternCount - 1);
    const px::GreyNoise& noise = *cache_->noise;
    for (size_t r = 0; r < static_cast<size_t>(view.height); ++r) {
        const size_t at = rows.next();
        for (size_t x = 0; x < width; ++x) {
            const size_t i = r * width + x;
            const int level = noise.wide.empty() ? noise.narrow[at + x] : noise.wide[at + x];
            pixels[i] = px::greyPlusNoise(
                cleanGrey(view.ambient[i], view.lit[i], view.column[i], p, static_cast<float>(gain)), level);
        }
    }
}

const std::vector<Vec3>& StereoRenderer::leftPoints() const {
    std::call_once(truth_once_, [this] { traceTruth(); });
    return left_points_;
}
const std::vector<uint8_t>& StereoRenderer::leftLitAndSeen() const {
    std::call_once(truth_once_, [this] { traceTruth(); });
    return left_lit_seen_;
}
const std::vector<float>& StereoRenderer::projectorColumns(int camera) const {
    return views_[camera == 0 ? 0 : 1]->column;
}

bool StereoRenderer::castRay(const Vec3& origin, const Vec3& dir, double& t) const {
    const Hit h = intersect(scene_, origin, dir);
    t = h.t;
    return std::isfinite(h.t);
}

StereoFrameSource::StereoFrameSource(std::shared_ptr<const StereoRenderer> renderer)
    : head_(std::make_shared<StereoHead>(std::move(renderer))) {}

StereoFrameSource::StereoFrameSource(std::shared_ptr<StereoHead> head) : head_(std::move(head)) {}

bool StereoFrameSource::render(const FrameRequest& request, Image& image) {
    const int camera = request.camera_index == 1 ? 1 : 0;
    uint64_t generation = 0;
    const auto renderer = head_->current(&generation);
    const CameraModel& cam = camera == 0 ? renderer->scene().left : renderer->scene().right;
    double gain = std::pow(10.0, request.gain / 20.0);
    if (request.exposure_us > 0) {
        gain *= request.exposure_us / kReferenceExposureUs;
    }
    std::vector<uint8_t> grey;
    renderer->render(camera, request.pattern_index, grey, request.frame_number, gain);
    if (request.cancel != nullptr && request.cancel->load()) {
        return false;
    }
    if (camera == 1) {
        // The right sensor is mounted upside down: turning the upright image
        // by 180 degrees is reversing its pixel order.
        std::reverse(grey.begin(), grey.end());
    }
    if (shown_generation_[camera].exchange(generation) != generation) {
        logEvent("render", "camera " + std::to_string(camera) + " frame " + std::to_string(request.frame_number) +
                               " scene " + std::to_string(generation));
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
    static std::weak_ptr<StereoHead> shared;
    static nlohmann::json shared_base;
    const nlohmann::json& desc = description();
    const nlohmann::json base = desc.contains("scene") ? desc["scene"] : nlohmann::json();
    std::lock_guard<std::mutex> lock(mtx);
    auto head = shared.lock();
    if (!head || shared_base != base) {
        head = std::make_shared<StereoHead>(base);
        shared = head;
        shared_base = base;
    }
    // Ready before the first frame: a camera in trigger mode must not spend
    // its first exposure on tracing the scene (it would miss triggers).
    head->current();
    return std::make_shared<StereoFrameSource>(head);
}

}  // namespace render
}  // namespace sim
