#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>

#include "internal.h"
#include "stereo_decode.h"
#include "stereo_internal.h"
#include "vorla/stereo_patterns.h"

namespace tamo_vision {

namespace pat = stereo_patterns;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Neighbouring pixels whose codes differ by more than this (projector
// columns) straddle a depth edge; their blend would be a point in mid-air.
constexpr float kMaxNeighbourStep = 4.0F;

// Right pixels searched past the first one whose segment reaches a
// projector column's bin.
constexpr int kSegmentsPerBin = 4;

// A projector column met twice along one rectified row, further apart than
// this (pixels), lit two surfaces there: where a near object's outline grazes
// the projector's rays, the column lights the object's rim and, a little
// above or below on the projector, the floor behind it. Which of the two a
// pixel of the other camera sees, its code cannot tell; the wrong one is a
// point in mid-air, so neither is taken. A surface spreads one column over
// this many pixels only when the projector grazes it.
constexpr int kAmbiguousSpan = 12;

// Disparities (pixels) of neighbouring left pixels on one surface differ by
// far less than this; a match with no such neighbour across its row and
// none along its column stands alone, as a match between two different
// surfaces at an outline does, and is not taken.
constexpr float kMaxDisparityStep = 2.0F;

// Codes of the rectified grid, sampled bilinearly from the raw codes; NaN
// wherever any of the four raw pixels is invalid or they span a depth edge.
void rectifyCodes(const cv::Mat& code, const cv::Mat& map_x, const cv::Mat& map_y, cv::Mat& out) {
    out.create(map_x.size(), CV_32F);
    // The sizes and rows as plain values: the stores through `o` could
    // otherwise change a cv::Mat's fields, for all the compiler knows, and
    // it would read them again for every pixel.
    const float* src = code.ptr<float>(0);
    const size_t step = code.step1();
    const int src_cols = code.cols;
    const int src_rows = code.rows;
    const int cols = map_x.cols;
    cv::parallel_for_(cv::Range(0, map_x.rows), [&](const cv::Range& range) {
        for (int y = range.start; y < range.end; ++y) {
            const float* mx = map_x.ptr<float>(y);
            const float* my = map_y.ptr<float>(y);
            float* o = out.ptr<float>(y);
            for (int x = 0; x < cols; ++x) {
                const float fx = mx[x];
                const float fy = my[x];
                // Truncation is the floor for the coordinates kept (and
                // spares a library call per coordinate).
                if (!(fx >= 0.0F && fy >= 0.0F)) {
                    o[x] = kNaN;
                    continue;
                }
                const int x0 = static_cast<int>(fx);
                const int y0 = static_cast<int>(fy);
                if (x0 + 1 >= src_cols || y0 + 1 >= src_rows) {
                    o[x] = kNaN;
                    continue;
                }
                const float* r0 = src + static_cast<size_t>(y0) * step + x0;
                const float* r1 = r0 + step;
                const float a = r0[0];
                const float b = r0[1];
                const float c = r1[0];
                const float d = r1[1];
                const float lo = std::min(std::min(a, b), std::min(c, d));
                const float hi = std::max(std::max(a, b), std::max(c, d));
                if (!(hi - lo <= kMaxNeighbourStep)) {  // also false for NaN
                    o[x] = kNaN;
                    continue;
                }
                const float wx = fx - static_cast<float>(x0);
                const float wy = fy - static_cast<float>(y0);
                o[x] = (a * (1 - wx) + b * wx) * (1 - wy) + (c * (1 - wx) + d * wx) * wy;
            }
        }
    });
}

// The match of each left pixel along one rectified row: the right position
// with the same code, between two right pixels whose codes span it.
class RowMatcher {
public:
    // Disparity of each left pixel of row y into `out`; NaN where the code
    // has no right position or more than one place in either row.
    void match(const float* cl, const float* cr, int cols, int y, float* out) {
        indexRight(cr, cols, y);
        for (int x = 0; x < cols; ++x) {
            out[x] = kNaN;
            const float c = cl[x];
            if (!(c >= 0.0F && c < static_cast<float>(pat::kProjectorColumns))) {
                continue;
            }
            const auto bin = static_cast<size_t>(c);
            if (!onceInLeftRow(cl, bin, x, y, out) || right_.stamp[bin] != y ||
                right_.last[bin] - right_.first[bin] > kAmbiguousSpan) {
                continue;
            }
            // The first segment reaching this column's bin may end short of
            // c; the one spanning c follows within a few.
            int xr = right_.first[bin];
            const int last = std::min(cols - 2, xr + kSegmentsPerBin);
            while (xr <= last && !((c - cr[xr]) * (c - cr[xr + 1]) <= 0.0F && cr[xr] != cr[xr + 1])) {
                ++xr;
            }
            if (xr > last) {
                continue;
            }
            const float a = cr[xr];
            const float b = cr[xr + 1];
            out[x] = static_cast<float>(x - (xr + static_cast<double>(c - a) / static_cast<double>(b - a)));
        }
    }

private:
    // Per projector column: the first and last pixel of the row that reach
    // it, stamped with the row they belong to.
    struct Bins {
        std::vector<int> first = std::vector<int>(pat::kProjectorColumns + 1, -1);
        std::vector<int> last = std::vector<int>(pat::kProjectorColumns + 1, -1);
        std::vector<int> stamp = std::vector<int>(pat::kProjectorColumns + 1, -1);

        void mark(size_t bin, int x, int y) {
            if (stamp[bin] != y) {
                first[bin] = x;
                stamp[bin] = y;
            }
            last[bin] = x;
        }
    };

    // The right pixels whose segment to their neighbour spans each column.
    void indexRight(const float* cr, int cols, int y) {
        for (int x = 0; x + 1 < cols; ++x) {
            const float a = cr[x];
            const float b = cr[x + 1];
            if (!(std::fabs(a - b) <= kMaxNeighbourStep)) {
                continue;
            }
            const int lo = std::max(0, static_cast<int>(std::min(a, b)));
            const int hi = std::min(pat::kProjectorColumns, static_cast<int>(std::max(a, b)));
            for (int bin = lo; bin <= hi; ++bin) {
                right_.mark(static_cast<size_t>(bin), x, y);
            }
        }
    }

    // Whether no left pixel of the row so far lies in x's column bin further
    // than kAmbiguousSpan from it. The row is matched from left to right: the
    // first pixel found too far from the bin's first takes back the matches
    // already made in the bin, and the bin stays refused for the row.
    bool onceInLeftRow(const float* cl, size_t bin, int x, int y, float* out) {
        if (left_.stamp[bin] != y) {
            left_.stamp[bin] = y;
            left_.first[bin] = x;
            left_.last[bin] = x;
            return true;
        }
        const int first = left_.first[bin];
        if (x - first <= kAmbiguousSpan) {
            left_.last[bin] = x;
            return true;
        }
        if (first != kRefused) {
            for (int k = first; k <= left_.last[bin]; ++k) {
                if (cl[k] >= 0.0F && static_cast<size_t>(cl[k]) == bin) {
                    out[k] = kNaN;
                }
            }
            left_.first[bin] = kRefused;
        }
        return false;
    }

    // A first pixel that leaves every later one too far.
    static constexpr int kRefused = std::numeric_limits<int>::min() / 2;

    Bins right_;
    Bins left_;  // first, last: the pixels whose code lies in the bin
};

}  // namespace

// The work buffers of one reconstruction, kept for the next: a fresh
// buffer of a few megabytes costs more in page faults than the arithmetic
// done on it. Each shot in progress takes a workspace of its own, so shots
// may still run beside each other.
struct StereoStripeCalibrator::Workspaces {
    struct Workspace {
        cv::Mat raw;               // one camera's codes, before rectification
        cv::Mat code_l, code_r;    // the rectified codes
        cv::Mat disparity;         // per rectified left pixel; NaN: no match
        std::vector<std::vector<Point3_<float>>> parts;  // points per block of rows
    };

