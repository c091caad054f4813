#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "internal.h"
#include "vorla/algorithms.h"

namespace tamo_vision {

namespace {

// Bright pixels of spatter and stripe alike.
constexpr int kSpatterLevel = 40;
// A bright component whose extent stays below this many pixels in both
// directions is a droplet, not a piece of the stripe.
constexpr int kStripeMinExtent = 24;
// Neighbouring centres further apart than this (in columns), or jumping by
// more than kRunJump rows, belong to different runs of the stripe: smoothing
// must not bridge a gap or round off a step.
constexpr double kRunGap = 1.5;
constexpr double kRunJump = 2.0;
constexpr int kMaxOrder = 10;
// A corner of the profile: the mean slope over kKinkSpan columns on either
// side differs by more than kKinkSlope rows per column. Smoothing stops there
// too, so corners stay sharp for the weld detection.
constexpr size_t kKinkSpan = 4;
constexpr double kKinkSlope = 0.5;

}  // namespace

struct Filter::Impl {
    cv::Mat grey;
    cv::Mat mask;
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    std::vector<uint8_t> drop;
    // Whittaker's banded system, reused between calls.
    std::vector<double> band;
    std::vector<double> z;
    std::vector<double> coeffs;
    std::vector<Point2d> result;
    std::vector<double> kink;

    double slopeChange(const std::vector<Point2d>& p, size_t i) const {
        const double before = (p[i].y - p[i - kKinkSpan].y) / (p[i].x - p[i - kKinkSpan].x);
        const double after = (p[i + kKinkSpan].y - p[i].y) / (p[i + kKinkSpan].x - p[i].x);
        return std::abs(after - before);
    }

    // Ends of the run that starts at begin and may reach up to end: the
    // first corner inside it, if any.
    size_t cornerEnd(const std::vector<Point2d>& p, size_t begin, size_t end) {
        if (end - begin < 2 * kKinkSpan + 1) {
            return end;
        }
        kink.assign(end - begin, 0.0);
        for (size_t i = begin + kKinkSpan; i + kKinkSpan < end; ++i) {
            kink[i - begin] = slopeChange(p, i);
        }
        for (size_t i = begin + kKinkSpan; i + kKinkSpan < end; ++i) {
            const double k = kink[i - begin];
            if (k <= kKinkSlope) {
                continue;
            }
            bool peak = true;
            for (size_t j = i - kKinkSpan; j <= i + kKinkSpan && peak; ++j) {
                if (j >= begin && j < end && kink[j - begin] > k) {
                    peak = false;
                }
            }
            if (peak) {
                return i + 1;
            }
        }
        return end;
    }

