// The line-laser head's tracer: each pixel's view ray against the joint,
// board, spheres and wall, lit by the laser sheet (and its mirror images),
// then a frame's exposure, noise and spatter.
#include "sim/render.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry.h"
#include "joint.h"
#include "render_pixels.h"

namespace sim {
namespace render {

using namespace geo;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Hit {
    double t = kInf;
    Vec3 normal{0, 0, 1};
    double albedo = 0.8;
};

uint32_t hashMix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
}

using pixels::Random;

// The generator's step is linear over the bits of its state, so n steps at
// once are one 64 x 64 bit matrix: column j is where bit j alone goes.
struct Leap {
    std::array<uint64_t, 64> column{};
    uint64_t apply(uint64_t state) const {
        uint64_t out = 0;
        for (int j = 0; state != 0; ++j, state >>= 1) {
            if ((state & 1) != 0) {
                out ^= column[static_cast<size_t>(j)];
            }
        }
        return out;
    }
    Leap then(const Leap& next) const {
        Leap both;
        for (size_t j = 0; j < 64; ++j) {
            both.column[j] = next.apply(column[j]);
        }
        return both;
    }
};

Leap leapOf(uint64_t steps) {
    Leap one;
    Leap result;
    for (size_t j = 0; j < 64; ++j) {
        Random r(0);
        r.state = uint64_t{1} << j;
        one.column[j] = r.next();
        result.column[j] = uint64_t{1} << j;
    }
    for (; steps != 0; steps >>= 1) {
        if ((steps & 1) != 0) {
            result = result.then(one);
        }
        one = one.then(one);
    }
    return result;
}

}  // namespace

// Per-pixel view rays (undistorted once per camera), the joint's solids and
// scratch buffers.
struct Renderer::Cache {
    std::shared_ptr<const std::vector<Vec3>> rays;
    std::vector<Polygon> solids;
    // The scene is still between frames: its light is traced once for the
    // laser off and once for the last laser power, and each frame adds its
    // own noise, so switching the laser costs no new trace.
    struct Lit {
        double power = -1.0;
        std::vector<float> laser;  // laser light per pixel, before noise
        std::vector<float> base;   // ambient light per pixel
        std::vector<int> stripe_row;
        // The light at the exposure factor `scale`, in fixed point: an
        // exposure or gain change rescales it instead of tracing again.
        double scale = -1.0;
        std::vector<int16_t> clean;
    };
    Lit off;
    Lit on;
    Lit& slot(double power) { return power > 0 ? on : off; }
    // The scene's noise in fixed point; each row of a frame reads it from
    // its own random offset.
    std::shared_ptr<const std::vector<int16_t>> noise;
    // Spatter is drawn from the generator as it stands after one draw per
    // pixel, so a frame number keeps its droplets wherever it is rendered.
    Leap past_pixels;
};

using namespace pixels;

Renderer::Renderer(const Scene& scene) : scene_(scene), cache_(std::make_unique<Cache>()) {
    cache_->rays = viewRays(scene_.camera);
    cache_->noise = noiseTable(scene_.noise, scene_.camera.width);
    cache_->past_pixels =
        leapOf(static_cast<uint64_t>(scene_.camera.width) * static_cast<uint64_t>(scene_.camera.height));
    if (scene_.has_joint) {
        cache_->solids = jointSolids(scene_);
    }
}

Renderer::~Renderer() = default;

