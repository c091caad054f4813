#pragma once

// The weld detector's state and its steps. The public class and the profile's
// frame are in weld_detector.cpp, what the joint families share in
// weld_shared.cpp, and each family in a file of its own (weld_fillet.cpp,
// weld_vgroove.cpp, weld_lap.cpp, weld_butt.cpp).

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "profile_filter.h"
#include "vorla/algorithms.h"
#include "weld_geometry.h"

namespace tamo_vision {
namespace weld {

inline constexpr const char* kButt = "Butt";
inline constexpr const char* kFillet = "Fillet";
inline constexpr const char* kLap = "Lap";
inline constexpr const char* kVGroove = "VGroove";

}  // namespace weld

struct WeldDetector::Impl {
    using P2 = weld::P2;
    using Line = weld::Line;

    std::string method = weld::kFillet;
    WeldDetectAttr attr;
    // Reused between frames.
    std::vector<P2> q;
    std::vector<size_t> order;
    std::vector<P2> sorted;
    // The profile before outlier rejection, sorted by s: a gap's side wall
    // seen through the gap interleaves with the plate beside it, which the
    // rejection cannot tell from droplets.
    std::vector<P2> unfiltered;
    weld::Scratch scratch;
    detail::ProfileFilterScratch filter;
    cv::Vec3d mean;
    cv::Vec3d e1;
    cv::Vec3d e2;

    // A side wall of a gap seen down into it: at least this many points
    // within kOnWall (mm) of one line.
    static constexpr size_t kMinWallPoints = 4;
    static constexpr double kOnWall = 0.05;

    double tolerance() const { return std::max(0.05, attr.high * 0.1); }

    bool angleAllowed(double angle) const {
        return !(attr.angle_max > attr.angle_min) || (angle >= attr.angle_min && angle <= attr.angle_max);
    }

    // The profile's frame (weld_detector.cpp).
    void toProfile(const std::vector<Point3_<double>>& pts);
    // A direction of the profile's plane in the sensor frame.
    cv::Vec3d direction(const P2& d) const { return e1 * d.s - e2 * d.h; }
    cv::Vec3d faceNormal(const P2& trace, const cv::Vec3d& at, const cv::Vec3d& seam = cv::Vec3d(0, 1, 0)) const;
    P2 squareTrace(const P2& trace, const WeldSensorPoint& at, const cv::Vec3d& seam = cv::Vec3d(0, 1, 0)) const;
    void orient(WeldSensorPoint& w, cv::Vec3d z) const;
    WeldSensorPoint target(const P2& root, const Line& left, const Line& right) const;
    WeldSensorPoint toSensor(const P2& x) const;
    // Where the camera sees x across its image: the tangent of its line of
    // sight, so one column of the image is one step of it wherever the
    // point lies in depth.
    double across(const P2& x) const {
        const WeldSensorPoint w = toSensor(x);
        return w.x / w.z;
    }

    // What the families read off the profile (weld_shared.cpp).
    bool deepestCorner(const std::vector<size_t>& c, size_t& k) const;
    bool longestSegment(const std::vector<size_t>& c, size_t from, size_t to, size_t& at) const;
    bool explains(const P2& at, std::initializer_list<const Line*> lines) const;
    bool straightFace(const Line& l, size_t a, size_t b);
    double concavity(const std::vector<size_t>& c, size_t i) const;
    bool lineEnd(const Line& line, double sign, size_t first, size_t last, double near, double& at) const;
    bool emptyGap(size_t i, double min_width, double spacing);
    double emptyWidth(size_t i, double min_width, double spacing);
    bool wallInGap(size_t i, size_t j, double spacing);
    double typicalSpacing();
    // Where a plate ends, as the image's columns past its last point show it.
    static constexpr size_t kMaxOpenColumns = 12;
    double edgeUnsure(const Line& plate, const Line& other, size_t last, double sign, const Line& wall,
                      const P2& edge, size_t& run, bool between_plates = false, bool reflection_steps = false);
    bool ownWall(const Line& plate, double from, double step, size_t run, const P2& edge);
    static constexpr double kOnReflected = 0.1;  // mm
    Line reflectedRun(const Line& plate, const Line& other, double from, double step, bool steps = false);

