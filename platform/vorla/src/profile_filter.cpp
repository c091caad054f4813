#include "profile_filter.h"

#include <algorithm>
#include <cmath>

namespace tamo_vision {
namespace detail {

namespace {

// Points on each side of a point that its neighbourhood lines are fitted to.
constexpr size_t kSide = 16;
// The smallest residual (mm) that counts as an outlier: several times the
// centre line's own noise in the plane at the working distance.
constexpr double kMinThreshold = 0.12;
// Residuals beyond this many robust standard deviations are outliers.
constexpr double kSigmas = 5.0;
// Consecutive kept points further apart than this (mm) start a new run.
constexpr double kRunBreak = 0.8;
// Runs with fewer points than this, cut off on both sides, are dropped.
constexpr size_t kMinRun = 6;

// The median of v[0, n): insertion sort for the few values of a window
// (far cheaper there than a general selection), selection beyond.
double median(std::vector<double>& v, size_t n) {
    if (n <= 2 * kSide) {
        double* a = v.data();
        for (size_t i = 1; i < n; ++i) {
            const double x = a[i];
            size_t j = i;
            for (; j > 0 && a[j - 1] > x; --j) {
                a[j] = a[j - 1];
            }
            a[j] = x;
        }
        return a[n / 2];
    }
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.begin() + static_cast<std::ptrdiff_t>(n));
    return *mid;
}

// A line as its unit normal (ns, nh) and offset: ns * s + nh * h = offset.
struct SideLine {
    double ns = 0;
    double nh = 1;
    double offset = 0;
    double distance(const ProfilePoint& q) const { return std::abs(ns * q.s + nh * q.h - offset); }
};

// The robust line through p[first, last): its direction the component-wise
// median of the unit vectors between points half a window apart (no
// trigonometry: this runs for many points), its offset the median offset of
// the window's points.
SideLine sideLine(const std::vector<ProfilePoint>& p, size_t first, size_t last, std::vector<double>& window) {
    const size_t n = last - first;
    const size_t half = n / 2;
    const size_t pairs = n - half;
    for (size_t j = 0; j < pairs; ++j) {
        const ProfilePoint& a = p[first + j];
        const ProfilePoint& b = p[first + j + half];
        const double ds = b.s - a.s;
        const double dh = b.h - a.h;
        const double len = std::sqrt(ds * ds + dh * dh);
        window[j] = len > 0 ? ds / len : 1.0;
        window[kSide + j] = len > 0 ? dh / len : 0.0;
    }
    double ds = median(window, pairs);
    std::copy(window.begin() + kSide, window.begin() + static_cast<std::ptrdiff_t>(kSide + pairs), window.begin());
    double dh = median(window, pairs);
    const double len = std::sqrt(ds * ds + dh * dh);
    if (len <= 0) {
        ds = 1.0;
        dh = 0.0;
    } else {
        ds /= len;
        dh /= len;
    }
    SideLine line;
    line.ns = -dh;
    line.nh = ds;
    for (size_t j = 0; j < n; ++j) {
        window[j] = line.ns * p[first + j].s + line.nh * p[first + j].h;
    }
    line.offset = median(window, n);
    return line;
}

}  // namespace

size_t rejectProfileOutliers(std::vector<ProfilePoint>& p, ProfileFilterScratch& scratch) {
    const size_t n = p.size();
    if (n < 2 * kMinRun) {
        return 0;
    }
    scratch.residual.resize(n);
    scratch.window.resize(std::max(n, 2 * kSide + 2));
    scratch.keep.assign(n, 1);
    // Along a straight stretch the left line of a few points back still
    // explains the next points: it is fitted anew only when it does not, or
    // once its window lies a whole window behind.
    SideLine left;
    size_t left_at = 0;
    bool have_left = false;
    for (size_t i = 0; i < n; ++i) {
        double best = HUGE_VAL;
        if (i >= kMinRun) {
            if (have_left && i - left_at <= kSide && left.distance(p[i]) <= kMinThreshold / 2) {
                best = left.distance(p[i]);
            } else {
                left = sideLine(p, i - std::min(i, kSide), i, scratch.window);
                left_at = i;
                have_left = true;
                best = left.distance(p[i]);
            }
        }
        // A point its left side explains well needs no look to the right.
        if (best > kMinThreshold / 2 && i + kMinRun < n) {
            best = std::min(best, sideLine(p, i + 1, std::min(n, i + 1 + kSide), scratch.window).distance(p[i]));
        }
        scratch.residual[i] = best;
    }
    std::copy(scratch.residual.begin(), scratch.residual.end(), scratch.window.begin());
    const double sigma = 1.4826 * median(scratch.window, n);
    const double threshold = std::max(kMinThreshold, kSigmas * sigma);
    for (size_t i = 0; i < n; ++i) {
        scratch.keep[i] = scratch.residual[i] <= threshold ? 1 : 0;
    }
    // Short runs of kept points standing apart from both neighbours.
    size_t begin = 0;
    while (begin < n) {
        while (begin < n && scratch.keep[begin] == 0) {
            ++begin;
        }
        size_t end = begin;
        size_t count = 0;
        size_t last = begin;
        while (end < n) {
            if (scratch.keep[end] != 0) {
                if (count > 0 && std::hypot(p[end].s - p[last].s, p[end].h - p[last].h) > kRunBreak) {
                    break;
                }
                last = end;
                ++count;
            }
            ++end;
        }
        if (count > 0 && count < kMinRun) {
            std::fill(scratch.keep.begin() + static_cast<std::ptrdiff_t>(begin),
                      scratch.keep.begin() + static_cast<std::ptrdiff_t>(end), 0);
        }
        begin = end;
    }
    size_t out = 0;
    unsigned dropped = 0;
    for (size_t i = 0; i < n; ++i) {
        if (scratch.keep[i] != 0) {
            p[out] = p[i];
            p[out++].dropped = dropped;
            dropped = 0;
        } else {
            ++dropped;
        }
    }
    p.resize(out);
    return n - out;
}

}  // namespace detail
}  // namespace tamo_vision
