#pragma once

// Every tolerance the weld detector reads a profile with, in one place,
// each with its unit in its name. A length is in millimetres in the
// profile's plane, an angle in degrees, a count in points or image
// columns.

#include <cstddef>

namespace tamo_vision {
namespace weld {
namespace tol {

// The profile's noise: how far the points of one surface (a plate, a
// wall, an edge face, a reflection's stripe) lie off its fitted line.
// A point further off is something else.
inline constexpr double kNoiseMm = 0.1;
// Half of it: the band in which most points of a line lie, used where
// a line is picked by the points it passes through (a few stray points
// must not lean it) and where two readings of one line must agree.
inline constexpr double kCoreMm = 0.5 * kNoiseMm;
// The corner tolerance is the job's `high` over ten, at least kCoreMm;
// a surface's points lie within half of it (at least kNoiseMm) of its
// line, and a plate's last point near an edge within 0.3 of it (at
// least kNearEdgeMm), which keeps a point on a plate a few degrees from
// the other apart from that plate.
inline constexpr double kCornerPerHigh = 0.1;
inline constexpr double kNearLinePerCorner = 0.5;
inline constexpr double kNearEdgePerCorner = 0.3;
inline constexpr double kNearEdgeMm = 0.08;

// The points that fix the profile's plane and main direction: within
// this many times their median distance from their median (at least
// kTogetherFloorMm) of it.
inline constexpr double kTogetherSpreads = 3.0;
inline constexpr double kTogetherFloorMm = 1.0;
inline constexpr size_t kMedianPoints = 256;

// A hole in a surface: at least this wide, or this many point spacings.
inline constexpr double kHoleMm = 1.0;
inline constexpr double kHoleSpacings = 6.0;
// A gap or root gap: at least this many point spacings, or the job's
// `w` over ten.
inline constexpr double kGapSpacings = 4.0;
inline constexpr double kGapPerWidth = 0.1;

// Points that make a line of their own (a side wall, a reflection).
inline constexpr size_t kMinWallPoints = 4;
inline constexpr size_t kMinFacePoints = 6;
inline constexpr size_t kMinRestoredWallPoints = 8;

// Surfaces that lie in line (a butt's plates, the surfaces either side of
// a bead), and a face that stands square on a plate: a seam turned as far
// as a cell shows tilts its trace by a few degrees, a droplet's flank by
// anything.
inline constexpr double kInLineDeg = 10;
inline constexpr double kSquareDeg = 10;
// A lap's plates lie one on the other.
inline constexpr double kLapPlatesDeg = 5;
// A wall or step: steeper than this to the plates.
inline constexpr double kSteepDeg = 45;

// Around the target, the fitted lines must explain most points within
// this distance.
inline constexpr double kExplainRadiusMm = 2.5;

// The image columns past a plate's end read for where it ends.
inline constexpr size_t kMaxOpenColumns = 12;
inline constexpr size_t kStepPoints = 8;
// What a droplet may leave open of where a plate (or a groove wall) ends:
// both edges of a gap together, or a lap's one edge.
inline constexpr double kOpenBothEdgesMm = 0.4;
inline constexpr double kOpenOneEdgeMm = 0.2;

// A reflection's second stripe: far above both plates, in enough
// columns, standing nearly square on the plate.
inline constexpr double kReflectionAboveMm = 2.0;
inline constexpr size_t kReflectionColumns = 6;
inline constexpr double kReflectionSteepDeg = 70;
// A reflection's copy of a plate past its end, in image rows (in
// columns' units): within kCopyRows of one line, in kCopyColumns or more,
// kCopyOffsetRows or more from the plate's own image, where that steps
// kCopyRowsPerColumn or more.
inline constexpr double kCopyRows = 0.3;
inline constexpr size_t kCopyColumns = 3;
inline constexpr double kCopyOffsetRows = 3;
inline constexpr double kCopyRowsPerColumn = 0.3;
// A reflection's copy of an edge: the plate's copy, then the face's, in
// kEdgeCopyColumns or more, the face's own image stepping
// kFaceRowsPerColumn or more.
inline constexpr size_t kEdgeCopyColumns = 6;
inline constexpr double kFaceRowsPerColumn = 1.0;
// The plate on either side of a reflected run the butt reads past.
inline constexpr double kPlateResumesMm = 0.3;

// A plate's own side wall past its last point.
inline constexpr size_t kOwnWallColumns = 3;
inline constexpr double kAcrossSightDeg = 5;

// Beads: at most this wide between their toes, at least this wide
// (a droplet is not), their cap's fit within kCoreMm.
inline constexpr double kBeadWidestMm = 12.0;
inline constexpr double kBeadNarrowestMm = 1.5;
inline constexpr double kCapResidualFloorMm = 0.03;
// Points the outlier rejection took out where a bead's cap was.
inline constexpr unsigned kMinCapHolePoints = 8;

// A fillet's jump to the work piece's end wall turns the profile by more.
inline constexpr double kOcclusionTurnDeg = 20;

// A butt's edges.
inline constexpr double kCutStripeMm = 0.4;
inline constexpr double kWallOffPlatesMm = 0.3;
inline constexpr double kWallReachMm = 1.5;
inline constexpr double kShortWallMm = 2.0;
inline constexpr double kHiddenEdgeColumns = 1.5;
inline constexpr size_t kWallKeptPoints = 6;
// The columns between a butt's plates past what droplets may hold (the
// runs past each plate's last point), plus one: the gap shows in two of
// them at least, so a droplet's hole with one empty column is no gap.
inline constexpr double kGapShownColumns = 2.5;
// A second gap this wide against the widest leaves the joint unknown.
inline constexpr double kSecondGapShare = 0.6;

// A lap's edge face.
inline constexpr double kFaceSpanShare = 1.5;
inline constexpr double kRootSpreadMm = 0.1;
inline constexpr double kRootAgreeMm = 0.1;
inline constexpr double kRoundedColumns = 2;
inline constexpr size_t kFaceMissPoints = 6;

// A V-groove: a wall's line meets its top surface this near where that
// surface ends (or kWallHangsSpacings point spacings).
inline constexpr double kWallHangsMm = 0.5;
inline constexpr double kWallHangsSpacings = 4;
inline constexpr double kWallLevelMm = 0.15;
inline constexpr double kSteepWallLevelMm = 0.1;
inline constexpr size_t kBendHalfPoints = 6;
inline constexpr double kRoundedRootMm = 0.5;
inline constexpr double kWallHoleColumns = 4;
inline constexpr double kWallByEdgeMm = 0.3;
inline constexpr double kMinShownShare = 0.25;
inline constexpr double kMinShownMm = 1.5;
inline constexpr double kMinOpeningDeg = 20;
inline constexpr double kMaxOpeningDeg = 160;
inline constexpr double kWallDropShare = 0.3;

// The range the sensor measures: the root's stand-off (its z in the
// sensor's frame) within the working range of the joint's stand-off, and
// the few millimetres a root lies off the joint's place there (a
// high-low, a tilted plate's edge).
inline constexpr double kNearestStandOffMm = 130.0;
inline constexpr double kFurthestStandOffMm = 170.0;
inline constexpr double kRangeAllowanceMm = 2.0;

// The butt: a plate's line seen again past its end, in neighbouring
// columns this many point spacings apart along it, this many columns
// short of where the other plate's own run begins.
inline constexpr double kRunsOnSpacings = 0.5;
inline constexpr double kOtherPlateColumns = 2;
// Points in line with a plate beside its gap, cut off from it by another
// empty stretch, that are taken as the plate's last strip.
inline constexpr size_t kPlateStripPoints = 2;
// A bead's crown stands at most this share of its width above the plates.
inline constexpr double kCapTallestPerWidth = 0.5;
// V-groove: a wall seen again past the end found for it, in this many
// points of the profile before the rejection.
inline constexpr size_t kWallRunsOnPoints = 2;

// V-groove: where the walls meet, one of them shows its run within this
// of their meeting (a root gap ending both further off moves the gap's
// middle less than this from that meeting), each point of the run in the
// column next to the one before (within kNextColumn columns).
inline constexpr double kRootShownMm = 0.25;
inline constexpr double kNextColumn = 1.5;
// V-groove under a mirrored stripe: the columns next to the root without
// a centre that show it blanked (one may be the column the root lies in).
inline constexpr size_t kRootBlankColumns = 2;

// The lap: how near (in columns) a droplet's centre, bent by the lens,
// may lie to an image column that holds nothing else for that column to
// count as the droplet's.
inline constexpr double kBentColumns = 0.75;

// The fillet: a second stripe along a face (a reflection's copy of the
// joint) stands further off it than a bead's cap does, runs within this
// angle of it, shows its line over this share of the face's length and
// holds this share of the points on the face's side of the root.
inline constexpr double kSecondStripeApartMm = 2.0;
inline constexpr double kSecondStripeDeg = 10;
inline constexpr double kSecondStripeShare = 0.5;
inline constexpr double kSecondStripePointShare = 0.2;
// A face the rejection lost: the run beside it holds this many times the
// points the face read keeps.
inline constexpr double kFaceLostRemnant = 3.0;

}  // namespace tol
}  // namespace weld
}  // namespace tamo_vision
