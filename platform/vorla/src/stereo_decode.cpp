#include "stereo_decode.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>

#include "internal.h"
#include "vorla/stereo.h"
#include "vorla/stereo_patterns.h"

namespace tamo_vision {

namespace pat = stereo_patterns;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Pixels whose sinusoid swings less than this (grey levels, half the peak to
// peak) see the projector too weakly: shadow, dark surface or ambient only.
constexpr float kMinModulation = 8.0F;
constexpr int kSaturated = 250;
// How far full white may miss the sinusoid's peak: a share of the swing and
// a few grey levels of noise.
constexpr float kPeakSlack = 0.35F;
constexpr float kPeakNoise = 4.0F;
// A phase further than this (projector columns) from its Gray word's centre
// is a misread, not a point.
constexpr float kMaxPhaseMismatch = static_cast<float>(0.4 * pat::kPeriod);
constexpr float kToColumns = static_cast<float>(pat::kPeriod / pat::kTwoPi);
constexpr float kPeriodF = static_cast<float>(pat::kPeriod);
constexpr float kGrayWordF = static_cast<float>(pat::kGrayWord);

// atan2's polynomial in z = min / max of |x|, |y| (z in [0, 1]).
constexpr float kAtan1 = 0.99997726F;
constexpr float kAtan3 = -0.33262347F;
constexpr float kAtan5 = 0.19354346F;
constexpr float kAtan7 = -0.11643287F;
constexpr float kAtan9 = 0.05265332F;
constexpr float kAtan11 = -0.01172120F;
constexpr float kHalfPi = 1.5707963267948966F;
constexpr float kPi = 3.14159265358979F;
constexpr float kTwoPiF = 6.28318530717959F;

// atan2 in [0, 2 pi) to about 1e-6 rad, much cheaper than the library's.
inline float phaseOf(float y, float x) {
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    const float mx = std::max(ax, ay);
    if (mx == 0.0F) {
        return 0.0F;
    }
    const float z = std::min(ax, ay) / mx;
    const float z2 = z * z;
    float a = z * (kAtan1 + z2 * (kAtan3 + z2 * (kAtan5 + z2 * (kAtan7 + z2 * (kAtan9 + z2 * kAtan11)))));
    if (ay > ax) {
        a = kHalfPi - a;
    }
    if (x < 0) {
        a = kPi - a;
    }
    if (y < 0) {
        a = kTwoPiF - a;
    }
    return a;
}

// std::round (halves away from zero) without the library call that -O2 on
// baseline x86-64 makes for it.
inline float roundHalfAway(float v) {
    if (!(std::fabs(v) < 8388608.0F)) {  // 2^23: already whole (or NaN)
        return v;
    }
    const float t = static_cast<float>(static_cast<int>(v));
    const float rest = v - t;  // exact
    if (rest >= 0.5F) {
        return t + 1.0F;
    }
    if (rest <= -0.5F) {
        return t - 1.0F;
    }
    return t;
}

// One pixel: p[k] is pattern k's row, x the column.
inline float decodePixel(const uint8_t* const* p, int x) {
    const int i0 = p[0][x];
    const int i1 = p[1][x];
    const int i2 = p[2][x];
    const int i3 = p[3][x];
    const float c = static_cast<float>(i0 - i2);
    const float s = static_cast<float>(i1 - i3);
    const float mod2 = 0.25F * (c * c + s * s);
    if (mod2 < kMinModulation * kMinModulation || i0 >= kSaturated || i1 >= kSaturated || i2 >= kSaturated ||
        i3 >= kSaturated) {
        return kNaN;
    }
    const int mean4 = i0 + i1 + i2 + i3;  // four times the mid level
    // Full white must be the sinusoid's peak; noise in the dark can swing
    // like a pattern, but not like this too.
    const float mod = std::sqrt(mod2);
    const float peak_miss = static_cast<float>(p[pat::kWhite][x]) - 0.25F * static_cast<float>(mean4) - mod;
    if (std::fabs(peak_miss) > kPeakSlack * mod + kPeakNoise) {
        return kNaN;
    }
    unsigned gray = 0;
    for (int b = 0; b < pat::kGrayBits; ++b) {
        gray = (gray << 1U) | (4 * p[pat::kFirstGray + b][x] > mean4 ? 1U : 0U);
    }
    const float centre = (static_cast<float>(pat::binaryOfGray(gray)) + 0.5F) * kGrayWordF;
    const float fine = phaseOf(s, c) * kToColumns;
    const float x_abs = roundHalfAway((centre - fine) / kPeriodF) * kPeriodF + fine;
    return std::fabs(x_abs - centre) <= kMaxPhaseMismatch ? x_abs : kNaN;
}

#if CV_SIMD128
// decodePixel on four pixels at once, from their twelve grey levels: every
// pixel takes the same operations in the same order (no fused multiply-add
// on either side), and each branch becomes a selection, so the codes are the
// same to the bit.
void decode4(const cv::v_int32x4* g, float* out) {
    using namespace cv;
    const v_float32x4 nan = v_setall_f32(kNaN);
    const v_float32x4 zero = v_setzero_f32();
    const v_float32x4 one = v_setall_f32(1.0F);
    const v_float32x4 quarter = v_setall_f32(0.25F);
    const v_float32x4 half = v_setall_f32(0.5F);
    const v_float32x4 c = v_cvt_f32(g[0] - g[2]);
    const v_float32x4 s = v_cvt_f32(g[1] - g[3]);
    const v_float32x4 mod2 = quarter * (c * c + s * s);
    const v_int32x4 brightest = v_max(v_max(g[0], g[1]), v_max(g[2], g[3]));
    v_float32x4 bad = (mod2 < v_setall_f32(kMinModulation * kMinModulation)) |
                      v_reinterpret_as_f32(brightest >= v_setall_s32(kSaturated));
    const v_int32x4 mean4 = (g[0] + g[1]) + (g[2] + g[3]);
    const v_float32x4 mod = v_sqrt(mod2);
    const v_float32x4 peak_miss = v_cvt_f32(g[pat::kWhite]) - quarter * v_cvt_f32(mean4) - mod;
    bad = bad | (v_abs(peak_miss) > v_setall_f32(kPeakSlack) * mod + v_setall_f32(kPeakNoise));
    if (v_check_all(bad)) {
        v_store(out, nan);
        return;
    }
    v_int32x4 gray = v_setzero_s32();
    for (int b = 0; b < pat::kGrayBits; ++b) {
        gray = (gray << 1) | (((g[pat::kFirstGray + b] << 2) > mean4) & v_setall_s32(1));
    }
    // Gray to binary for the seven bits.
    gray = gray ^ (gray >> 1);
    gray = gray ^ (gray >> 2);
    gray = gray ^ (gray >> 4);
    const v_float32x4 centre = (v_cvt_f32(gray) + half) * v_setall_f32(kGrayWordF);

    // phaseOf(s, c)
    const v_float32x4 ax = v_abs(c);
    const v_float32x4 ay = v_abs(s);
    const v_float32x4 z = v_min(ax, ay) / v_max(ax, ay);
    const v_float32x4 z2 = z * z;
    v_float32x4 a = v_setall_f32(kAtan9) + z2 * v_setall_f32(kAtan11);
    a = v_setall_f32(kAtan7) + z2 * a;
    a = v_setall_f32(kAtan5) + z2 * a;
    a = v_setall_f32(kAtan3) + z2 * a;
    a = z * (v_setall_f32(kAtan1) + z2 * a);
    a = v_select(ay > ax, v_setall_f32(kHalfPi) - a, a);
    a = v_select(c < zero, v_setall_f32(kPi) - a, a);
    a = v_select(s < zero, v_setall_f32(kTwoPiF) - a, a);
    const v_float32x4 fine = a * v_setall_f32(kToColumns);

    // roundHalfAway((centre - fine) / period), small values only
    const v_float32x4 v = (centre - fine) / v_setall_f32(kPeriodF);
    const v_float32x4 t = v_cvt_f32(v_trunc(v));
    const v_float32x4 rest = v - t;
    const v_float32x4 k = t + (one & (rest >= half)) - (one & (rest <= v_setall_f32(-0.5F)));
    const v_float32x4 x_abs = k * v_setall_f32(kPeriodF) + fine;
    bad = bad | (v_abs(x_abs - centre) > v_setall_f32(kMaxPhaseMismatch));
    v_store(out, v_select(bad, nan, x_abs));
}

// Eight pixels a step (each pattern's eight bytes in one load, widened to
// two groups of four); returns the columns done.
int decodeRow8(const uint8_t* const* p, int cols, float* out) {
    using namespace cv;
    int x = 0;
    for (; x + 8 <= cols; x += 8) {
        v_int32x4 lo[pat::kPatternCount];
        v_int32x4 hi[pat::kPatternCount];
        for (int k = 0; k < pat::kPatternCount; ++k) {
            v_uint32x4 l;
            v_uint32x4 h;
            v_expand(v_load_expand(p[k] + x), l, h);
            lo[k] = v_reinterpret_as_s32(l);
            hi[k] = v_reinterpret_as_s32(h);
        }
        decode4(lo, out + x);
        decode4(hi, out + x + 4);
    }
    return x;
}
#endif

}  // namespace

namespace stereo_detail {

bool toGreyMats(const std::vector<Bitmap>& images, cv::Size size, std::vector<cv::Mat>& out) {
    out.clear();
    for (const Bitmap& b : images) {
        if (b.empty() || b.cols() != size.width || b.rows() != size.height) {
            return false;
        }
        cv::Mat scratch;
        cv::Mat grey = detail::greyView(b, scratch);
        out.push_back(scratch.empty() ? grey : scratch);
    }
    return true;
}

void decodeCamera(const std::vector<cv::Mat>& img, cv::Mat& code) {
    const int rows = img[0].rows;
    const int cols = img[0].cols;
    code.create(rows, cols, CV_32F);
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
        for (int y = range.start; y < range.end; ++y) {
            const uint8_t* p[pat::kPatternCount];
            for (int k = 0; k < pat::kPatternCount; ++k) {
                p[k] = img[static_cast<size_t>(k)].ptr<uint8_t>(y);
            }
            float* out = code.ptr<float>(y);
            int x = 0;
#if CV_SIMD128
            x = decodeRow8(p, cols, out);
#endif
            for (; x < cols; ++x) {
                out[x] = decodePixel(p, x);
            }
        }
    });
}

}  // namespace stereo_detail

int decodeProjectorColumns(const std::vector<Bitmap>& images, std::vector<float>& columns) {
    columns.clear();
    if (images.size() != static_cast<size_t>(pat::kPatternCount)) {
        return lvBadArg;
    }
    if (images[0].empty()) {
        return lvInvalidImage;
    }
    std::vector<cv::Mat> grey;
    if (!stereo_detail::toGreyMats(images, cv::Size(images[0].cols(), images[0].rows()), grey)) {
        return lvInvalidImage;
    }
    cv::Mat code;
    stereo_detail::decodeCamera(grey, code);
    columns.assign(code.begin<float>(), code.end<float>());
    return lvOk;
}

}  // namespace tamo_vision
