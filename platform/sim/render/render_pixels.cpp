/*
 * Turns pixel coordinates into undistorted view rays, light into fixed-point or whole grey levels,
 * and adds a row of noise read from precomputed normal samples, with SSE2 and AVX2 paths for whole
 * blocks and scalar loops for the remainder. Ray tables and noise tables live in function-local
 * static lists, each guarded by its own mutex and limited to four entries, with the oldest entry
 * dropped first. Every noise table is the single normalTable, drawn with a fixed seed and scaled
 * by sigma, so the same sigma always yields the same samples. reloadSceneFile watches the
 * modification time of scene.json and re-parses the file only when that time changes.
 */
#include "render_pixels.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "sim/sim.h"

namespace sim {
namespace render {
namespace pixels {

// Inverts the distortion that CameraModel::project applies, by fixed-point iteration: k[0], k[1]
// and k[4] are the radial terms and k[2] and k[3] the tangential ones. Starting from the distorted
// normalised point, each pass subtracts the tangential terms at the current guess and divides by
// the radial factor there. With all-zero distortion the first pass returns (xd, yd) unchanged and
// stops; the centre pixel (cx, cy) gives (0, 0, 1).
Vec3 pixelRay(const CameraModel& c, double u, double v) {
    const auto& k = c.distortion;
    const double xd = (u - c.cx) / c.fx;
    const double yd = (v - c.cy) / c.fy;
    double x = xd;
    double y = yd;
    // At most 30 passes; if the step never falls below 1e-13, the 30th guess is returned as it
    // stands.
    for (int i = 0; i < 30; ++i) {
        const double r2 = x * x + y * y;
        const double radial = 1 + r2 * (k[0] + r2 * (k[1] + r2 * k[4]));
        const double nx = (xd - 2 * k[2] * x * y - k[3] * (r2 + 2 * x * x)) / radial;
        const double ny = (yd - k[2] * (r2 + 2 * y * y) - 2 * k[3] * x * y) / radial;
        const double change = std::abs(nx - x) + std::abs(ny - y);
        x = nx;
        y = ny;
        if (change < 1e-13) {
            break;
        }
    }
    return {x, y, 1.0};
}

// View rays per pixel depend only on the camera; scenes that share one (a
// test's views, a scripted scene change) share the table.
std::shared_ptr<const std::vector<Vec3>> viewRays(const CameraModel& c) {
    static std::mutex mtx;
    // Keyed on every intrinsic that pixelRay reads plus the image size; the mutex guards only this
    // list, not the building of a table.
    static std::vector<std::pair<CameraModel, std::shared_ptr<const std::vector<Vec3>>>> cache;
    // Exact double comparison: a camera that differs only in its last bit gets a table of its own.
    auto same = [&](const CameraModel& o) {
        return o.width == c.width && o.height == c.height && o.fx == c.fx && o.fy == c.fy && o.cx == c.cx &&
               o.cy == c.cy && o.distortion == c.distortion;
    };
    {
        std::lock_guard<std::mutex> lock(mtx);
        for (const auto& entry : cache) {
            if (same(entry.first)) {
                return entry.second;
            }
        }
    }
    // Built without holding the lock, so lookups for other cameras do not wait for a full image of
    // undistortion. Indexed v * width + u, with pixel centres at integer coordinates (scene.cpp's
    // default cx is (width - 1) / 2).
    auto rays = std::make_shared<std::vector<Vec3>>(static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
    for (int v = 0; v < c.height; ++v) {
        for (int u = 0; u < c.width; ++u) {
            (*rays)[static_cast<size_t>(v) * c.width + u] = pixelRay(c, u, v);
        }
    }
    std::lock_guard<std::mutex> lock(mtx);
    // Hits do not reorder the list, so the entry dropped is the oldest one inserted, not the least
    // recently used.
    if (cache.size() >= 4) {
        cache.erase(cache.begin());
    }
    cache.emplace_back(c, rays);
    return rays;
}

int16_t toFixed(double grey) {
    // Scales by 64 and rounds to nearest into a symmetric range: grey 1.5 gives 96, grey 600 gives
    // 38400, which clamps to 32767.
    return static_cast<int16_t>(std::clamp(std::lround(grey * kFixedOne), -32767L, 32767L));
}

// Standard normal samples, drawn once; frames pick from them at random.
const std::vector<float>& normalTable() {
    // A function-local static, so it is built once on first use and thread-safely. The fixed seed
    // gives every run the same samples, and the 8192 extra entries let rows up to that width read
    // from any offset without wrapping.
    static const std::vector<float> table = [] {
        std::vector<float> t(kNoiseSpan + 8192);
        Random rnd(12345);
        for (auto& v : t) {
            v = static_cast<float>(rnd.normal());
        }
        return t;
    }();
    return table;
}

namespace {

// The latest four tables of one kind by noise level: renderers of the same
// noise (a test's many views, a scene reloaded) share one. `length` says
// how many samples a table holds, `make` builds a missing one.
template <typename Table, typename Length, typename Make>
std::shared_ptr<const Table> keptBySigma(double sigma, size_t size, Length length, Make make) {
    static std::mutex mtx;
    // One mutex and one list per Table type, so the int16 tables and the GreyNoise tables are kept
    // apart. The lock is held through make(), so concurrent requests for a new sigma build it only
    // once.
    static std::vector<std::pair<double, std::shared_ptr<const Table>>> kept;
    std::lock_guard<std::mutex> lock(mtx);
    for (const auto& [s, table] : kept) {
        // Matches sigma exactly and needs at least `size` samples: a longer table serves a
        // narrower row, while a shorter one is passed over and a new table with the same sigma is
        // added beside it.
        if (s == sigma && length(*table) >= size) {
            return table;
        }
    }
    std::shared_ptr<const Table> table = make();
    if (kept.size() >= 4) {
        kept.erase(kept.begin());
    }
    kept.emplace_back(sigma, table);
    return table;
}

}  // namespace

// The normal table at one noise level and row width.
std::shared_ptr<const std::vector<int16_t>> noiseTable(double sigma, int width) {
    // A row starting at any offset below kNoiseSpan reads at most `width` entries past it.
    const size_t size = kNoiseSpan + static_cast<size_t>(width);
    return keptBySigma<std::vector<int16_t>>(
        sigma, size, [](const std::vector<int16_t>& t) { return t.size(); },
        [&] {
            const std::vector<float>& normal = normalTable();
            auto table = std::make_shared<std::vector<int16_t>>(size);
            for (size_t i = 0; i < size; ++i) {
                (*table)[i] = toFixed(sigma * normal[i % normal.size()]);
            }
            return table;
        });
}

// Fixed-point levels of the light at an exposure factor, rounded to the
// nearest; negative light or an unusable exposure (NaN) gives black.
void toLevels(const float* base, const float* laser, float fixed_k, int16_t* out, size_t n) {
    // fixed_k already includes the factor of 64, so light 0.25 + 0.25 with fixed_k 64 gives level
    // 32, half a grey.
    size_t i = 0;
#ifdef __SSE2__
    const __m128 k = _mm_set1_ps(fixed_k);
    const __m128 top = _mm_set1_ps(32767.0F);
    auto level = [&](size_t at) {
        // Four floats per call; two calls give eight int32 values, which packs_epi32 saturates
        // into eight int16 levels.
        const __m128 light = _mm_add_ps(_mm_loadu_ps(base + at), _mm_loadu_ps(laser + at));
        // The minimum passes a NaN on, which converts to the lowest level.
        return _mm_cvtps_epi32(_mm_min_ps(top, _mm_mul_ps(light, k)));
    };
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(level(i), level(i + 4)));
    }
#endif
    for (; i < n; ++i) {
        // Biasing by 32768.5 makes truncation of a positive number round half up: 10.4 becomes
        // 32778.9, stored as 10; 10.5 becomes 32779.0, stored as 11.
        const float shifted = (base[i] + laser[i]) * fixed_k + 32768.5F;
        // A NaN fails the comparison and takes the floor of 1.0, which stores -32767, as does any
        // light that is negative enough.
        const float bounded = shifted > 1.0F ? std::min(shifted, 65535.0F) : 1.0F;
        out[i] = static_cast<int16_t>(static_cast<int32_t>(bounded) - 32768);
    }
}

// One row: level plus noise, to grey.
void addNoise(const int16_t* clean, const int16_t* noise, uint8_t* out, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i one = _mm_set1_epi16(1);
    auto grey = [&](size_t at) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(clean + at));
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise + at));
        const __m128i sum = _mm_adds_epi16(c, z);
        // Same arithmetic as fixedToGrey: a saturating add, then shift by 5, add 1, shift by 1,
        // which is sum / 64 rounded half up. A sum of 96 gives 3, then 4, then 2. packus then
        // clamps the result to 0..255.
        return _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(sum, kFractionBits - 1), one), 1);
    };
    for (; i + 16 <= n; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(grey(i), grey(i + 8)));
    }
