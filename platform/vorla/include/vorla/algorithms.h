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
// fillet, the bottom of a V-groove, the foot of a lap's edge on the lower
// plate, the middle of a butt joint's gap at the plates' surface.
//
// Attributes (WeldDetectAttr): l1, l2 are the shortest left and right legs (mm)
// the target is fitted on; l3, l4 the shortest outer surfaces of a V-groove
// (mm); high is how far (in 0.1 mm) the profile must leave a straight line to
// count as a corner or step; w is the narrowest butt gap (0.1 mm); angle_min
// and angle_max bound the opening angle (degrees) when angle_max > angle_min;
// gap is not used by these methods.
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