    // Solves (I + lambda * D'D) z = y for one run y[0..n) in place, with D
    // the difference operator of the given order, by a banded LDL'
    // factorisation (O(n * order^2)).
    void whittaker(double* y, int n, double lambda, int d) {
        const int w = d + 1;  // band width: the diagonal and d sub-diagonals
        band.assign(static_cast<size_t>(n) * static_cast<size_t>(w), 0.0);
        auto A = [&](int i, int j) -> double& { return band[static_cast<size_t>(i) * w + static_cast<size_t>(i - j)]; };
        // Binomial coefficients with alternating sign: one row of D.
        coeffs.assign(static_cast<size_t>(w), 0.0);
        for (int k = 0; k <= d; ++k) {
            double c = 1.0;
            for (int m = 0; m < k; ++m) {
                c = c * (d - m) / (m + 1);
            }
            coeffs[static_cast<size_t>(k)] = ((d - k) % 2 == 0) ? c : -c;
        }
        for (int i = 0; i < n; ++i) {
            A(i, i) = 1.0;
        }
        for (int m = 0; m + d < n; ++m) {
            for (int a = 0; a <= d; ++a) {
                for (int b = 0; b <= a; ++b) {
                    A(m + a, m + b) += lambda * coeffs[static_cast<size_t>(a)] * coeffs[static_cast<size_t>(b)];
                }
            }
        }
        // LDL': band[i][0] becomes D_i, band[i][k] the multiplier L(i, i-k).
        for (int i = 0; i < n; ++i) {
            const int j0 = std::max(0, i - d);
            for (int j = j0; j < i; ++j) {
                double v = A(i, j);
                for (int k = std::max(j0, j - d); k < j; ++k) {
                    v -= A(i, k) * A(j, k) * A(k, k);
                }
                A(i, j) = v / A(j, j);
            }
            double diag = A(i, i);
            for (int k = j0; k < i; ++k) {
                diag -= A(i, k) * A(i, k) * A(k, k);
            }
            A(i, i) = diag;
        }
        for (int i = 0; i < n; ++i) {
            for (int k = std::max(0, i - d); k < i; ++k) {
                y[i] -= A(i, k) * y[k];
            }
        }
        for (int i = 0; i < n; ++i) {
            y[i] /= A(i, i);
        }
        for (int i = n - 1; i >= 0; --i) {
            for (int k = i + 1; k <= std::min(n - 1, i + d); ++k) {
                y[i] -= A(k, i) * y[k];
            }
        }
    }
};

Filter::Filter() : impl_(std::make_unique<Impl>()) {}
Filter::~Filter() = default;

int Filter::spatter(Bitmap& image) {
    if (image.empty()) {
        return lvInvalidImage;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    Impl& s = *impl_;
    cv::Mat img = detail::asMat(image);
    const cv::Mat grey = detail::greyView(image, s.grey);
    cv::threshold(grey, s.mask, kSpatterLevel - 1, 255, cv::THRESH_BINARY);
    const int count = cv::connectedComponentsWithStats(s.mask, s.labels, s.stats, s.centroids, 8, CV_32S);
    s.drop.assign(static_cast<size_t>(count), 0);
    bool any = false;
    for (int k = 1; k < count; ++k) {
        const int w = s.stats.at<int>(k, cv::CC_STAT_WIDTH);
        const int h = s.stats.at<int>(k, cv::CC_STAT_HEIGHT);
        if (std::max(w, h) < kStripeMinExtent) {
            s.drop[static_cast<size_t>(k)] = 1;
            any = true;
        }
    }
    if (!any) {
        return lvOk;
    }
    const int ch = img.channels();
    for (int r = 0; r < img.rows; ++r) {
        uint8_t* p = img.ptr<uint8_t>(r);
        const int* l = s.labels.ptr<int>(r);
        for (int c = 0; c < img.cols; ++c) {
            if (s.drop[static_cast<size_t>(l[c])] != 0) {
                std::fill(p + c * ch, p + (c + 1) * ch, uint8_t{0});
            }
        }
    }
    return lvOk;
}

int Filter::smootherWhittaker(const std::vector<Point2d>& in, std::vector<Point2d>& out, double lambda, int order) {
    if (!(lambda >= 0.0) || order < 1 || order > kMaxOrder) {
        out = in;
        return lvBadArg;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    Impl& s = *impl_;
    s.result.assign(in.begin(), in.end());
    s.z.resize(in.size());
    size_t begin = 0;
    while (begin < in.size()) {
        size_t end = begin + 1;
        while (end < in.size() && std::abs(in[end].x - in[end - 1].x) <= kRunGap &&
               std::abs(in[end].y - in[end - 1].y) <= kRunJump) {
            ++end;
        }
        end = s.cornerEnd(in, begin, end);
        const int n = static_cast<int>(end - begin);
        // A run too short for the difference order stays as it is.
        if (n > order) {
            for (size_t i = begin; i < end; ++i) {
                s.z[i - begin] = in[i].y;
            }
            s.whittaker(s.z.data(), n, lambda, order);
            for (size_t i = begin; i < end; ++i) {
                s.result[i].y = s.z[i - begin];
            }
        }
        begin = end;
    }
    out.assign(s.result.begin(), s.result.end());
    return lvOk;
}

}  // namespace tamo_vision
