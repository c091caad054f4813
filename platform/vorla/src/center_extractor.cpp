#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "internal.h"
#include "row_steps.h"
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
// Rows from a column's peak to where the surface beside the stripe is read:
// past the stripe's faint tails (a few rows on each side).
constexpr int kBackgroundReach = 16;

}  // namespace

struct CenterExtractor::Impl {
    std::string method = kContour;
    int threshold = 40;
    // Reused between frames: the grey copy of a colour frame and the
    // per-column peaks.
    cv::Mat grey;
    std::vector<uint8_t> peak;
    std::vector<int> peak_row;
    // The current band of rows: its own peak per column and the peak's row
    // within the band.
    std::vector<uint8_t> band_peak;
    std::vector<uint8_t> band_row;
    std::array<double, 2 * kHalfWindow + 1> column{};

    void findPeaks(const cv::Mat& img);

    int columnWindow(const cv::Mat& img, int c, int centre, int& first) {
        first = std::max(0, centre - kHalfWindow);
        const int last = std::min(img.rows - 1, centre + kHalfWindow);
        for (int r = first; r <= last; ++r) {
            column[static_cast<size_t>(r - first)] = img.ptr<uint8_t>(r)[c];
        }
        return last - first + 1;
    }

    // The lowest grey a pixel needs to count as stripe light in column c:
    // the threshold over a dark surface, and as much above the surface as the
    // threshold where room light makes the surface beside the stripe brighter
    // than that (the darker side, so a droplet or a lit edge on one side does
    // not count). -1 where the peak does not stand that far out of its
    // surroundings: a washed-out column is no measurement.
    int floorOf(const cv::Mat& img, int c) const {
        const int row = peak_row[static_cast<size_t>(c)];
        const int above = img.ptr<uint8_t>(std::max(0, row - kBackgroundReach))[c];
        const int below = img.ptr<uint8_t>(std::min(img.rows - 1, row + kBackgroundReach))[c];
        const int surface = std::min(above, below);
        if (surface < threshold) {
            return threshold;
        }
        const int floor = surface + threshold;
        return peak[static_cast<size_t>(c)] >= floor ? floor : -1;
    }

    bool contourCentre(const cv::Mat& img, int c, int floor, double& centre) {
        const int top = peak[static_cast<size_t>(c)];
        const int row = peak_row[static_cast<size_t>(c)];
        // The stripe's contour at half its peak (never below the floor).
        const int level = std::max(floor, top / 2);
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

    bool greyCentroid(const cv::Mat& img, int c, int floor, double& centre) {
        int first = 0;
        const int n = columnWindow(img, c, peak_row[static_cast<size_t>(c)], first);
        double sum = 0.0;
        double weighted = 0.0;
        for (int i = 0; i < n; ++i) {
            const double w = std::max(0.0, column[static_cast<size_t>(i)] - floor);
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

namespace {

using detail::kLanes;

// Rows of one band: a row's offset within the band fits a byte, so the search
// works on bytes only (16 columns per vector operation instead of 4 with an
// int row index).
constexpr int kBandRows = 256;

// One row into the band's peaks: the first row of the band with the highest
// value wins, as in a plain top-to-bottom search.
inline void bandStep(const uint8_t* __restrict p, uint8_t* __restrict peak, uint8_t* __restrict row, uint8_t r,
                     size_t n) {
    for (size_t c = 0; c < n; ++c) {
        const uint8_t v = p[c];
        const bool higher = v > peak[c];
        peak[c] = higher ? v : peak[c];
        row[c] = higher ? r : row[c];
    }
}

}  // namespace

// Each column's highest value and the first row that has it, row by row so the
// pass runs along memory, one band of rows at a time; a band's peak replaces
// the column's only where it is higher, so the earliest row still wins.
void CenterExtractor::Impl::findPeaks(const cv::Mat& img) {
    const auto cols = static_cast<size_t>(img.cols);
    const size_t whole = cols - cols % kLanes;
    peak.assign(cols, 0);
    peak_row.assign(cols, 0);
    band_peak.resize(cols);
    band_row.resize(cols);
    for (int first = 0; first < img.rows; first += kBandRows) {
        const int last = std::min(img.rows, first + kBandRows);
        std::fill(band_peak.begin(), band_peak.end(), uint8_t{0});
        std::fill(band_row.begin(), band_row.end(), uint8_t{0});
        for (int r = first; r < last; ++r) {
            const uint8_t* p = img.ptr<uint8_t>(r);
            const auto offset = static_cast<uint8_t>(r - first);
            for (size_t c = 0; c < whole; c += kLanes) {
                bandStep(p + c, band_peak.data() + c, band_row.data() + c, offset, kLanes);
            }
            bandStep(p + whole, band_peak.data() + whole, band_row.data() + whole, offset, cols - whole);
        }
        for (size_t c = 0; c < cols; ++c) {
            if (band_peak[c] > peak[c]) {
                peak[c] = band_peak[c];
                peak_row[c] = first + band_row[c];
            }
        }
    }
}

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
    s.findPeaks(img);
    const uint8_t* peak = s.peak.data();
    points.reserve(static_cast<size_t>(img.cols));
    for (int c = 0; c < img.cols; ++c) {
        if (peak[c] < s.threshold) {
            continue;
        }
        const int floor = s.floorOf(img, c);
        if (floor < 0) {
            continue;
        }
        double centre = 0.0;
        bool ok = false;
        if (s.method == kCentroid) {
            ok = s.greyCentroid(img, c, floor, centre);
        } else if (s.method == kSteger) {
            ok = s.steger(img, c, centre);
        } else {
            ok = s.contourCentre(img, c, floor, centre);
        }
        if (ok) {
            points.push_back(Point2d{static_cast<double>(c), centre});
        }
    }
    return lvOk;
}

}  // namespace tamo_vision