namespace {

// Nearest surface along origin + t * dir (t > min_t) among the scene's objects.
Hit nearest(const Scene& s, const std::vector<Polygon>& solids, const Vec3& origin, const Vec3& dir, double min_t) {
    Hit hit;
    if (s.has_joint) {
        const Vec3 o = mulT(s.joint_pose.R, sub(origin, s.joint_pose.t));
        const Vec3 d = mulT(s.joint_pose.R, dir);
        for (const auto& poly : solids) {
            for (size_t i = 0; i < poly.size(); ++i) {
                const auto& a = poly[i];
                const auto& b = poly[(i + 1) % poly.size()];
                const double ex = b[0] - a[0];
                const double ez = b[1] - a[1];
                const double det = d[0] * (-ez) - d[2] * (-ex);
                if (std::abs(det) < 1e-12) {
                    continue;
                }
                const double px = a[0] - o[0];
                const double pz = a[1] - o[2];
                const double t = (px * (-ez) - pz * (-ex)) / det;
                const double w = (d[0] * pz - d[2] * px) / det;
                if (t <= min_t || t >= hit.t || w < 0 || w > 1) {
                    continue;
                }
                if (std::abs(o[1] + t * d[1]) > kHalfLength) {
                    continue;
                }
                Vec3 n = unit(Vec3{-ez, 0, ex});
                n = mul(s.joint_pose.R, n);
                if (dot(n, dir) > 0) {
                    n = scale(n, -1);
                }
                hit.t = t;
                hit.normal = n;
                hit.albedo = 0.8;
            }
        }
    }
    if (s.has_board) {
        const Vec3 n{s.board_pose.R[2], s.board_pose.R[5], s.board_pose.R[8]};
        const double denom = dot(n, dir);
        if (std::abs(denom) > 1e-12) {
            const double t = dot(n, sub(s.board_pose.t, origin)) / denom;
            if (t > min_t && t < hit.t) {
                const Vec3 local = mulT(s.board_pose.R, sub(add(origin, scale(dir, t)), s.board_pose.t));
                const double sp = s.board_spacing;
                if (local[0] >= -2 * sp && local[0] <= (s.board_cols + 1) * sp && local[1] >= -2 * sp &&
                    local[1] <= (s.board_rows + 1) * sp) {
                    hit.t = t;
                    hit.normal = denom > 0 ? scale(n, -1) : n;
                    // Checker squares box-filtered over the pixel's footprint
                    // on the board, so corners keep their sub-pixel position.
                    double albedo = 0.9;
                    if (local[0] >= -sp && local[0] <= s.board_cols * sp && local[1] >= -sp &&
                        local[1] <= s.board_rows * sp) {
                        const double foot = t / s.camera.fx / std::max(0.2, std::abs(denom));
                        auto wave = [&](double x) {
                            const double cell = std::floor(x / sp);
                            const double frac = x - cell * sp;
                            const double edge = std::min(frac, sp - frac);
                            const double sign = (static_cast<long long>(cell) % 2 == 0) ? 1.0 : -1.0;
                            const double ramp = std::clamp(edge / foot + 0.5, 0.0, 1.0) * 2 - 1;
                            return sign * ramp;
                        };
                        const double g = wave(local[0]) * wave(local[1]);
                        albedo = 0.15 + 0.75 * (0.5 - 0.5 * g);
                    }
                    hit.albedo = albedo;
                }
            }
        }
    }
    for (const auto& sp : s.spheres) {
        const Vec3 oc = sub(origin, sp.centre);
        const double b = dot(oc, dir);
        const double dd = dot(dir, dir);
        const double disc = b * b - dd * (dot(oc, oc) - sp.radius * sp.radius);
        if (disc < 0) {
            continue;
        }
        const double t = (-b - std::sqrt(disc)) / dd;
        if (t > min_t && t < hit.t) {
            hit.t = t;
            hit.normal = unit(sub(add(origin, scale(dir, t)), sp.centre));
            hit.albedo = 0.7;
        }
    }
    if (s.has_background && std::abs(dir[2]) > 1e-12) {
        const double t = (s.background_z - origin[2]) / dir[2];
        if (t > min_t && t < hit.t) {
            hit.t = t;
            hit.normal = {0, 0, -1};
            hit.albedo = 0.3;
        }
    }
    return hit;
}

}  // namespace