    // Beads over the joint and the surfaces beside them (weld_shared.cpp).
    void beadSpan(const std::vector<size_t>& c, size_t k, size_t& kl, size_t& kr) const;
    bool beadCrown(const Line& left, const Line& right, const P2& a, const P2& b, P2& crown);
    size_t furthestFromEnds(double sign, double& how_far) const;
    bool surfacesAround(const std::vector<size_t>& c, size_t upto, size_t from, Line& left, Line& right,
                        size_t& left_first, size_t& right_last);
    bool surfaceEnd(const Line& line, double sign, size_t from, size_t to, P2& end) const;
    // The surfaces in line (within 10 degrees) on either side of the part
    // of the profile furthest out of (sign 1) or into (sign -1) the work
    // piece, from their far points first and last to where they end
    // towards it.
    struct Beside {
        Line left;
        Line right;
        size_t first = 0;
        size_t last = 0;
        P2 left_end{};
        P2 right_end{};
    };
    bool surfacesBeside(double sign, Beside& b, bool in_line = true);

    // The fillet (weld_fillet.cpp).
    int fillet(WeldPointInfo& info);
    int filletBead(WeldPointInfo& info);
    void filletInfo(const P2& a, const P2& root, const P2& b, const P2& aim, const Line& left, const Line& right,
                    WeldPointInfo& info) const;

    // The V-groove (weld_vgroove.cpp).
    // What a V-groove shows: its top edges, the far ends of its top
    // surfaces, the walls' lower ends and the walls' meeting point.
    struct GrooveOutline {
        P2 left_edge;
        P2 right_edge;
        P2 far_left;
        P2 far_right;
        P2 left_foot;
        P2 right_foot;
        P2 apex;
    };
    int vgroove(WeldPointInfo& info);
    int vgrooveBead(WeldPointInfo& info);
    int vgrooveMirrored(WeldPointInfo& info);
    bool grooveOutline(const GrooveOutline& g, const P2& aim, const Line& left_wall, const Line& right_wall,
                       WeldPointInfo& info) const;
    bool grooveWall(const Line& top, const Line& other, const P2& edge, const P2& other_edge, Line& wall, P2& toe);
    bool standsBetween(const P2& a, const P2& b) const;
    bool bends(size_t root, size_t top);
    bool restoredWall(size_t a, size_t b, double spacing, Line& wall, P2& foot);
    P2 rootFaceFoot(const Line& wall, double sign, double at, const Line& top, size_t first, size_t last, double near,
                    double spacing) const;

    // The lap (weld_lap.cpp).
    enum class EdgeView { Hidden, Face, Rounded, Unknown };
    int lap(WeldPointInfo& info);
    template <typename Along>
    EdgeView edgeView(const Line& upper, const Line& lower, const Along& along, double& edge_at, double spacing,
                      double near, double reach, const Line& hidden, double towards_lower, double lower_starts,
                      Line& face);

    // The butt joint (weld_butt.cpp).
    int butt(WeldPointInfo& info);
    void dropReflectedRuns(double spacing);
    int buttBead(WeldPointInfo& info);
    bool edgeHidden(size_t i, size_t j) const;
    bool plateRun(size_t first, size_t last, double towards, size_t& begin, size_t& end);
    P2 plateEdge(const Line& plate, const P2& last, double sign, double spacing) const;
    void sideWallEdge(const Line& left, const Line& right, const P2& left_last, const P2& right_first, double spacing,
                      P2& left_edge, P2& right_edge, Line& wall);
};

}  // namespace tamo_vision
