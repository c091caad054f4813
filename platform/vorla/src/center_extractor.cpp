#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "internal.h"
#include "vorla/algorithms.h"

namespace tamo_vision {

namespace {

const char* const kContour = "ContourCenter";
const char* const kCentroid = "GrayCentroid";
const char* const kSteger = "Steger";

// Window of a column round its peak that the centroid and Steger's model see.
constexpr int kHalfWindow = 10;
// Scale of Steger's derivative kernels: about the stripe's own width.
constexpr double kStegerSigma = 1.6;
constexpr int kStegerRadius = 5;

}  // namespace

struct CenterExtractor::Impl {
    std::string method = kContour;
    int threshold = 40;
    // Reused between frames: the grey copy of a colour frame and the
    // per-column peaks.
    cv::Mat grey;
    std::vector<uint8_t> peak;
    std::vector<int> peak_row;
    std::array<double, 2 * kHalfWindow + 1> column{};

    int columnWindow(const cv::Mat& img, int c, int centre, int& first) {
        first = std::max(0, centre - kHalfWindow);
        const int last = std::min(img.rows - 1, centre + kHalfWindow);
        for (int r = first; r <= last; ++r) {
            column[static_cast<size_t>(r - first)] = img.ptr<uint8_t>(r)[c];
        }
        return last - first + 1;
    }

    bool contourCentre(const cv::Mat& img, int c, double& centre) {
        const int top = peak[static_cast<size_t>(c)];
        const int row = peak_row[static_cast<size_t>(c)];
        // The stripe's contour at half its peak (never below the threshold).
        const int level = std::max(threshold, top / 2);
        int a = row;
        while (a > 0 && img.ptr<uint8_t>(a - 1)[c] >= level) {
            --a;
        }
        int b = row;
        while (b + 1 < img.rows && img.ptr<uint8_t>(b + 1)[c] >= level) {
            ++b;
        }
        double sum = 0.0;
        double weighted = 0.0;
        for (int r = a; r <= b; ++r) {
            const double w = img.ptr<uint8_t>(r)[c] - level + 1.0;
            sum += w;
            weighted += w * r;
        }
        centre = weighted / sum;
        return true;
    }

    bool greyCentroid(const cv::Mat& img, int c, double& centre) {
        int first = 0;
        const int n = columnWindow(img, c, peak_row[static_cast<size_t>(c)], first);
        double sum = 0.0;
        double weighted = 0.0;
        for (int i = 0; i < n; ++i) {
            const double w = std::max(0.0, column[static_cast<size_t>(i)] - threshold);
            sum += w;
            weighted += w * (first + i);
        }
        if (sum <= 0.0) {
            return false;
        }
        centre = weighted / sum;
        return true;
    }

    // The line model along the column: the stripe centre is where the first
    // derivative of the Gaussian-smoothed profile vanishes, found from the
    // first and second derivatives at the smoothed peak.
    bool steger(const cv::Mat& img, int c, double& centre) {
        int first = 0;
        const int n = columnWindow(img, c, peak_row[static_cast<size_t>(c)], first);
        auto at = [&](int i) { return column[static_cast<size_t>(std::clamp(i, 0, n - 1))]; };
        int best = 0;
        double best_g = -1.0;
        for (int i = 0; i < n; ++i) {
            double g = 0.0;
            for (int k = -kStegerRadius; k <= kStegerRadius; ++k) {
                g += at(i + k) * kernels.g0[static_cast<size_t>(k + kStegerRadius)];
            }
            if (g > best_g) {
                best_g = g;
                best = i;
            }
        }
        double d1 = 0.0;
        double d2 = 0.0;
        for (int k = -kStegerRadius; k <= kStegerRadius; ++k) {
            const double v = at(best + k);
            d1 += v * kernels.g1[static_cast<size_t>(k + kStegerRadius)];
            d2 += v * kernels.g2[static_cast<size_t>(k + kStegerRadius)];
        }
        if (d2 >= 0.0) {
            return false;
        }
        const double t = -d1 / d2;
        if (std::abs(t) > 1.0) {
            return false;
        }
        centre = first + best + t;
        return true;
    }

    // Gaussian kernel and its derivatives with respect to the sample position.
    struct Kernels {
        std::array<double, 2 * kStegerRadius + 1> g0{};
        std::array<double, 2 * kStegerRadius + 1> g1{};
        std::array<double, 2 * kStegerRadius + 1> g2{};
        Kernels() {
            const double s2 = kStegerSigma * kStegerSigma;
            for (int k = -kStegerRadius; k <= kStegerRadius; ++k) {
                const double e = std::exp(-k * k / (2.0 * s2));
                const auto i = static_cast<size_t>(k + kStegerRadius);
                g0[i] = e;
                g1[i] = e * k / s2;
                g2[i] = e * (k * k / (s2 * s2) - 1.0 / s2);
            }
        }
    };
    const Kernels kernels;
};

CenterExtractor::CenterExtractor() : impl_(std::make_unique<Impl>()) {}
CenterExtractor::~CenterExtractor() = default;

std::set<std::string> CenterExtractor::getSupportNames() const {
    return {kContour, kCentroid, kSteger};
}

int CenterExtractor::setMethod(const std::string& name) {
    if (getSupportNames().count(name) == 0) {
        VORLA_DEBUG("unknown centre extraction method ", name);
        return lvMethodSetFailed;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    impl_->method = name;
    return lvOk;
}

std::string CenterExtractor::getMethod() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return impl_->method;
}

int CenterExtractor::setThreshold(int grey) {
    if (grey < 1 || grey > 254) {
        return lvOutofRange;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    impl_->threshold = grey;
    return lvOk;
}

int CenterExtractor::extract(const Bitmap& image, std::vector<Point2d>& points) {
    points.clear();
    if (image.empty()) {
        return lvInvalidImage;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    Impl& s = *impl_;
    const cv::Mat img = detail::greyView(image, s.grey);
    // Row by row, so the pass runs along memory: each column's peak.
    const auto cols = static_cast<size_t>(img.cols);
    s.peak.assign(cols, 0);
    s.peak_row.assign(cols, 0);
    uint8_t* peak = s.peak.data();
    int* peak_row = s.peak_row.data();
    for (int r = 0; r < img.rows; ++r) {
        const uint8_t* p = img.ptr<uint8_t>(r);
        for (size_t c = 0; c < cols; ++c) {
            const bool higher = p[c] > peak[c];
            peak[c] = higher ? p[c] : peak[c];
            peak_row[c] = higher ? r : peak_row[c];
        }
    }
    points.reserve(cols);
    for (int c = 0; c < img.cols; ++c) {
        if (peak[c] < s.threshold) {
            continue;
        }
        double centre = 0.0;
        bool ok = false;
        if (s.method == kCentroid) {
            ok = s.greyCentroid(img, c, centre);
        } else if (s.method == kSteger) {
            ok = s.steger(img, c, centre);
        } else {
            ok = s.contourCentre(img, c, centre);
        }
        if (ok) {
            points.push_back(Point2d{static_cast<double>(c), centre});
        }
    }
    return lvOk;
}

}  // namespace tamo_vision
