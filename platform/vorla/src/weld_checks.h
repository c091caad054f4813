#pragma once

// The checks a reading of the profile must pass before its geometry is
// answered, every family's in one list, and the verdict a reading gives.
// A check that fails refuses the reading with its reason. Most say only
// that the profile is not this reading's shape, and the family's next
// reading may still answer it; a check that finds the profile unsafe (a
// droplet hiding where a plate ends, two places the joint could be)
// refuses the whole family for that frame.

#include <string>
#include <utility>

namespace tamo_vision {
namespace weld {

enum class Binds {
    Reading,  // the profile is not this reading's shape
    Family,   // the profile is unsafe: no reading of the family answers it
};

struct Check {
    const char* name;
    Binds binds;
};

// A reading's verdict: passed, or refused by a check with its reason.
struct Verdict {
    const Check* refused = nullptr;
    std::string detail;

    bool ok() const { return refused == nullptr; }
    bool bindsFamily() const { return refused != nullptr && refused->binds == Binds::Family; }
};

inline Verdict pass() { return {}; }
inline Verdict refuse(const Check& check, std::string detail = {}) { return {&check, std::move(detail)}; }

// One named check of a list: a callable giving its verdict's detail, or
// nothing when it passes. Borrowed, not owned: it lives as long as the
// full expression that runs the list.
class Step {
public:
    template <typename F>
    Step(const Check& check, F&& f)
        : check_(&check), fn_(static_cast<const void*>(&f)), call_([](const void* p, std::string& why) {
              return (*static_cast<const std::remove_reference_t<F>*>(p))(why);
          }) {}

