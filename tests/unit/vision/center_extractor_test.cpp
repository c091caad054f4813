// Stripe centres taken from synthetic columns whose true centre is known: a
// stripe of Gaussian profile over a surface of a given grey, rounded and
// clipped as the camera does, the same in every column of the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "vorla/algorithms.h"
#include "vorla/bitmap.h"

using namespace tamo_vision;

namespace {

constexpr int kRows = 240;
constexpr int kCols = 6;
// A centre this near the drawn one, in rows.
constexpr double kWithinRows = 0.1;
// A run many rows long, flat or clipped at its top: the centroid and Steger
// read a window round its first highest row, which lies a row or so from its
// middle; the contour spans the whole run.
constexpr double kWindowInLongRunRows = 1.5;

struct Stripe {
    double centre;  // row
    double sigma;   // rows
    double height;  // grey above the surface
};

// Light lying on a band of rows: a blob beside the stripe, or a surface lit
// only there.
struct Band {
    int first;
    int last;
    int grey;
};

struct Case {
    const char* name;
    int surface;  // grey of the surface beside the stripe
    Stripe stripe;
    std::vector<Band> bands;
    bool measured;  // false: the column gives no centre
    bool long_run = false;
};

Bitmap draw(const Case& c) {
    Bitmap image(kRows, kCols, Gray);
    for (int r = 0; r < kRows; ++r) {
        double grey = c.surface;
        for (const Band& b : c.bands) {
            grey = r >= b.first && r <= b.last ? b.grey : grey;
        }
        const double d = (r - c.stripe.centre) / c.stripe.sigma;
        grey += c.stripe.height * std::exp(-d * d / 2);
        std::fill(image.row(r), image.row(r) + kCols, static_cast<uint8_t>(std::clamp(std::lround(grey), 0L, 255L)));
    }
    return image;
}

const Case kCases[] = {
    {"stripe on a dark surface", 12, {60.3, 2.0, 200}, {}, true},
    {"stripe on a plate lit brighter than half its peak", 155, {70.6, 2.0, 150}, {}, true},
    {"faint stripe on a lit plate", 150, {95.2, 1.8, 70}, {}, true},
    {"droplet on one side of a stripe", 10, {130.4, 2.0, 220}, {{112, 117, 200}}, true},
    {"stripe at a lit plate's edge beside a dark gap", 150, {160.7, 2.0, 150}, {{176, 239, 8}}, true},
    {"long run of a steep wall", 10, {181.7, 12.0, 240}, {}, true, true},
    {"long run of a steep wall under room light", 150, {45.8, 12.0, 110}, {}, true, true},
    {"column saturated by glare", 255, {100.0, 2.0, 0}, {}, false},
    {"stripe washed out by room light", 200, {110.0, 2.0, 30}, {}, false},
};

}  // namespace

TEST(CenterExtractor, StripeCentreStandsAboveItsOwnSurroundings) {
    CenterExtractor extractor;
    for (const auto& method : extractor.getSupportNames()) {
        ASSERT_EQ(extractor.setMethod(method), lvOk);
        for (const Case& c : kCases) {
            SCOPED_TRACE(method + ": " + c.name);
            std::vector<Point2d> points;
            ASSERT_EQ(extractor.extract(draw(c), points), lvOk);
            if (!c.measured) {
                EXPECT_TRUE(points.empty()) << "a centre at row " << points.front().y;
                continue;
            }
            ASSERT_EQ(points.size(), static_cast<size_t>(kCols));
            const double within = c.long_run && method != "ContourCenter" ? kWindowInLongRunRows : kWithinRows;
            for (const Point2d& p : points) {
                EXPECT_NEAR(p.y, c.stripe.centre, within) << "column " << p.x;
            }
        }
    }
}

// A bright plateau as long as a steep wall seen at a grazing angle gives in
// one column: its middle, on a dark surface.
TEST(CenterExtractor, LongFlatRunKeepsItsMiddle) {
    CenterExtractor extractor;
    ASSERT_EQ(extractor.setMethod("ContourCenter"), lvOk);
    const Case run{"plateau", 9, {0, 1, 0}, {{150, 209, 230}}, true};
    std::vector<Point2d> points;
    ASSERT_EQ(extractor.extract(draw(run), points), lvOk);
    ASSERT_EQ(points.size(), static_cast<size_t>(kCols));
    for (const Point2d& p : points) {
        EXPECT_NEAR(p.y, 179.5, 1e-9) << "column " << p.x;
    }
}
