#pragma once
// The line-laser head's joint in its own X-Z plane, extruded along its seam
// (Y): the solids the tracer hits and the shiny face that mirrors the laser.
// Private to the renderer.

#include <array>
#include <vector>

#include "sim/render.h"

namespace sim {
namespace render {

// Half-widths of the work piece across and along the seam, mm.
constexpr double kHalfWidth = 60.0;
constexpr double kHalfLength = 100.0;

// A point of the joint's X-Z plane.
using Point = std::array<double, 2>;

// A closed polygon in the joint's X-Z plane, extruded along Y.
using Polygon = std::vector<std::array<double, 2>>;

// The joint's plates (and a bead over its root) as closed polygons.
std::vector<Polygon> jointSolids(const Scene& s);

// The shiny face that mirrors the laser: a fillet's or V-groove's left face,
// a lap's lower plate, a butt's left plate; as a segment of the X-Z plane.
std::array<Point, 2> mirrorFace(const Scene& s);

}  // namespace render
}  // namespace sim