    std::unique_ptr<Workspace> take() {
        std::lock_guard<std::mutex> lock(mtx);
        if (idle.empty()) {
            return std::make_unique<Workspace>();
        }
        auto w = std::move(idle.back());
        idle.pop_back();
        return w;
    }

    void give(std::unique_ptr<Workspace> w) {
        std::lock_guard<std::mutex> lock(mtx);
        idle.push_back(std::move(w));
    }

    std::mutex mtx;
    std::vector<std::unique_ptr<Workspace>> idle;
};

StereoStripeCalibrator::StereoStripeCalibrator() : work_(std::make_unique<Workspaces>()) {}
StereoStripeCalibrator::~StereoStripeCalibrator() = default;

int StereoStripeCalibrator::constructPointsUnderStereoCoord(const std::vector<Bitmap>& left,
                                                            const std::vector<Bitmap>& right,
                                                            std::vector<Point3_<float>>& cloud) {
    cloud.clear();
    if (left.size() != static_cast<size_t>(pat::kPatternCount) ||
        right.size() != static_cast<size_t>(pat::kPatternCount)) {
        VORLA_ERROR("a shot needs ", pat::kPatternCount, " images per camera, got ", left.size(), " and ",
                    right.size());
        return lvBadArg;
    }
    if (left[0].empty()) {
        return lvInvalidImage;
    }
    const cv::Size size(left[0].cols(), left[0].rows());
    std::vector<cv::Mat> l;
    std::vector<cv::Mat> r;
    if (size.width < 2 || size.height < 2 || !stereo_detail::toGreyMats(left, size, l) ||
        !stereo_detail::toGreyMats(right, size, r)) {
        return lvInvalidImage;
    }
    const auto params = snapshot();
    if (!params) {
        return lvNotCalibrated;
    }
    std::shared_ptr<const StereoRectification> rect;
    try {
        rect = params->rectification(size);
    } catch (const cv::Exception& e) {
        VORLA_ERROR("stereo rectification failed: ", e.what());
        return lvNotCalibrated;
    }
    auto work = work_->take();
    stereo_detail::decodeCamera(l, work->raw);
    rectifyCodes(work->raw, rect->left_x, rect->left_y, work->code_l);
    stereo_detail::decodeCamera(r, work->raw);
    rectifyCodes(work->raw, rect->right_x, rect->right_y, work->code_r);
    const cv::Mat& code_l = work->code_l;
    const cv::Mat& code_r = work->code_r;

    // Rectified pixel and disparity straight to the unrectified left frame.
    cv::Matx44d back = cv::Matx44d::eye();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            back(i, j) = rect->R1(j, i);
        }
    }
    const cv::Matx44d M = back * rect->Q;
    // Row i of M times (x, y, d, 1), summed as cv::Matx does (from 0, left
    // to right) but without its temporaries, which cost more than the sums.
    auto project_with = [M](int i, int x, int y, double d) {
        double s = 0.0;
        s += M(i, 0) * static_cast<double>(x);
        s += M(i, 1) * static_cast<double>(y);
        s += M(i, 2) * d;
        s += M(i, 3) * 1.0;
        return s;
    };

    const int rows = code_l.rows;
    const int cols = code_l.cols;
    const int blocks = std::min(rows, 64);
    cv::Mat& disparity = work->disparity;
    disparity.create(rows, cols, CV_32F);
    cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
        RowMatcher matcher;
        for (int blk = range.start; blk < range.end; ++blk) {
            for (int y = rows * blk / blocks; y < rows * (blk + 1) / blocks; ++y) {
                matcher.match(code_l.ptr<float>(y), code_r.ptr<float>(y), cols, y, disparity.ptr<float>(y));
            }
        }
    });

    auto& parts = work->parts;
    parts.resize(static_cast<size_t>(blocks));
    for (auto& p : parts) {
        p.clear();
    }
    cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
        const auto project = project_with;  // this worker's own copy of M
        for (int blk = range.start; blk < range.end; ++blk) {
            auto& out = parts[static_cast<size_t>(blk)];
            for (int y = rows * blk / blocks; y < rows * (blk + 1) / blocks; ++y) {
                const float* row = disparity.ptr<float>(y);
                // Beyond the grid's edge a row of its own: no neighbour there.
                const float* up = y > 0 ? disparity.ptr<float>(y - 1) : row;
                const float* down = y + 1 < rows ? disparity.ptr<float>(y + 1) : row;
                for (int x = 0; x < cols; ++x) {
                    const float df = row[x];
                    if (std::isnan(df)) {
                        continue;
                    }
                    // NaN neighbours fail both tests.
                    const bool across = (x > 0 && std::fabs(row[x - 1] - df) <= kMaxDisparityStep) ||
                                        (x + 1 < cols && std::fabs(row[x + 1] - df) <= kMaxDisparityStep);
                    const bool along = (up != row && std::fabs(up[x] - df) <= kMaxDisparityStep) ||
                                       (down != row && std::fabs(down[x] - df) <= kMaxDisparityStep);
                    if (!across || !along) {
                        continue;
                    }
                    const double d = df;
                    const double w = project(3, x, y, d);
                    if (!(w != 0.0)) {
                        continue;
                    }
                    const double z = project(2, x, y, d) / w;
                    if (!(z > 0.0) || !std::isfinite(z)) {
                        continue;
                    }
                    out.emplace_back(static_cast<float>(project(0, x, y, d) / w),
                                     static_cast<float>(project(1, x, y, d) / w), static_cast<float>(z));
                }
            }
        }
    });
    // The blocks' points copied into the cloud side by side: some 12 MB
    // copied on one thread left the other workers of a shot idle.
    std::vector<size_t> at(parts.size() + 1, 0);
    for (size_t i = 0; i < parts.size(); ++i) {
        at[i + 1] = at[i] + parts[i].size();
    }
    cloud.resize(at.back());
    cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
        for (int blk = range.start; blk < range.end; ++blk) {
            const auto& p = parts[static_cast<size_t>(blk)];
            std::copy(p.begin(), p.end(), cloud.begin() + static_cast<std::ptrdiff_t>(at[static_cast<size_t>(blk)]));
        }
    });
    work_->give(std::move(work));
    return cloud.empty() ? lvNoneDetected : lvOk;
}

}  // namespace tamo_vision
