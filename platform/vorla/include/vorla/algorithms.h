#pragma once
// The line-laser stages: laser segmentation, spatter filter and smoothing,
// stripe-centre extraction and weld detection. Each object guards its own
// state, so a method switch from one thread never tears a call running on
// another.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorla/bitmap.h"
#include "vorla/types.h"

namespace tamo_vision {

// Learned stripe segmentation. The learned model cannot run on this machine:
// the constructor reports that through the log hook, and segment() does the
// job classically: it follows the brightest continuous stripe across the
// columns and clears everything else (reflections, a second stripe, spatter).
class MLLaserSegmentation {
public:
    explicit MLLaserSegmentation(const std::string& model_path);
    ~MLLaserSegmentation();
    bool modelLoaded() const { return false; }
    // out receives a new image of in's size and type; in is not changed.
    int segment(const Bitmap& in, Bitmap& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::mutex mtx_;
};

class Filter {
public:
    Filter();
    ~Filter();
    // Clears bright blobs that are too small to be the stripe (weld spatter),
    // in place (every channel of a colour image); the stripe keeps its pixels.
    int spatter(Bitmap& image);
    // Whittaker-Eilers smoothing of the y values over the x order of the
    // points, with the given lambda and difference order, per contiguous run
    // (a gap of more than 1.5 columns or a jump of more than 2 rows starts a
    // new run, so gaps and steps are not bridged). out gets one point per
    // input point, same x.
    int smootherWhittaker(const std::vector<Point2d>& in, std::vector<Point2d>& out, double lambda, int order);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::mutex mtx_;
};

// Sub-pixel stripe centres: at most one per column, ascending column order.
// Methods: "ContourCenter" (centroid inside the stripe's contour at half its
// peak), "GrayCentroid" (centroid of a window round the peak), "Steger"
// (second-derivative line model along the column).
class CenterExtractor {
public:
    CenterExtractor();
    ~CenterExtractor();
    std::set<std::string> getSupportNames() const;
    int setMethod(const std::string& name);  // lvMethodSetFailed for an unknown name
    std::string getMethod() const;
    // Peaks darker than this grey level are not stripe (default 40).
    int setThreshold(int grey);
    int extract(const Bitmap& image, std::vector<Point2d>& points);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mtx_;
};

// Weld-joint features on the laser-plane profile (points in the sensor frame,
// in column order as the extractor gives them). Methods "Butt", "Fillet",
// "Lap" and "VGroove". The target point is the joint's root: the corner of a
// fillet; the bottom of a V-groove (the middle of its root gap, level with
// the walls' lower ends, where it has one); the foot of a lap's edge face on
// the lower plate; the middle between a butt joint's plate edges (half way
// up a high-low step).
//
// Before the fits, points that neither neighbourhood of the profile explains
// (droplets on the stripe, a stray reflection) are dropped. A bead (a
// previous pass) on a fillet, a V-groove or a butt joint moves the target to
// its crown, where the next pass goes: the point of its cap whose tangent
// runs along the line joining its toes (the cap's middle). A lap's bead runs
// on from the upper plate nearly along it, without a toe to see there, so
// the Lap method looks for no crown. A profile the method cannot explain gives
// lvNoneDetected and no target, never a target somewhere else.
//
// The target's orientation (rx, ry, rz in degrees, R = Rz * Ry * Rx, the
// library's pose convention) is the joint's frame: z points out of the work
// piece, along the bisector of the two faces' outward normals (a fillet's
// legs, a V-groove's walls) or along the plates' normal (lap, butt); y runs
// along the seam; x = y cross z points across it towards growing image
// columns. One profile cannot show which way the seam runs: it is taken to
// run along the sensor's y axis (square to the stripe in the image), so a
// seam turned in the image by some angle gives a frame off by about that
// angle. With z towards the sensor, y then points along the sensor's -y.
// rx and rz come in (-180, 180] (a half turn reads 180, never -180), ry in
// [-90, 90], so the same pose reads the same every frame. Feature points
// carry no orientation.
//
// WeldPointInfo, from the fitted geometry (mm, degrees):
//   Fillet:  angle (opening), left_line, right_line (legs seen), width (the
//            legs' ends apart), deep (root below that chord).
//   VGroove: angle, width (between the top edges), deep (root below them),
//            left_line, right_line (walls), left_groove_angle,
//            right_groove_angle (top to wall), bottom_gap (root gap),
//            sectional_area (the groove's trapezoid).
//   Lap:     deep (edge face height), left_line, right_line (plates seen).
//   Butt:    bottom_gap and width (the gap), deep (how far the right plate
//            stands above the left).
//   With a bead, the root under it is not seen: a fillet keeps the above
//   (its faces' meeting point under the bead), a V-groove gives angle,
//   width, deep (the crown below the top edges: what is left to fill),
//   left_line, right_line (walls seen down to the toes) and the groove
//   angles; a butt gives width (the bead's, toe to toe) and deep.
//
// Attributes (WeldDetectAttr): l1, l2 are the shortest left and right legs (mm)
// the target is fitted on; l3, l4 the shortest outer surfaces of a V-groove
// (mm); high is how far (in 0.1 mm) the profile must leave a straight line to
// count as a corner or step; w is the narrowest butt or root gap (0.1 mm);
// angle_min and angle_max bound the opening angle (degrees) when
// angle_max > angle_min; gap is not used by these methods.
class WeldDetector {
public:
    WeldDetector();
    ~WeldDetector();
    std::set<std::string> getSupportNames() const;
    int setMethod(const std::string& name);
    std::string getMethod() const;
    int setAttribute(const WeldDetectAttr& attr);  // lvBadArg for negative values
    WeldDetectAttr getAttribute() const;
    // Clears info first. lvBadArg: too few points; lvNoneDetected: no joint of
    // the active method in the profile.
    int detect(const std::vector<Point3_<double>>& points, WeldPointInfo& info);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mtx_;
};

}  // namespace tamo_vision

using tamo_vision::CenterExtractor;
using tamo_vision::Filter;
using tamo_vision::MLLaserSegmentation;
using tamo_vision::WeldDetector;