bool Renderer::trace(double power, const std::atomic<bool>* cancel) {
    const Scene& s = scene_;
    const int W = s.camera.width;
    const int H = s.camera.height;
    const size_t count = static_cast<size_t>(W) * static_cast<size_t>(H);
    Cache& c = *cache_;
    Cache::Lit& lit = c.slot(power);
    lit.laser.assign(count, 0.0F);
    lit.base.assign(count, 0.0F);
    lit.stripe_row.assign(static_cast<size_t>(W), -1000);
    lit.power = power;
    lit.scale = -1.0;
    std::vector<float> best(static_cast<size_t>(W), 0.0F);
    const Vec3 n{s.laser_plane[0], s.laser_plane[1], s.laser_plane[2]};
    const double d = s.laser_plane[3];
    const double sigma = s.laser_sigma;
    // The second stripe: the sheet's light mirrored off the work piece and
    // landing a few millimetres along the seam.
    const Vec3 reflection_shift{0, 4.0, 0};
    const Vec3 camera{0, 0, 0};
    // The shiny face as a mirror: the emitter and the sheet mirrored in its
    // plane light whatever the face's reflection reaches.
    const auto face = mirrorFace(s);
    const Vec3 face_a = add(s.joint_pose.t, mul(s.joint_pose.R, Vec3{face[0][0], 0, face[0][1]}));
    const Vec3 face_b = add(s.joint_pose.t, mul(s.joint_pose.R, Vec3{face[1][0], 0, face[1][1]}));
    Vec3 face_n = {-(face[1][1] - face[0][1]), 0, face[1][0] - face[0][0]};
    if (face_n[2] < 0) {
        face_n = scale(face_n, -1);
    }
    face_n = mul(s.joint_pose.R, unit(face_n));
    const Vec3 face_y{s.joint_pose.R[1], s.joint_pose.R[4], s.joint_pose.R[7]};
    const Vec3 face_along = unit(sub(face_b, face_a));
    const double face_len = std::sqrt(dot(sub(face_b, face_a), sub(face_b, face_a)));
    auto mirrored = [&](const Vec3& p) { return sub(p, scale(face_n, 2 * dot(face_n, sub(p, face_a)))); };
    const Vec3 mirror_origin = mirrored(s.laser_origin);
    const Vec3 mirror_n = sub(n, scale(face_n, 2 * dot(n, face_n)));
    const double mirror_d = -dot(mirror_n, mirrored(scale(n, -d)));
    for (int v = 0; v < H; ++v) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            lit.power = -1.0;  // half traced: the next frame traces again
            return false;
        }
        for (int u = 0; u < W; ++u) {
            const size_t i = static_cast<size_t>(v) * W + u;
            const Vec3& dir = (*c.rays)[i];
            const Hit hit = nearest(s, c.solids, camera, dir, 1e-6);
            if (hit.t == kInf) {
                continue;
            }
            const Vec3 p = scale(dir, hit.t);
            // Diffuse light from round the camera.
            const double facing = std::abs(dot(hit.normal, unit(dir)));
            lit.base[i] = static_cast<float>(s.ambient * s.falloff.at(p) * hit.albedo * facing);
            if (power <= 0) {
                continue;
            }
            double light = 0;
            const double off = dot(n, p) + d;
            if (std::abs(off) < 4 * sigma) {
                const Vec3 to_laser = sub(s.laser_origin, p);
                const double dist = std::sqrt(dot(to_laser, to_laser));
                const Vec3 l = scale(to_laser, 1.0 / dist);
                const double incidence = dot(hit.normal, l);
                // Lit only where the emitter sees the point.
                if (incidence > 0) {
                    const Hit block = nearest(s, c.solids, p, l, 1e-4);
                    if (block.t >= dist - 1e-3) {
                        light = power * hit.albedo * (0.3 + 0.7 * incidence) * std::exp(-off * off / (2 * sigma * sigma));
                    }
                }
            }
            if (s.mirror > 0 && s.has_joint && dot(face_n, sub(p, face_a)) > 1e-3) {
                const double off3 = dot(mirror_n, p) + mirror_d;
                const Vec3 to_image = sub(mirror_origin, p);
                const double incidence = dot(hit.normal, unit(to_image));
                const double across = dot(face_n, to_image);
                if (std::abs(off3) < 4 * sigma && incidence > 0 && std::abs(across) > 1e-9) {
                    // Only light that met the face itself, not its plane.
                    const Vec3 via = add(p, scale(to_image, -dot(face_n, sub(p, face_a)) / across));
                    const double u = dot(sub(via, face_a), face_along);
                    if (u >= 0 && u <= face_len && std::abs(dot(sub(via, s.joint_pose.t), face_y)) <= kHalfLength) {
                        light += s.mirror * power * hit.albedo * (0.3 + 0.7 * incidence) *
                                 std::exp(-off3 * off3 / (2 * sigma * sigma));
                    }
                }
            }
            if (s.reflection > 0) {
                const double off2 = dot(n, add(p, reflection_shift)) + d;
                if (std::abs(off2) < 4 * sigma) {
                    light += s.reflection * power * hit.albedo * std::exp(-off2 * off2 / (2 * sigma * sigma));
                }
            }
            lit.laser[i] = static_cast<float>(light);
            if (light > best[static_cast<size_t>(u)]) {
                best[static_cast<size_t>(u)] = static_cast<float>(light);
                lit.stripe_row[static_cast<size_t>(u)] = v;
            }
        }
    }
    return true;
}

