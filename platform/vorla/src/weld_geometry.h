#pragma once

// The plane geometry the weld detector reads a profile with: fitted lines,
// their meetings, and the profile's corners. s runs across the seam, h
// towards the sensor, both in mm.

#include <cstddef>
#include <utility>
#include <vector>

#include "profile_filter.h"

namespace tamo_vision {
namespace weld {

constexpr double kPi = 3.14159265358979323846;

using P2 = detail::ProfilePoint;  // s across the seam, h towards the sensor, mm

// A fitted line: a point on it and a unit direction (s increasing).
struct Line {
    P2 p{0, 0};
    P2 d{1, 0};
    bool ok = false;
};

// Buffers the detection reuses from frame to frame.
struct Scratch {
    std::vector<char> use;
    std::vector<size_t> corners;
    std::vector<std::pair<size_t, size_t>> todo;
    std::vector<P2> inliers;
    std::vector<P2> wall;
    std::vector<size_t> split;
    std::vector<double> spacing;
    std::vector<double> spacing_sorted;
    std::vector<double> residual;
};

double dist(const P2& a, const P2& b);

// Total least squares over q[first..last], refitted twice without the
// points further from the line than five robust standard deviations of the
// residuals (at least 0.02 mm), so a few stray points do not tilt it.
Line fitLine(const std::vector<P2>& q, size_t first, size_t last, Scratch& scratch);

bool intersect(const Line& a, const Line& b, P2& x);

P2 project(const Line& l, const P2& x);
// Where x's foot on the line lies along it from its point p, in its
// direction (mm).
double alongLine(const Line& l, const P2& x);

// Distance of x from the line, signed: positive on the side its direction
// turned clockwise points to.
double sideOf(const Line& l, const P2& x);
// How far x lies above the line of a surface the sensor looks down on
// (towards growing h); negative below it.
double heightAbove(const Line& l, const P2& x);

// Distance of x from the line.
double offLine(const Line& l, const P2& x);

// Among the lines through two of the points at least min_len apart, the one
// `score` (a count of points it explains, 0 to pass it over) rates highest:
// a stray point among a few would tilt a least-squares fit, not this. Of
// many points only some evenly spread ones are tried as the pair, so the
// cost stays bounded.
template <typename Score>
Line bestPairLine(const std::vector<P2>& pts, double min_len, Score score, size_t& best) {
    constexpr size_t kMaxSeeds = 64;
    const size_t step = (pts.size() + kMaxSeeds - 1) / kMaxSeeds;
    Line line;
    best = 0;
    for (size_t a = 0; a < pts.size(); a += step) {
        for (size_t b = a + step; b < pts.size(); b += step) {
            const double len = dist(pts[a], pts[b]);
            if (len < min_len) {
                continue;
            }
            Line l;
            l.p = pts[a];
            l.d = {(pts[b].s - pts[a].s) / len, (pts[b].h - pts[a].h) / len};
            l.ok = true;
            const size_t count = score(l);
            if (count > best) {
                best = count;
                line = l;
            }
        }
    }
    return line;
}

// Opening angle (degrees) between two legs leaving a corner towards a and b.
double openingAngle(const P2& corner, const P2& a, const P2& b);

// How far x lies below the chord from a to b.
double depthBelow(const P2& a, const P2& b, const P2& x);

// Douglas-Peucker corners of the profile: indexes of the points where it
// leaves a straight line by more than tol.
const std::vector<size_t>& corners(const std::vector<P2>& q, size_t first, size_t last, double tol,
                                   Scratch& scratch);
const std::vector<size_t>& corners(const std::vector<P2>& q, double tol, Scratch& scratch);

// The direction shared by two parallel lines a and b, each fitted on its
// own points: their directions weighed by how many of the points of
// q[a_first..a_last] and q[b_first..b_last] lie within `near` of each, so
// the line more points fix counts more.
P2 parallelDirection(const std::vector<P2>& q, const Line& a, size_t a_first, size_t a_last, const Line& b,
                     size_t b_first, size_t b_last, double near);

// Fits the line of the profile between two corners, leaving out a share of
// the points next to each corner, where the stripe bends round it.
Line segmentLine(const std::vector<P2>& q, size_t a, size_t b, Scratch& scratch);

}  // namespace weld
}  // namespace tamo_vision
