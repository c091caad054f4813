#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/stat.h>

#include <opencv2/imgproc.hpp>

#include "internal.h"
#include "row_steps.h"
#include "vorla/algorithms.h"

namespace tamo_vision {

namespace {

constexpr int kLevel = 40;           // darker peaks are no stripe candidates
constexpr int kCandidates = 3;       // brightest separate peaks kept per column
constexpr int kPeakSeparation = 6;   // rows between two candidates of a column
constexpr double kJumpCost = 4.0;    // grey levels per row of jump between columns
constexpr int kMaxSlope = 3;         // rows per column the stripe may climb
constexpr int kMaxSkip = 24;         // columns the path may cross without a candidate
constexpr int kHalfBand = 8;         // rows kept round the path

}  // namespace

struct MLLaserSegmentation::Impl {
    std::string model_path;
    // Per column the candidate rows and brightness; the path's cost and
    // predecessor per candidate.
    std::vector<int> rows;
    std::vector<int> value;
    std::vector<double> cost;
    std::vector<int> prev;
    std::vector<int> chosen;

    // A local maximum of column c at row r; rows come top to bottom.
    void offer(int c, int r, int v) {
        int* cr = &rows[static_cast<size_t>(c) * kCandidates];
        int* cv = &value[static_cast<size_t>(c) * kCandidates];
        int k = 0;
        while (k < kCandidates && cr[k] >= 0 && std::abs(cr[k] - r) > kPeakSeparation) {
            ++k;
        }
        if (k < kCandidates && cr[k] >= 0) {
            // Same peak as a kept one (a plateau or a noisy top): keep the brighter.
            if (v > cv[k]) {
                cr[k] = r;
                cv[k] = v;
            }
            return;
        }
        // Insert by brightness, dropping the weakest.
        int pos = 0;
        while (pos < kCandidates && cr[pos] >= 0 && cv[pos] >= v) {
            ++pos;
        }
        if (pos == kCandidates) {
            return;
        }
        for (int m = kCandidates - 1; m > pos; --m) {
            cr[m] = cr[m - 1];
            cv[m] = cv[m - 1];
        }
        cr[pos] = r;
        cv[pos] = v;
    }
};

MLLaserSegmentation::MLLaserSegmentation(const std::string& model_path) : impl_(std::make_unique<Impl>()) {
    impl_->model_path = model_path;
    // Every start on a head without the model says so: one line, at Info,
    // naming the model file and this source file, but no directory of the
    // machine the daemon was built on.
    const std::string name = model_path.substr(model_path.find_last_of('/') + 1);
    struct stat st {};
    const char* why = ::stat(model_path.c_str(), &st) != 0 ? "is not installed" : "needs the board's NPU";
    logging::log(logging::LOG_LEVEL_INFO, "segmentation.cpp", __LINE__,
                 detail::concat("Segmentation model ", name, " ", why,
                                ": the classical segmentation (stripe tracking) is used instead"));
}

MLLaserSegmentation::~MLLaserSegmentation() = default;

int MLLaserSegmentation::segment(const Bitmap& in, Bitmap& out) {
    if (in.empty()) {
        out = Bitmap();
        return lvInvalidImage;
    }
    if (in.type() != tamo_vision::Gray) {
        out = in.clone();
        return lvBadArg;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    Impl& s = *impl_;
    const int R = in.rows();
    const int C = in.cols();
    const size_t slots = static_cast<size_t>(C) * kCandidates;
    s.rows.assign(slots, -1);
    s.value.assign(slots, 0);
    s.cost.assign(slots, 0.0);
    s.prev.assign(slots, -1);
    s.chosen.assign(static_cast<size_t>(C), -1);

    // Candidates: the brightest local maxima of each column, kept apart. Row
    // by row, so the pass runs along memory (each column still sees its rows
    // top to bottom); a step of dark pixels is passed over whole.
    const auto cols = static_cast<size_t>(C);
    for (int r = 0; r < R; ++r) {
        const uint8_t* row = in.row(r);
        const uint8_t* above = r > 0 ? in.row(r - 1) : nullptr;
        const uint8_t* below = r + 1 < R ? in.row(r + 1) : nullptr;
        for (size_t c0 = 0; c0 < cols; c0 += detail::kLanes) {
            const size_t c1 = std::min(cols, c0 + detail::kLanes);
            if (c1 - c0 == detail::kLanes && detail::laneMax(row + c0) < kLevel) {
                continue;
            }
            for (size_t c = c0; c < c1; ++c) {
                const int v = row[c];
                if (v < kLevel) {
                    continue;
                }
                const int up = above != nullptr ? above[c] : 0;
                const int down = below != nullptr ? below[c] : 0;
                if (v < up || v < down) {
                    continue;
                }
                s.offer(static_cast<int>(c), r, v);
            }
        }
    }

    // The path through the candidates that collects the most light for the
    // least jumping; a reflection or a second stripe loses on brightness or
    // continuity. Columns without a candidate may be skipped.
    const auto idx = [](int c, int k) { return static_cast<size_t>(c) * kCandidates + static_cast<size_t>(k); };
    double best_total = std::numeric_limits<double>::infinity();
    int best_end = -1;
    for (int c = 0; c < C; ++c) {
        for (int k = 0; k < kCandidates; ++k) {
            const size_t i = idx(c, k);
            if (s.rows[i] < 0) {
                continue;
            }
            double best = 0.0;  // starting a new path here
            int from = -1;
            for (int p = std::max(0, c - kMaxSkip); p < c; ++p) {
                for (int q = 0; q < kCandidates; ++q) {
                    const size_t j = idx(p, q);
                    if (s.rows[j] < 0) {
                        continue;
                    }
                    const int jump = std::abs(s.rows[j] - s.rows[i]);
                    if (jump > kMaxSlope * (c - p)) {
                        continue;
                    }
                    const double step = s.cost[j] + kJumpCost * jump;
                    if (step < best) {
                        best = step;
                        from = static_cast<int>(j);
                    }
                }
            }
            s.cost[i] = best - s.value[i];
            s.prev[i] = from;
            if (s.cost[i] < best_total) {
                best_total = s.cost[i];
                best_end = static_cast<int>(i);
            }
        }
    }

    out = Bitmap(R, C, tamo_vision::Gray);
    for (int i = best_end; i >= 0; i = s.prev[static_cast<size_t>(i)]) {
        s.chosen[static_cast<size_t>(i) / kCandidates] = s.rows[static_cast<size_t>(i)];
    }
    for (int c = 0; c < C; ++c) {
        const int r0 = s.chosen[static_cast<size_t>(c)];
        if (r0 < 0) {
            continue;
        }
        for (int r = std::max(0, r0 - kHalfBand); r <= std::min(R - 1, r0 + kHalfBand); ++r) {
            out.row(r)[c] = in.row(r)[c];
        }
    }
    return best_end >= 0 ? lvOk : lvNoneDetected;
}

}  // namespace tamo_vision
