#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "internal.h"
#include "row_steps.h"
#include "vorla/algorithms.h"

namespace tamo_vision {

namespace {

// Bright pixels of spatter and stripe alike.
constexpr int kSpatterLevel = 40;
// Runs of bright pixels beyond one per this many pixels (glare or noise about
// the bright level, a run every few pixels) cost more joined run by run than
// labelled pixel by pixel. Checked row by row, so such a frame is known as
// soon as its rows read so far hold too many runs.
constexpr size_t kPixelsPerRun = 6;
constexpr size_t kFewRuns = 4096;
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
    // The bright runs of the spatter filter's frame and their components,
    // reused between frames.
    struct Run {
        int row;
        int first;  // columns first..last, both bright
        int last;
    };
    struct Box {
        int top, bottom, left, right;
    };
    std::vector<Run> runs;
    std::vector<size_t> row_start;  // per row its first run; one more at the end
    std::vector<int> parent;
    std::vector<Box> box;
    // The same by a labelling of every pixel.
    cv::Mat mask;
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    std::vector<uint8_t> drop;

    bool findRuns(const cv::Mat& grey);
    void joinRows(int row);
    int root(int run);
    void clearRuns(cv::Mat& img);
    void clearPixels(cv::Mat& img, const cv::Mat& grey);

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

// The bright pixels' 8-connected components, from runs of bright pixels along
// the rows: the cost follows the bright part of the frame (the stripe and the
// droplets), not the whole frame as a labelling of every pixel would. A dark
// stretch of a row is passed over a vector at a time. False, with the runs
// incomplete, once the rows so far hold too many of them.
bool Filter::Impl::findRuns(const cv::Mat& grey) {
    runs.clear();
    row_start.assign(static_cast<size_t>(grey.rows) + 1, 0);
    const auto cols = static_cast<size_t>(grey.cols);
    for (int r = 0; r < grey.rows; ++r) {
        row_start[static_cast<size_t>(r)] = runs.size();
        const uint8_t* p = grey.ptr<uint8_t>(r);
        int open = -1;  // first column of the run under way
        for (size_t c0 = 0; c0 < cols; c0 += detail::kLanes) {
            const size_t c1 = std::min(cols, c0 + detail::kLanes);
            if (c1 - c0 == detail::kLanes && detail::laneMax(p + c0) < kSpatterLevel) {
                if (open >= 0) {
                    runs.push_back({r, open, static_cast<int>(c0) - 1});
                    open = -1;
                }
                continue;
            }
            for (size_t c = c0; c < c1; ++c) {
                const bool bright = p[c] >= kSpatterLevel;
                if (bright && open < 0) {
                    open = static_cast<int>(c);
                } else if (!bright && open >= 0) {
                    runs.push_back({r, open, static_cast<int>(c) - 1});
                    open = -1;
                }
            }
        }
        if (open >= 0) {
            runs.push_back({r, open, static_cast<int>(cols) - 1});
        }
        if (runs.size() > std::max(kFewRuns, (static_cast<size_t>(r) + 1) * cols / kPixelsPerRun)) {
            return false;
        }
    }
    row_start.back() = runs.size();
    parent.resize(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        parent[i] = static_cast<int>(i);
    }
    for (int r = 1; r < grey.rows; ++r) {
        joinRows(r);
    }
    return true;
}

int Filter::Impl::root(int run) {
    while (parent[static_cast<size_t>(run)] != run) {
        // Halving the path keeps later look-ups short.
        parent[static_cast<size_t>(run)] = parent[static_cast<size_t>(parent[static_cast<size_t>(run)])];
        run = parent[static_cast<size_t>(run)];
    }
    return run;
}

// Joins each run of the row to the runs of the row above that it touches,
// diagonally included (8-connectivity).
void Filter::Impl::joinRows(int row) {
    size_t a = row_start[static_cast<size_t>(row) - 1];
    const size_t a_end = row_start[static_cast<size_t>(row)];
    size_t b = a_end;
    const size_t b_end = row_start[static_cast<size_t>(row) + 1];
    while (a < a_end && b < b_end) {
        const Run& up = runs[a];
        const Run& down = runs[b];
        if (up.last + 1 < down.first) {
            ++a;
        } else if (down.last + 1 < up.first) {
            ++b;
        } else {
            const int ra = root(static_cast<int>(a));
            const int rb = root(static_cast<int>(b));
            if (ra != rb) {
                parent[static_cast<size_t>(std::max(ra, rb))] = std::min(ra, rb);
            }
            // The run that ends first touches nothing further on.
            if (up.last < down.last) {
                ++a;
            } else {
                ++b;
            }
        }
    }
}

// Clears the runs of the components that stay below the stripe's extent.
void Filter::Impl::clearRuns(cv::Mat& img) {
    const size_t n = runs.size();
    box.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const auto& run = runs[i];
        box[i] = {run.row, run.row, run.first, run.last};
    }
    // Each run's box into the box of its component's root.
    for (size_t i = 0; i < n; ++i) {
        const auto r = static_cast<size_t>(root(static_cast<int>(i)));
        if (r != i) {
            Box& to = box[r];
            const Box& from = box[i];
            to = {std::min(to.top, from.top), std::max(to.bottom, from.bottom), std::min(to.left, from.left),
                  std::max(to.right, from.right)};
        }
    }
    const int ch = img.channels();
    for (size_t i = 0; i < n; ++i) {
        const Box& b = box[static_cast<size_t>(root(static_cast<int>(i)))];
        if (std::max(b.right - b.left + 1, b.bottom - b.top + 1) >= kStripeMinExtent) {
            continue;
        }
        const auto& run = runs[i];
        uint8_t* p = img.ptr<uint8_t>(run.row);
        std::fill(p + run.first * ch, p + (run.last + 1) * ch, uint8_t{0});
    }
}

void Filter::Impl::clearPixels(cv::Mat& img, const cv::Mat& grey) {
    cv::threshold(grey, mask, kSpatterLevel - 1, 255, cv::THRESH_BINARY);
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    drop.assign(static_cast<size_t>(count), 0);
    bool any = false;
    for (int k = 1; k < count; ++k) {
        const int w = stats.at<int>(k, cv::CC_STAT_WIDTH);
        const int h = stats.at<int>(k, cv::CC_STAT_HEIGHT);
        if (std::max(w, h) < kStripeMinExtent) {
            drop[static_cast<size_t>(k)] = 1;
            any = true;
        }
    }
    if (!any) {
        return;
    }
    const int ch = img.channels();
    for (int r = 0; r < img.rows; ++r) {
        uint8_t* p = img.ptr<uint8_t>(r);
        const int* l = labels.ptr<int>(r);
        for (int c = 0; c < img.cols; ++c) {
            if (drop[static_cast<size_t>(l[c])] != 0) {
                std::fill(p + c * ch, p + (c + 1) * ch, uint8_t{0});
            }
        }
    }
}

int Filter::spatter(Bitmap& image) {
    if (image.empty()) {
        return lvInvalidImage;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    Impl& s = *impl_;
    cv::Mat img = detail::asMat(image);
    const cv::Mat grey = detail::greyView(image, s.grey);
    if (s.findRuns(grey)) {
        s.clearRuns(img);
    } else {
        s.clearPixels(img, grey);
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
