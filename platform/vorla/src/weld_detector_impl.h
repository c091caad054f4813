#pragma once

// The weld detector's state and its steps. The public class, the readings
// each family tries and the profile's frame are in weld_detector.cpp, the
// evidence built once per frame in weld_evidence.cpp, what the families
// read off it in weld_shared.cpp, weld_edges.cpp and weld_bead.cpp, and
// each family in a file of its own (weld_fillet.cpp, weld_vgroove.cpp,
// weld_lap.cpp, weld_butt.cpp). The tolerances are in weld_tolerances.h,
// every check a reading runs in weld_checks.h.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "profile_filter.h"
#include "vorla/algorithms.h"
#include "weld_checks.h"
#include "weld_geometry.h"
#include "weld_tolerances.h"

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

    // What the profile shows, built once per frame before any reading and
    // never changed by one.
    struct Evidence {
        // The profile after outlier rejection, sorted by s.
        std::vector<P2> points;
        // The profile before outlier rejection, sorted by s: a gap's side
        // wall seen through the gap interleaves with the plate beside it,
        // which the rejection cannot tell from droplets.
        std::vector<P2> unfiltered;
        // `points` without the runs a reflection drew far above a plate
        // that runs on unbroken under them (see reflectedRuns).
        std::vector<P2> plates;
        size_t reflected_runs = 0;
        // The typical spacing of neighbouring points along s, of `points`
        // and of `plates`.
        double spacing = 0;
        double plates_spacing = 0;
        // The corners of `points` at the corner tolerance.
        std::vector<size_t> corners;
        bool have_corners = false;
        bool have_plates = false;
        // The image columns the profile covers, as the tangents of the
        // camera's lines of sight across the image.
        double view_lo = 0;
        double view_hi = 0;
    };
    Evidence ev;
    // The evidence's points a reading reads: `points`, or for the butt's
    // gap `plates`.
    const std::vector<P2>* view = &ev.points;
    const std::vector<P2>& pts() const { return *view; }
    void readPoints() { view = &ev.points; }
    void readPlates();
    const std::vector<size_t>& pointCorners();

    // Reused between frames.
    std::vector<P2> q;
    std::vector<size_t> order;
    weld::Scratch scratch;
    detail::ProfileFilterScratch filter;
    cv::Vec3d mean;
    cv::Vec3d e1;
    cv::Vec3d e2;

    double tolerance() const { return std::max(weld::tol::kCoreMm, attr.high * weld::tol::kCornerPerHigh); }
    // How near its line a surface's point lies.
    double nearLine() const { return std::max(weld::tol::kNoiseMm, tolerance() * weld::tol::kNearLinePerCorner); }
    // How near its line a plate's point next to an edge lies.
    double nearEdge() const { return std::max(weld::tol::kNearEdgeMm, tolerance() * weld::tol::kNearEdgePerCorner); }
    // A hole in a surface: two neighbouring points at least this far apart.
    double holeWidth() const { return std::max(weld::tol::kHoleMm, weld::tol::kHoleSpacings * typicalSpacing()); }
    // A gap between plates or a root gap: at least this wide.
    double minGap(double spacing) const {
        return std::max(weld::tol::kGapSpacings * spacing, attr.w * weld::tol::kGapPerWidth);
    }

    bool angleAllowed(double angle) const {
        return !(attr.angle_max > attr.angle_min) || (angle >= attr.angle_min && angle <= attr.angle_max);
    }

    // Tries the method's readings in turn (weld_detector.cpp).
    weld::Verdict read(WeldPointInfo& info);
    // The evidence (weld_evidence.cpp).
    void buildEvidence(const std::vector<Point3_<double>>& pts);
    void reflectedRuns();
    // Where the joint lies under what an answer's target aims at (the
    // root under a bead's crown), in the profile's plane: set by the
    // reading that answers.
    P2 joint_root{};
    // The joint an answer found lies where the sensor measures.
    weld::Verdict inRange(const WeldPointInfo& info) const;

    // The profile's frame (weld_detector.cpp).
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
    double typicalSpacing() const { return view == &ev.plates ? ev.plates_spacing : ev.spacing; }

    // Where a surface ends towards a gap (weld_edges.cpp).
    bool emptyGap(size_t i, double min_width, double spacing);
    double emptyWidth(size_t i, double min_width, double spacing);
    bool wallInGap(size_t i, size_t j, double spacing);
    // Where a plate ends, as the image's columns past its last point show it.
    double edgeUnsure(const Line& plate, const Line& other, size_t last, double sign, const Line& wall,
                      const P2& edge, size_t& run, bool between_plates = false, bool reflection_steps = false,
                      const P2* rounded_to = nullptr);
    bool ownWall(const Line& plate, double from, double step, size_t run, const P2& edge);
    Line reflectedRun(const Line& plate, const Line& other, double from, double step, bool steps = false);
    // A reflection's copy of a plate past its end: its image offset from
    // the plate's, in rows.
    struct Copy {
        bool ok = false;
        double from = 0;
        double step = 1;
        double slope = 0;
        double offset = 0;
        // The plate's own image: rows per column and offset, where measured.
        bool measured = false;
        double plate_offset = 0;
    };
    Copy reflectedCopy(const Line& plate, const Line& other, size_t last, double sign, double from, double step) const;
    double copyRow(const Copy& copy, const P2& p) const;
    std::array<char, weld::tol::kMaxOpenColumns + 1> reflectedEdge(const Copy& copy, const Line& plate,
                                                                   const Line& other, const Line& face,
                                                                   const P2& edge) const;
    bool onCopy(const Copy& copy, const Line& plate, const P2& p) const;

    // Beads over the joint and the surfaces beside them (weld_bead.cpp).
    void beadSpan(const std::vector<size_t>& c, size_t k, size_t& kl, size_t& kr) const;
    double capBeside(const Line& surface, size_t from, long step);
    // With toes_drawn, a cap whose crown droplets by a toe pulled is refused.
    bool beadCrown(const Line& left, const Line& right, const P2& a, const P2& b, P2& crown, bool toes_drawn = false);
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
    weld::Verdict fillet(WeldPointInfo& info);
    weld::Verdict filletBead(WeldPointInfo& info);
    bool attributesHold(const P2& a, const P2& root, const P2& b, std::string& why) const;
    // A straight run of the profile before the outlier rejection beside a
    // face: its points, of `beside` on the face's side of the root, and
    // how far apart its outermost lie along it.
    struct OffFace {
        size_t count = 0;
        double span = 0;
        size_t beside = 0;
    };
    OffFace offFaceRun(const Line& face, const P2& root, const P2& end, bool along);
    bool secondStripe(const Line& face, const P2& root, const P2& end);
    bool faceLost(const Line& face, const P2& root, const P2& end);
    bool neitherSide(bool (Impl::*test)(const Line&, const P2&, const P2&), const Line& left, const Line& right,
                     const P2& a, const P2& root, const P2& b, std::string& why);
    // What a fillet reading finds: the legs seen from a and b, the root
    // where the faces meet, the target at aim (the root, or a bead's crown).
    struct FilletPoints {
        P2 a;
        P2 root;
        P2 b;
        P2 aim;
    };
    weld::Verdict filletAnswer(weld::Verdict v, const FilletPoints& f, const Line& left, const Line& right,
                               WeldPointInfo& info);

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
    weld::Verdict vgroove(WeldPointInfo& info);
    weld::Verdict vgrooveBead(WeldPointInfo& info);
    weld::Verdict vgrooveMirrored(WeldPointInfo& info);
    weld::Verdict grooveOutline(const weld::Check& check, const GrooveOutline& g, const P2& aim, const Line& left_wall,
                                const Line& right_wall, WeldPointInfo& info) const;
    bool grooveWall(const Line& top, const Line& other, const P2& edge, const P2& other_edge, Line& wall, P2& toe);
    bool standsBetween(const P2& a, const P2& b) const;
    bool bends(size_t root, size_t top);
    double wallColumns(const Line& wall, const P2& apex, const P2& edge, std::vector<P2>& on);
    // How many image columns (of `column` each) p lies past `from` towards `to`.
    double columnsPast(const P2& from, const P2& to, double column, const P2& p) const {
        return (across(p) - across(from)) * (across(to) > across(from) ? 1.0 : -1.0) / column;
    }
    double shownReach(const Line& wall, const P2& apex, const P2& edge);
    size_t blankNextToRoot(const P2& edge_outshone, const P2& toe, const Line& whole, const P2& apex,
                           const P2& edge);
    bool dropletPastSteepEnd(const Line& wall, const Line& other, const P2& apex, const P2& edge, const P2& foot,
                             const Line& top);
    bool restoredWall(size_t a, size_t b, size_t hole, double spacing, Line& wall, P2& foot, bool& hides);
    P2 rootFaceFoot(const Line& wall, double sign, double at, const Line& top, size_t first, size_t last, double near,
                    double spacing) const;

    // The lap (weld_lap.cpp).
    enum class EdgeView { Hidden, Face, Rounded, Unknown, Uneven };
    weld::Verdict lap(WeldPointInfo& info);
    // The plates either side of a lap's step, fitted over their whole
    // visible stretches: points left_begin..left_end and
    // right_begin..right_end next to the step, first..last all told.
    struct LapPlates {
        Line left;
        Line right;
        bool left_upper = false;
        size_t left_begin = 0;
        size_t left_end = 0;
        size_t right_begin = 0;
        size_t right_end = 0;
        size_t first = 0;
        size_t last = 0;
    };
    bool lapStep(LapPlates& lp);
    bool lapUpper(LapPlates& lp);
    template <typename Along>
    EdgeView edgeView(const Line& upper, const Line& lower, const Along& along, double& edge_at, double spacing,
                      double near, double reach, const Line& hidden, double towards_lower, double lower_starts,
                      Line& face);

    // The butt joint (weld_butt.cpp).
    weld::Verdict butt(WeldPointInfo& info);
    weld::Verdict buttBead(WeldPointInfo& info);
    bool edgeHidden(size_t i, size_t j) const;
    bool plateUpToWall(const Line& plate, size_t last, const Line& wall, const P2& edge, double column, size_t& run);
    double offPlateBeyond(const Line& plate, size_t from, size_t to) const;
    double plateRunsOn(const Line& plate, const Line& other, const P2& last, const P2& other_first, const P2& edge,
                       double column, double spacing);
    double plateAfterDroplet(const Line& plate, const P2& last, const P2& other_first, const Line& wall, const P2& edge,
                             double column);
    bool plateRun(size_t first, size_t last, double towards, size_t& begin, size_t& end);
    P2 plateEdge(const Line& plate, const P2& last, double sign, double spacing) const;
    void sideWallEdge(const Line& left, const Line& right, const P2& left_last, const P2& right_first, double spacing,
                      P2& left_edge, P2& right_edge, Line& wall, std::optional<P2>& crowded, bool& crowded_left);
};

}  // namespace tamo_vision
