// The per-frame stages against plain per-pixel versions of themselves written
// here: the stages pass over memory in their own order (row by row, a
// vector of pixels at a time, dark stretches skipped, bright runs joined)
// and must give exactly what a column-by-column or pixel-by-pixel pass gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "support/scene_test_util.h"

using namespace vision_test;

namespace {

// A grey image of rows x cols whose pixels take few levels, so that equal
// peaks, plateaus and touching blobs are common. `bright` is the share of
// pixels at stripe levels, in per mille.
tamo_vision::Bitmap randomGrey(int rows, int cols, int bright, uint32_t seed) {
    std::mt19937 rng(seed);
    static const uint8_t kDark[] = {0, 12, 39};
    static const uint8_t kBright[] = {40, 41, 90, 200, 255};
    tamo_vision::Bitmap image(rows, cols, tamo_vision::Gray);
    for (size_t i = 0; i < image.byteSize(); ++i) {
        const uint32_t draw = rng();
        image.data()[i] = static_cast<int>(draw % 1000) < bright ? kBright[(draw >> 10) % 5] : kDark[(draw >> 10) % 3];
    }
    return image;
}

// The same picture in a colour type (every colour channel the grey value, an
// opaque alpha byte first in ABGR), whose grey conversion is the grey image.
tamo_vision::Bitmap inColour(const tamo_vision::Bitmap& grey, int type) {
    tamo_vision::Bitmap image(grey.rows(), grey.cols(), type);
    const int ch = image.channels();
    for (size_t i = 0; i < grey.byteSize(); ++i) {
        uint8_t* px = image.data() + i * static_cast<size_t>(ch);
        std::fill(px, px + ch, grey.data()[i]);
        if (type == tamo_vision::ABGR) {
            px[0] = 255;
        }
    }
    return image;
}

uint8_t at(const tamo_vision::Bitmap& grey, int r, int c) { return grey.row(r)[c]; }

// Column by column: the first row holding the column's highest value, then
// the centroid of the stripe's contour at half that value or of the window
// of ten rows either side of it. Where the darker of the rows 16 above and
// below the peak is lit (at least the threshold), the light counts only from
// that grey plus the threshold, and a peak below that gives no centre.
std::vector<Point2d> plainCentres(const tamo_vision::Bitmap& grey, bool contour, int threshold = 40) {
    std::vector<Point2d> out;
    for (int c = 0; c < grey.cols(); ++c) {
        int top = 0;
        int row = 0;
        for (int r = 0; r < grey.rows(); ++r) {
            if (at(grey, r, c) > top) {
                top = at(grey, r, c);
                row = r;
            }
        }
        if (top < threshold) {
            continue;
        }
        const int beside =
            std::min(at(grey, std::max(0, row - 16), c), at(grey, std::min(grey.rows() - 1, row + 16), c));
        int level = beside >= threshold ? beside + threshold : threshold;
        if (top < level) {
            continue;
        }
        int a = std::max(0, row - 10);
        int b = std::min(grey.rows() - 1, row + 10);
        if (contour) {
            level = std::max(level, top / 2);
            for (a = row; a > 0 && at(grey, a - 1, c) >= level;) {
                --a;
            }
            for (b = row; b + 1 < grey.rows() && at(grey, b + 1, c) >= level;) {
                ++b;
            }
        }
        double sum = 0.0;
        double weighted = 0.0;
        for (int r = a; r <= b; ++r) {
            const double w = contour ? at(grey, r, c) - level + 1.0 : std::max(0.0, at(grey, r, c) - double(level));
            sum += w;
            weighted += w * r;
        }
        if (sum > 0.0) {
            out.push_back({static_cast<double>(c), weighted / sum});
        }
    }
    return out;
}

// Pixel by pixel: every 8-connected component of grey >= 40 whose extent
// stays below 24 pixels both ways is cleared.
tamo_vision::Bitmap plainSpatter(const tamo_vision::Bitmap& grey) {
    const int R = grey.rows();
    const int C = grey.cols();
    std::vector<int> label(static_cast<size_t>(R) * static_cast<size_t>(C), -1);
    tamo_vision::Bitmap out = grey.clone();
    std::vector<std::pair<int, int>> stack;
    std::vector<std::pair<int, int>> members;
    for (int r0 = 0; r0 < R; ++r0) {
        for (int c0 = 0; c0 < C; ++c0) {
            if (at(grey, r0, c0) < 40 || label[static_cast<size_t>(r0) * C + c0] >= 0) {
                continue;
            }
            members.clear();
            stack.assign(1, {r0, c0});
            label[static_cast<size_t>(r0) * C + c0] = 1;
            int top = r0, bottom = r0, left = c0, right = c0;
            while (!stack.empty()) {
                const auto [r, c] = stack.back();
                stack.pop_back();
                members.push_back({r, c});
                top = std::min(top, r);
                bottom = std::max(bottom, r);
                left = std::min(left, c);
                right = std::max(right, c);
                for (int dr = -1; dr <= 1; ++dr) {
                    for (int dc = -1; dc <= 1; ++dc) {
                        const int rr = r + dr;
                        const int cc = c + dc;
                        if (rr < 0 || rr >= R || cc < 0 || cc >= C || at(grey, rr, cc) < 40 ||
                            label[static_cast<size_t>(rr) * C + cc] >= 0) {
                            continue;
                        }
                        label[static_cast<size_t>(rr) * C + cc] = 1;
                        stack.push_back({rr, cc});
                    }
                }
            }
            if (std::max(bottom - top + 1, right - left + 1) < 24) {
                for (const auto& [r, c] : members) {
                    out.row(r)[c] = 0;
                }
            }
        }
    }
    return out;
}

// Column by column: up to three brightest local maxima >= 40 per column, six
// rows apart (a nearer one replaces a kept one if brighter); then the path
// through them that gathers the most light at 4 grey levels per row of jump,
// climbing at most 3 rows a column and skipping at most 24 columns; the
// output keeps 8 rows either side of the path.
tamo_vision::Bitmap plainSegment(const tamo_vision::Bitmap& grey) {
    const int R = grey.rows();
    const int C = grey.cols();
    struct Candidate {
        int col, row, value;
        double cost = 0.0;
        int prev = -1;
    };
    std::vector<Candidate> all;
    for (int c = 0; c < C; ++c) {
        std::vector<Candidate> kept;  // brightest first
        for (int r = 0; r < R; ++r) {
            const int v = at(grey, r, c);
            if (v < 40 || (r > 0 && v < at(grey, r - 1, c)) || (r + 1 < R && v < at(grey, r + 1, c))) {
                continue;
            }
            const auto near = std::find_if(kept.begin(), kept.end(), [&](const Candidate& k) { return std::abs(k.row - r) <= 6; });
            if (near != kept.end()) {
                if (v > near->value) {
                    *near = {c, r, v};
                }
                continue;
            }
            const auto pos = std::find_if(kept.begin(), kept.end(), [&](const Candidate& k) { return k.value < v; });
            kept.insert(pos, Candidate{c, r, v});
            if (kept.size() > 3) {
                kept.pop_back();
            }
        }
        all.insert(all.end(), kept.begin(), kept.end());
    }
    int end = -1;
    for (size_t i = 0; i < all.size(); ++i) {
        double best = 0.0;
        for (size_t j = 0; j < i; ++j) {
            const int skip = all[i].col - all[j].col;
            const int jump = std::abs(all[j].row - all[i].row);
            if (skip < 1 || skip > 24 || jump > 3 * skip) {
                continue;
            }
            const double step = all[j].cost + 4.0 * jump;
            if (step < best) {
                best = step;
                all[i].prev = static_cast<int>(j);
            }
        }
        all[i].cost = best - all[i].value;
        if (end < 0 || all[i].cost < all[static_cast<size_t>(end)].cost) {
            end = static_cast<int>(i);
        }
    }
    tamo_vision::Bitmap out(R, C, tamo_vision::Gray);
    std::fill(out.data(), out.data() + out.byteSize(), uint8_t{0});
    for (int i = end; i >= 0; i = all[static_cast<size_t>(i)].prev) {
        const auto& k = all[static_cast<size_t>(i)];
        for (int r = std::max(0, k.row - 8); r <= std::min(R - 1, k.row + 8); ++r) {
            out.row(r)[k.col] = at(grey, r, k.col);
        }
    }
    return out;
}

struct Size {
    int rows, cols;
};
// Rows across the extractor's bands of 256 rows, columns across its steps of
// 64 columns, the smallest images and the camera's full frame.
const Size kSizes[] = {{1, 1}, {2, 3}, {255, 63}, {256, 64}, {257, 65}, {513, 130}, {700, 200}, {1024, 1280}};

// Random images of every size at each density of bright pixels (per mille),
// then rendered frames with spatter and a reflection.
std::vector<tamo_vision::Bitmap> testImages(uint32_t seed, std::initializer_list<int> densities) {
    std::vector<tamo_vision::Bitmap> images;
    for (const auto& size : kSizes) {
        for (int bright : densities) {
            images.push_back(randomGrey(size.rows, size.cols, bright, seed++));
        }
    }
    for (const char* joint : {"fillet", "vgroove", "lap"}) {
        images.push_back(draw(scene({{"joint", {{"type", joint}}}, {"noise", 3.0}, {"spatter", 60}}), true, 3));
    }
    images.push_back(draw(scene({{"joint", {{"type", "fillet"}}}, {"noise", 1.0}, {"reflection", 0.6}}), true, 4));
    return images;
}

void expectSameCentres(const std::vector<Point2d>& got, const std::vector<Point2d>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].x, want[i].x) << "point " << i;
        ASSERT_EQ(got[i].y, want[i].y) << "column " << got[i].x;
    }
}