bool Renderer::render(const Exposure& ex, std::vector<uint8_t>& pixels, const std::atomic<bool>* cancel) {
    const Scene& s = scene_;
    const int W = s.camera.width;
    const int H = s.camera.height;
    const size_t count = static_cast<size_t>(W) * static_cast<size_t>(H);
    Cache& c = *cache_;
    const double power = ex.laser_on ? s.laser_power * std::clamp(ex.duty, 0.0, 1.0) : 0.0;
    if (c.slot(power).power != power && !trace(power, cancel)) {
        return false;
    }
    Cache::Lit& lit = c.slot(power);
    const double gain = std::pow(10.0, ex.gain_db / 20.0);
    const double k = (ex.exposure_us > 0 ? ex.exposure_us / s.exposure_reference : 1.0) * gain;
    if (lit.scale != k) {
        lit.clean.resize(count);
        toLevels(lit.base.data(), lit.laser.data(), static_cast<float>(k * kFixedOne), lit.clean.data(), count);
        lit.scale = k;
    }
    pixels.resize(count);
    Random rnd(hashMix(ex.frame_number + 1));
    Random spatter = rnd;
    spatter.state = c.past_pixels.apply(rnd.state);
    const int16_t* noise = c.noise->data();
    for (int v = 0; v < H; ++v) {
        const size_t row = static_cast<size_t>(v) * static_cast<size_t>(W);
        const size_t offset = static_cast<size_t>(rnd.next() >> (64 - kNoiseOffsetBits));
        addNoise(lit.clean.data() + row, noise + offset, pixels.data() + row, static_cast<size_t>(W));
    }
    auto droplet = [&](int cu, int cv, double radius, double peak) {
        const int reach = static_cast<int>(std::ceil(2 * radius));
        for (int v = std::max(0, cv - reach); v <= std::min(H - 1, cv + reach); ++v) {
            for (int u = std::max(0, cu - reach); u <= std::min(W - 1, cu + reach); ++u) {
                const double r2 = (u - cu) * (u - cu) + (v - cv) * (v - cv);
                const double value = peak * std::exp(-r2 / (2 * radius * radius / 4));
                uint8_t& px = pixels[static_cast<size_t>(v) * W + u];
                px = static_cast<uint8_t>(std::max<double>(px, std::min(255.0, value)));
            }
        }
    };
    // Spatter: bright droplets, kept off the stripe itself.
    for (int drop = 0; drop < s.spatter && power > 0; ++drop) {
        const double radius = 1.5 + 2.5 * spatter.uniform();
        const int cu = static_cast<int>(spatter.uniform() * W);
        const int cv = static_cast<int>(spatter.uniform() * H);
        const double peak = 180 + 75 * spatter.uniform();
        const int reach = static_cast<int>(std::ceil(2 * radius));
        bool near_stripe = false;
        for (int u = std::max(0, cu - reach); u <= std::min(W - 1, cu + reach); ++u) {
            if (std::abs(lit.stripe_row[static_cast<size_t>(u)] - cv) < reach + 10) {
                near_stripe = true;
            }
        }
        if (!near_stripe) {
            droplet(cu, cv, radius, peak);
        }
    }
    // Droplets that landed on the stripe or touch it: centres 0 to 6 px
    // from its brightest row, above or below.
    for (int drop = 0; drop < s.spatter_on_stripe && power > 0; ++drop) {
        const double radius = 1.5 + 2.5 * spatter.uniform();
        int cu = static_cast<int>(spatter.uniform() * W);
        for (int tries = 0; tries < 8 && lit.stripe_row[static_cast<size_t>(cu)] < 0; ++tries) {
            cu = static_cast<int>(spatter.uniform() * W);
        }
        const double side = spatter.uniform() < 0.5 ? -1.0 : 1.0;
        const int cv = lit.stripe_row[static_cast<size_t>(cu)] + static_cast<int>(std::lround(side * 6 * spatter.uniform()));
        const double peak = 180 + 75 * spatter.uniform();
        if (lit.stripe_row[static_cast<size_t>(cu)] >= 0) {
            droplet(cu, cv, radius, peak);
        }
    }
    return true;
}

}  // namespace render
}  // namespace sim
