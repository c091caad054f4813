#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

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

}  // namespace

// The work buffers of one reconstruction, kept for the next: a fresh
// buffer of a few megabytes costs more in page faults than the arithmetic
// done on it. Each shot in progress takes a workspace of its own, so shots
// may still run beside each other.
struct StereoStripeCalibrator::Workspaces {
    struct Workspace {
        cv::Mat raw;               // one camera's codes, before rectification
        cv::Mat code_l, code_r;    // the rectified codes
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
    auto& parts = work->parts;
    parts.resize(static_cast<size_t>(blocks));
    for (auto& p : parts) {
        p.clear();
    }
    cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
        const auto project = project_with;  // this worker's own copy of M
        // Per projector column, the right pixel whose segment to its
        // neighbour spans that column, stamped with the row it belongs to.
        std::vector<int> seg(pat::kProjectorColumns + 1, -1);
        std::vector<int> stamp(pat::kProjectorColumns + 1, -1);
        for (int blk = range.start; blk < range.end; ++blk) {
            auto& out = parts[static_cast<size_t>(blk)];
            for (int y = rows * blk / blocks; y < rows * (blk + 1) / blocks; ++y) {
                const float* cr = code_r.ptr<float>(y);
                const float* cl = code_l.ptr<float>(y);
                for (int x = 0; x + 1 < cols; ++x) {
                    const float a = cr[x];
                    const float b = cr[x + 1];
                    if (!(std::fabs(a - b) <= kMaxNeighbourStep)) {
                        continue;
                    }
                    const int lo = std::max(0, static_cast<int>(std::min(a, b)));
                    const int hi = std::min(pat::kProjectorColumns, static_cast<int>(std::max(a, b)));
                    for (int bin = lo; bin <= hi; ++bin) {
                        if (stamp[static_cast<size_t>(bin)] != y) {
                            seg[static_cast<size_t>(bin)] = x;
                            stamp[static_cast<size_t>(bin)] = y;
                        }
                    }
                }
                for (int x = 0; x < cols; ++x) {
                    const float c = cl[x];
                    if (!(c >= 0.0F && c < static_cast<float>(pat::kProjectorColumns))) {
                        continue;
                    }
                    const auto bin = static_cast<size_t>(c);
                    if (stamp[bin] != y) {
                        continue;
                    }
                    // The first segment reaching this column's bin may end
                    // short of c; the one spanning c follows within a few.
                    int xr = seg[bin];
                    const int last = std::min(cols - 2, xr + kSegmentsPerBin);
                    while (xr <= last && !((c - cr[xr]) * (c - cr[xr + 1]) <= 0.0F && cr[xr] != cr[xr + 1])) {
                        ++xr;
                    }
                    if (xr > last) {
                        continue;
                    }
                    const float a = cr[xr];
                    const float b = cr[xr + 1];
                    const double d = x - (xr + static_cast<double>(c - a) / static_cast<double>(b - a));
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
    size_t total = 0;
    for (const auto& p : parts) {
        total += p.size();
    }
    cloud.reserve(total);
    for (const auto& p : parts) {
        cloud.insert(cloud.end(), p.begin(), p.end());
    }
    work_->give(std::move(work));
    return cloud.empty() ? lvNoneDetected : lvOk;
}

}  // namespace tamo_vision