// got (of any type) shows the grey image want, filtered from the grey image was.
void expectSamePixels(const tamo_vision::Bitmap& got, const tamo_vision::Bitmap& want, const tamo_vision::Bitmap& was) {
    ASSERT_EQ(got.rows(), want.rows());
    ASSERT_EQ(got.cols(), want.cols());
    const int ch = got.channels();
    for (int r = 0; r < got.rows(); ++r) {
        for (int c = 0; c < got.cols(); ++c) {
            // Every channel of a cleared pixel is cleared, the opaque alpha too.
            const bool cleared = want.row(r)[c] != was.row(r)[c];
            for (int k = 0; k < ch; ++k) {
                const bool alpha = got.type() == tamo_vision::ABGR && k == 0;
                const int expected = alpha ? (cleared ? 0 : 255) : want.row(r)[c];
                ASSERT_EQ(got.row(r)[c * ch + k], expected) << "row " << r << " column " << c << " channel " << k;
            }
        }
    }
}

}  // namespace

TEST(StageReference, CentresEqualAColumnByColumnSearch) {
    const auto images = testImages(1, {3, 80, 600});
    CenterExtractor extractor;
    std::vector<Point2d> got;
    for (size_t i = 0; i < images.size(); ++i) {
        const auto& grey = images[i];
        SCOPED_TRACE(::testing::Message() << "image " << i << ", " << grey.rows() << " x " << grey.cols());
        for (const bool contour : {true, false}) {
            ASSERT_EQ(extractor.setMethod(contour ? "ContourCenter" : "GrayCentroid"), lvOk);
            const auto want = plainCentres(grey, contour);
            ASSERT_EQ(extractor.extract(grey, got), lvOk);
            expectSameCentres(got, want);
            if (grey.rows() == 513) {
                for (const int type : {tamo_vision::BGR, tamo_vision::ABGR}) {
                    ASSERT_EQ(extractor.extract(inColour(grey, type), got), lvOk);
                    expectSameCentres(got, want);
                }
            }
        }
    }
    // Equal peaks in one column in different bands of rows: the first wins,
    // as a single pixel's centre shows.
    tamo_vision::Bitmap spikes(1100, 70, tamo_vision::Gray);
    std::fill(spikes.data(), spikes.data() + spikes.byteSize(), uint8_t{0});
    for (int c = 0; c < 70; ++c) {
        const int first = (c * 37) % 1000;
        spikes.row(first)[c] = 200;
        spikes.row(std::min(1099, first + 15 + c))[c] = 200;
        spikes.row(1099)[c] = 200;
    }
    ASSERT_EQ(extractor.setMethod("GrayCentroid"), lvOk);
    ASSERT_EQ(extractor.extract(spikes, got), lvOk);
    ASSERT_EQ(got.size(), 70U);
    for (int c = 0; c < 70; ++c) {
        EXPECT_EQ(got[static_cast<size_t>(c)].y, (c * 37) % 1000) << "column " << c;
    }
}