#endif
    for (; i < n; ++i) {
        out[i] = fixedToGrey(clean[i], noise[i]);
    }
}

std::shared_ptr<const GreyNoise> greyNoiseTable(double sigma, int width) {
    // A negative width counts as 0. Levels here are whole grey levels, with no factor of 64.
    const size_t size = kNoiseSpan + static_cast<size_t>(std::max(0, width));
    return keptBySigma<GreyNoise>(
        sigma, size, [](const GreyNoise& t) { return std::max(t.narrow.size(), t.wide.size()); },
        [&] {
            const std::vector<float>& normal = normalTable();
            std::vector<int16_t> wide(size);
            // `fits` stays true only if every sample lies in -127..127. Exactly one of narrow or
            // wide is filled, which is why the length check takes the larger of the two sizes.
            bool fits = true;
            for (size_t i = 0; i < size; ++i) {
                const long level = std::lround(sigma * normal[i % normal.size()]);
                wide[i] = static_cast<int16_t>(std::clamp(level, -32767L, 32767L));
                fits = fits && level >= -127 && level <= 127;
            }
            auto table = std::make_shared<GreyNoise>();
            if (fits) {
                // Each int16 narrows to int8 without loss, because `fits` holds.
                table->narrow.assign(wide.begin(), wide.end());
            } else {
                table->wide = std::move(wide);
            }
            return table;
        });
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Only GCC or Clang on x86-64 provide the target attribute and the CPU builtins used below.
#define BRONTAL_GREY_NOISE_AVX2 1
namespace {
// The build targets the baseline x86-64; where the processor has AVX2 the
// byte path takes 32 pixels a step.
__attribute__((target("avx2"))) size_t addGreyNoiseAvx2(const uint8_t* clean, const int8_t* noise, uint8_t* out,
                                                        size_t n) {
    // Same bias trick as the SSE2 path. Clean 250 with noise +10: 250 ^ 0x80 is 122 as signed,
    // plus 10 saturates to 127, and ^ 0x80 gives 255. Clean 5 with noise -10 saturates at -128,
    // which gives 0.
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i white = _mm256_set1_epi8(static_cast<char>(0xFF));
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(clean + i));
        const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(noise + i));
        const __m256i sum = _mm256_xor_si256(_mm256_adds_epi8(_mm256_xor_si256(c, bias), z), bias);
        // cmpeq yields 0xFF wherever clean is already white, and OR keeps those pixels at 255, as
        // greyPlusNoise does.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_or_si256(sum, _mm256_cmpeq_epi8(c, white)));
    }
    // Returns how many pixels it handled, a multiple of 32; the caller continues from there.
    return i;
}
const bool kHasAvx2 = [] {
    // Runs during static initialisation, so the CPU model is initialised explicitly before it is
    // queried.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
}  // namespace
#endif

