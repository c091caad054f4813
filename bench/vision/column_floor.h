#pragma once
// The floor of the line-laser figures: the plain per-column intensity centroid
// over a whole frame, the least any stripe finder that reads every pixel does.
// Figures are given as ratios to it, measured in the same run, so that they
// hold on a loaded machine too.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace bench_floor {

// Written after each pass, so the passes are not left out.
inline volatile double sink = 0.0;

// Per column the sum of the grey values and their sum weighted by the row.
inline void columnCentroid(const uint8_t* pixels, int rows, int cols, std::vector<double>& sum,
                           std::vector<double>& weighted) {
    sum.assign(static_cast<size_t>(cols), 0.0);
    weighted.assign(static_cast<size_t>(cols), 0.0);
    for (int r = 0; r < rows; ++r) {
        const uint8_t* p = pixels + static_cast<size_t>(r) * static_cast<size_t>(cols);
        for (int c = 0; c < cols; ++c) {
            sum[static_cast<size_t>(c)] += p[c];
            weighted[static_cast<size_t>(c)] += static_cast<double>(p[c]) * r;
        }
    }
    sink = weighted[static_cast<size_t>(cols) / 2];
}

// Seconds of one pass, the best of a few rounds.
inline double floorSeconds(const uint8_t* pixels, int rows, int cols) {
    std::vector<double> sum;
    std::vector<double> weighted;
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 5; ++i) {
            columnCentroid(pixels, rows, cols, sum, weighted);
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 5);
    }
    return best;
}

}  // namespace bench_floor