TEST(StageReference, SpatterFilterEqualsLabellingEveryPixel) {
    // Sparse dots, blobs that touch diagonally and components that wind
    // across many rows and join late (a run every 11 pixels or so), and frames
    // so full of short runs (one every 4 or 5 pixels) that the filter labels
    // them pixel by pixel instead.
    const auto images = testImages(100, {5, 100, 450, 700});
    Filter filter;
    for (size_t i = 0; i < images.size(); ++i) {
        const auto& grey = images[i];
        SCOPED_TRACE(::testing::Message() << "image " << i << ", " << grey.rows() << " x " << grey.cols());
        const tamo_vision::Bitmap want = plainSpatter(grey);
        tamo_vision::Bitmap got = grey.clone();
        ASSERT_EQ(filter.spatter(got), lvOk);
        expectSamePixels(got, want, grey);
        if (grey.rows() == 513) {
            for (const int type : {tamo_vision::BGR, tamo_vision::ABGR}) {
                tamo_vision::Bitmap colour = inColour(grey, type);
                ASSERT_EQ(filter.spatter(colour), lvOk);
                expectSamePixels(colour, want, grey);
            }
        }
    }
}

// Droplets anywhere in the frame go, far from the stripe too (the corners,
// the first and last rows and columns, hundreds of rows away); the stripe and
// a long bright line far from it stay, as does a droplet-sized blob that
// touches the stripe (it is part of the stripe's component).
TEST(StageReference, SpatterFarFromTheStripeIsClearedAndLongShapesStay) {
    const int R = 1024;
    const int C = 1280;
    tamo_vision::Bitmap image(R, C, tamo_vision::Gray);
    std::fill(image.data(), image.data() + image.byteSize(), uint8_t{5});
    auto stripeRow = [](int c) { return 500 + static_cast<int>(std::lround(40.0 * std::sin(c / 200.0))); };
    for (int c = 0; c < C; ++c) {
        for (int d = -3; d <= 3; ++d) {
            image.row(stripeRow(c) + d)[c] = static_cast<uint8_t>(250 - 30 * std::abs(d));
        }
    }
    for (int c = 100; c < 400; ++c) {
        image.row(900)[c] = 120;  // a long line far below: not a droplet
    }
    struct Blob {
        int row, col, size;
    };
    const Blob droplets[] = {{0, 0, 3},    {0, C - 5, 5},   {R - 4, 0, 4},  {R - 23, C - 23, 23},
                             {40, 640, 9}, {200, 63, 2},    {300, 64, 12},  {700, 1000, 1},
                             {980, 128, 6}, {860, 390, 20}, {120, 1270, 10}};
    for (const auto& b : droplets) {
        for (int r = b.row; r < b.row + b.size; ++r) {
            for (int c = b.col; c < b.col + b.size; ++c) {
                image.row(r)[c] = 180;
            }
        }
    }
    const int touching = stripeRow(700) + 4;
    for (int r = touching; r < touching + 5; ++r) {
        for (int c = 698; c < 703; ++c) {
            image.row(r)[c] = 160;
        }
    }
    const tamo_vision::Bitmap before = image.clone();
    Filter filter;
    ASSERT_EQ(filter.spatter(image), lvOk);
    for (const auto& b : droplets) {
        for (int r = b.row; r < b.row + b.size; ++r) {
            for (int c = b.col; c < b.col + b.size; ++c) {
                ASSERT_EQ(image.row(r)[c], 0) << "droplet at row " << b.row << " column " << b.col;
            }
        }
    }
    size_t kept = 0;
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) {
            const uint8_t was = before.row(r)[c];
            const bool in_droplet = std::any_of(std::begin(droplets), std::end(droplets), [&](const Blob& b) {
                return r >= b.row && r < b.row + b.size && c >= b.col && c < b.col + b.size;
            });
            if (!in_droplet) {
                ASSERT_EQ(image.row(r)[c], was) << "row " << r << " column " << c;
                kept += was >= 40 ? 1 : 0;
            }
        }
    }
    EXPECT_GE(kept, static_cast<size_t>(C) * 7 + 300);
}

TEST(StageReference, SegmentationEqualsAColumnByColumnSearch) {
    const auto images = testImages(200, {3, 60, 400});
    MLLaserSegmentation segmentation("/nonexistent/model.rknn");
    for (size_t i = 0; i < images.size(); ++i) {
        const auto& grey = images[i];
        SCOPED_TRACE(::testing::Message() << "image " << i << ", " << grey.rows() << " x " << grey.cols());
        tamo_vision::Bitmap got;
        const tamo_vision::Bitmap want = plainSegment(grey);
        const int code = segmentation.segment(grey, got);
        expectSamePixels(got, want, want);
        const bool any = std::any_of(want.data(), want.data() + want.byteSize(), [](uint8_t v) { return v >= 40; });
        EXPECT_EQ(code, any ? lvOk : lvNoneDetected);
    }
}