void addGreyNoise(const uint8_t* clean, const int8_t* noise, uint8_t* out, size_t n) {
    size_t i = 0;
#ifdef BRONTAL_GREY_NOISE_AVX2
    // The AVX2 pass leaves fewer than 32 pixels; SSE2 takes at most one 16-pixel block of those,
    // and the scalar loop finishes the rest.
    if (kHasAvx2) {
        i = addGreyNoiseAvx2(clean, noise, out, n);
    }
#endif
#ifdef __SSE2__
    // Unsigned grey moved into the signed range adds the noise with the
    // byte's own saturation: clamp(clean + noise, 0, 255) in one step.
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i white = _mm_set1_epi8(static_cast<char>(0xFF));
    for (; i + 16 <= n; i += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(clean + i));
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise + i));
        const __m128i sum = _mm_xor_si128(_mm_adds_epi8(_mm_xor_si128(c, bias), z), bias);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(sum, _mm_cmpeq_epi8(c, white)));
    }
#endif
    for (; i < n; ++i) {
        out[i] = greyPlusNoise(clean[i], noise[i]);
    }
}

void addGreyNoise(const uint8_t* clean, const int16_t* noise, uint8_t* out, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i white = _mm_set1_epi8(static_cast<char>(0xFF));
    for (; i + 16 <= n; i += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(clean + i));
        // Clean bytes are widened to 16 bits by unpacking with zero, then added to the noise with
        // saturation: clean 200 with noise 300 gives 500, which packus clamps to 255.
        const __m128i lo = _mm_adds_epi16(_mm_unpacklo_epi8(c, zero),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise + i)));
        const __m128i hi = _mm_adds_epi16(_mm_unpackhi_epi8(c, zero),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise + i + 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_or_si128(_mm_packus_epi16(lo, hi), _mm_cmpeq_epi8(c, white)));
    }
#endif
    for (; i < n; ++i) {
        out[i] = greyPlusNoise(clean[i], noise[i]);
    }
}

// The stamp is the modification time in nanoseconds, or -1 when the file cannot be stat'ed. A
// missing directory, or an unchanged stamp, returns false without reading anything.
bool reloadSceneFile(long long& stamp_seen, nlohmann::json& scene) {
    const std::string dir = directory();
    if (dir.empty()) {
        return false;
    }
    const std::string path = dir + "/scene.json";
    struct stat st {};
    long long stamp = -1;
    if (::stat(path.c_str(), &st) == 0) {
        stamp = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    // With stamp_seen starting at -1 and no file present, this returns at once and `scene` is left
    // untouched; a file that disappears later turns into -1 and empties the scene.
    if (stamp == stamp_seen) {
        return false;
    }
    stamp_seen = stamp;
    nlohmann::json next = nlohmann::json::object();
    if (stamp >= 0) {
        std::ifstream in(path);
        // With exceptions off, a parse error yields a discarded value instead of throwing.
        next = nlohmann::json::parse(in, nullptr, false);
        if (next.is_discarded() || !next.is_object()) {
            std::fprintf(stderr, "sim: %s is not a JSON object; ignored\n", path.c_str());
            next = nlohmann::json::object();
        }
    }
    // A file touched without any change updates stamp_seen but reports no change.
    if (next == scene) {
        return false;
    }
    scene = next;
    return true;
}

}  // namespace pixels
}  // namespace render
}  // namespace sim