    // True where the check passes; else `why` holds the reason.
    bool run(std::string& why) const { return call_(fn_, why); }
    const Check& check() const { return *check_; }

private:
    const Check* check_;
    const void* fn_;
    bool (*call_)(const void*, std::string&);
};

// Runs the checks in turn; the first that fails refuses.
template <size_t N>
Verdict firstRefusal(const Step (&steps)[N]) {
    for (const Step& s : steps) {
        std::string why;
        if (!s.run(why)) {
            return refuse(s.check(), std::move(why));
        }
    }
    return pass();
}

namespace checks {

// The fillet: the faces leave the deepest corner on either side.
inline constexpr Check kFilletCorner{"fillet.corner", Binds::Reading};
inline constexpr Check kFilletFacesInProfile{"fillet.faces-in-profile", Binds::Reading};
inline constexpr Check kFilletFacesStraight{"fillet.faces-straight", Binds::Reading};
inline constexpr Check kFilletRootUnderBead{"fillet.root-under-bead", Binds::Reading};
inline constexpr Check kFilletLegsUpward{"fillet.legs-upward", Binds::Reading};
inline constexpr Check kFilletAttributes{"fillet.attributes", Binds::Reading};
inline constexpr Check kFilletExplained{"fillet.explained", Binds::Reading};
inline constexpr Check kFilletCrown{"fillet.crown", Binds::Reading};
// A fillet under a bead whose toes the corners miss.
inline constexpr Check kFilletBeadFaces{"fillet-bead.faces", Binds::Reading};
inline constexpr Check kFilletBeadCrown{"fillet-bead.crown", Binds::Reading};
inline constexpr Check kFilletBeadAttributes{"fillet-bead.attributes", Binds::Reading};
// A face's run next to the root starts past a hole, and the profile past
// the hole runs on, longer and straight, along another line: droplets on
// the stripe moved the short run, and the root could be where either line
// meets the other face.
inline constexpr Check kFilletFaceCutOff{"fillet.face-cut-off", Binds::Family};
// A face's run stops short of the profile's end, which runs on longer off
// its line: the corner may be a bead's toe, the run half its cap. The bead
// reading may still read the frame.
inline constexpr Check kFilletFaceToEnd{"fillet.face-to-end", Binds::Reading};
// Beside a face, the columns hold a second stripe along it, as bright as
// the face's own (a reflection's copy of the whole joint): the profile
// keeps one of the two per column, and either could be the joint.
inline constexpr Check kFilletSecondStripe{"fillet.second-stripe", Binds::Family};
// Beside a face, the profile before the outlier rejection shows a straight
// run longer than the face and holding several times the points it keeps: the
// rejection lost that side's face (droplets crowding its columns), and the
// root could be where that run meets the other face.
inline constexpr Check kFilletFaceLost{"fillet.face-lost", Binds::Family};
// A face's run ends at a convex corner past which the profile runs to
// its end, within a bead's width of the corner taken for the root: a
// cap under a dim stripe whose far flank and the face beyond it are
// dark. The corner is the cap's toe, and nothing shows where the faces
// meet: the bead reading needs the cap between two toes.
inline constexpr Check kFilletEndsOnCap{"fillet.ends-on-cap", Binds::Family};

// The V-groove: walls meeting at the root or above a root gap.
inline constexpr Check kGrooveCorner{"vgroove.corner", Binds::Reading};
inline constexpr Check kGrooveDropletHole{"vgroove.droplet-hole", Binds::Family};
inline constexpr Check kGrooveWallsInProfile{"vgroove.walls-in-profile", Binds::Reading};
inline constexpr Check kGrooveWallBends{"vgroove.wall-bends", Binds::Reading};
inline constexpr Check kGrooveWallsStraight{"vgroove.walls-straight", Binds::Reading};
inline constexpr Check kGrooveWallDrops{"vgroove.wall-drops", Binds::Reading};
inline constexpr Check kGrooveTops{"vgroove.tops", Binds::Reading};
// A wall's line meets its top surface away from where that surface ends:
// the run between the corners is no wall of this reading's (a mirrored
// stripe on the outshone wall, a bead's flank, a reflection's copy of a
// steep wall). Not the profile's fault: the mirrored and bead readings
// fit their walls from the top edges and find such frames.
inline constexpr Check kGrooveWallHangs{"vgroove.wall-hangs", Binds::Reading};
inline constexpr Check kGrooveCrown{"vgroove.crown", Binds::Reading};
inline constexpr Check kGrooveWallEnds{"vgroove.wall-ends", Binds::Reading};
inline constexpr Check kGrooveWallEndUnsure{"vgroove.wall-end-unsure", Binds::Family};
// The walls' lower ends above a root gap lie at different depths below
// their top surfaces, which are prepared alike: one wall's lower end does
// not show, and the root could lie anywhere down that wall. Unsafe: no
// reading can place the root.
inline constexpr Check kGrooveWallsLevel{"vgroove.walls-level", Binds::Family};
inline constexpr Check kGrooveGapEmpty{"vgroove.gap-empty", Binds::Reading};
inline constexpr Check kGrooveExplained{"vgroove.explained", Binds::Reading};
inline constexpr Check kGrooveAttributes{"vgroove.attributes", Binds::Reading};
// A wall above a root gap shows again past the end found for it, or runs
// on straight past it before the outlier rejection: where it ends, and
// the gap's depth, are not known.
inline constexpr Check kGrooveWallRunsOn{"vgroove.wall-runs-on", Binds::Family};
// A V-groove with a bead in it.
inline constexpr Check kGrooveBeadTops{"vgroove-bead.tops", Binds::Reading};
inline constexpr Check kGrooveBeadWalls{"vgroove-bead.walls", Binds::Reading};
inline constexpr Check kGrooveBeadCrown{"vgroove-bead.crown", Binds::Reading};
inline constexpr Check kGrooveBeadAttributes{"vgroove-bead.attributes", Binds::Reading};
// A V-groove one of whose walls a mirrored stripe outshines.
inline constexpr Check kMirroredTops{"vgroove-mirrored.tops", Binds::Reading};
inline constexpr Check kMirroredWalls{"vgroove-mirrored.walls", Binds::Reading};
inline constexpr Check kMirroredOpening{"vgroove-mirrored.opening", Binds::Reading};
inline constexpr Check kMirroredWholeWall{"vgroove-mirrored.whole-wall", Binds::Reading};
inline constexpr Check kMirroredOutshone{"vgroove-mirrored.outshone", Binds::Reading};
inline constexpr Check kMirroredShown{"vgroove-mirrored.shown", Binds::Reading};
inline constexpr Check kMirroredAttributes{"vgroove-mirrored.attributes", Binds::Reading};
// Neither wall shows its run down to where the walls' lines meet, or a
// droplet holds the column past a steep wall's end: droplets hide whether
// the walls meet or end apart at a root gap, and the root could lie at
// their meeting or in the middle between their ends.
inline constexpr Check kGrooveRootHidden{"vgroove.root-hidden", Binds::Family};
// Columns without a centre next to the root, where the mirrored stripe
// meets the whole wall: droplets blanked them, and nothing shows where
// the outshone wall's line, carried down across them, meets that wall.
inline constexpr Check kMirroredStripeShown{"vgroove-mirrored.stripe-shown", Binds::Reading};

// The lap: the upper plate's edge over the lower plate.
inline constexpr Check kLapStep{"lap.step", Binds::Reading};
inline constexpr Check kLapPlates{"lap.plates", Binds::Reading};
inline constexpr Check kLapUpper{"lap.upper", Binds::Reading};
inline constexpr Check kLapPlatesParallel{"lap.plates-parallel", Binds::Reading};
inline constexpr Check kLapUpperEdge{"lap.upper-edge", Binds::Reading};
inline constexpr Check kLapColumnOrder{"lap.column-order", Binds::Reading};
inline constexpr Check kLapFace{"lap.face", Binds::Reading};
inline constexpr Check kLapEdgeView{"lap.edge-view", Binds::Reading};
inline constexpr Check kLapPlatePastEdge{"lap.plate-past-edge", Binds::Reading};
inline constexpr Check kLapAttributes{"lap.attributes", Binds::Reading};
inline constexpr Check kLapExplained{"lap.explained", Binds::Reading};
inline constexpr Check kLapEdgeUnsure{"lap.edge-unsure", Binds::Reading};
inline constexpr Check kLapFaceStraight{"lap.face-straight", Binds::Family};
// A point between the plates, off the face taken, in a column past the
// edge taken and past droplets' centres off the stripe, before the lower
// plate's: the upper plate may run on under the droplets to a face there.
// Two places the edge could be.
inline constexpr Check kLapFaceElsewhere{"lap.face-elsewhere", Binds::Family};
// A face seen past the edge whose points rise from one column to the
// next: droplets' centres lined up in the columns a hidden face leaves
// empty, the root either at their line's foot or at the hidden face's.
inline constexpr Check kLapFaceDeepens{"lap.face-deepens", Binds::Family};
// Points between the plates past the edge, off the face taken, on one
// trace square to the plates and down more of the face's height than the
// face taken shows, and at least half of it: the whole face seen at
// another place, the one taken a few droplets' centres by the edge.
inline constexpr Check kLapSecondFace{"lap.second-face", Binds::Family};

// The butt: two plates either side of a gap.
inline constexpr Check kButtGap{"butt.gap", Binds::Reading};
// Two empty stretches alike: the gap reading cannot tell which is the
// joint's. That leaves the bead reading safe, which reads no gap but a
// cap standing out of both plates between its toes (and no taller than
// a cap): under a bead there is no gap, and droplets' holes in the plates
// beside it make such stretches in most spattered frames.
inline constexpr Check kButtSecondGap{"butt.second-gap", Binds::Reading};
inline constexpr Check kButtEdgeHidden{"butt.edge-hidden", Binds::Family};
inline constexpr Check kButtPlates{"butt.plates", Binds::Reading};
inline constexpr Check kButtPlatesInLine{"butt.plates-in-line", Binds::Reading};
inline constexpr Check kButtEdgeUnsure{"butt.edge-unsure", Binds::Family};
inline constexpr Check kButtAttributes{"butt.attributes", Binds::Reading};
// A butt under a bead.
inline constexpr Check kButtBeadPlates{"butt-bead.plates", Binds::Reading};
inline constexpr Check kButtBeadCrown{"butt-bead.crown", Binds::Reading};
inline constexpr Check kButtBeadStandsOut{"butt-bead.stands-out", Binds::Reading};
inline constexpr Check kButtBeadAttributes{"butt-bead.attributes", Binds::Reading};
inline constexpr Check kButtBeadLowCap{"butt-bead.low-cap", Binds::Reading};
// The plain butt again: a droplet hides where a plate ends, its line
// showing again past its end further than the edges may be open.
inline constexpr Check kButtPlateRunsOn{"butt.plate-runs-on", Binds::Family};
// A bead stands on the profile beyond a plate: the joint is under it.
inline constexpr Check kButtPlatesToEnds{"butt.plates-to-ends", Binds::Reading};
// A few points beside the gap, apart from their plate by another empty
// stretch: droplets or a reflection lit in the gap, or the plate's last
// strip. The edge could be at either end of that stretch.
inline constexpr Check kButtEdgeIsland{"butt.edge-island", Binds::Family};
// A side wall in the gap, droplets' centres crowding it, meets its plate
// further from where the plate's points end than the edges may be open:
// the edge could be at either place.
inline constexpr Check kButtWallAmongDroplets{"butt.wall-among-droplets", Binds::Family};
// A droplet on the stripe at a plate's end, the plate's line shown again
// past it just before the gap, further than the edges may be open: the
// plate may end before the droplet or run on under it.
inline constexpr Check kButtPlateAfterDroplet{"butt.plate-after-droplet", Binds::Family};
// A plate's points next to the gap stand out of the work piece above its
// line, at the median of its first millimetre and a half, by more than
// noise and no more than a cap bows over that stretch: a bead's cap whose
// other flank a dim stripe left dark, that dark stretch no gap. The bead
// reading may still read the frame.
inline constexpr Check kButtCapBesideGap{"butt.cap-beside-gap", Binds::Reading};

// Any family's answer: a target the sensor measures.
inline constexpr Check kRangeStandOff{"range.stand-off", Binds::Family};
inline constexpr Check kRangeView{"range.view", Binds::Family};

}  // namespace checks
}  // namespace weld
}  // namespace tamo_vision
