// Joints through the line laser's own pipeline on the head's camera, frame
// after frame as the detection thread runs them (the laser at the duty and
// exposure the runtime sets): beads over every joint family, and the poses
// at the edges of a welding cell's range. The truth is the scene's: where
// the joint's target crosses the laser sheet. A frame answered with code 0
// is never 0.3 mm or more off; a row the sensor can measure is found within
// 0.1 mm in most frames; a row it cannot is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parts/line_laser_pipeline.h"
#include "pinned_frames.h"
#include "sim/render.h"

namespace {

// No frame answered with code 0 may lie this far from the scene's target.
constexpr double kNeverOff = 0.3;  // mm
// A row the sensor measures: its targets this near the scene's.
constexpr double kWithin = 0.1;  // mm
constexpr int kFrames = 12;

enum class Expect {
    Found,    // most frames give the target within kWithin, none further off
    Refused,  // the profile does not show the target: no frame gives one
    Either,   // a target given still holds kWithin
};

struct Row {
    const char* name;
    const char* method;
    nlohmann::json joint;  // without its pose
    std::vector<double> pose;
    nlohmann::json scene;  // merged over the scene beside the joint
    Expect expect;
    bool filter = false;  // the spatter filter
};

nlohmann::json bead(double width, double height) { return {{"width", width}, {"height", height}}; }

// `joint` with the keys of `extra` merged over it.
nlohmann::json with(nlohmann::json joint, const nlohmann::json& extra) {
    joint.merge_patch(extra);
    return joint;
}

// Counts of each check in `checks`, as "check x count" joined.
std::string tally(const std::vector<std::string>& checks) {
    std::map<std::string, int> count;
    for (const std::string& c : checks) {
        ++count[c];
    }
    std::ostringstream out;
    for (const auto& [check, n] : count) {
        out << check << " x" << n << " ";
    }
    return out.str();
}

// What a row's frames showed besides what went wrong: the checks that
// refused readings, in order, the frames answered and the fingerprint of
// the first frame's image.
struct Seen {
    std::vector<std::string> refused;
    int answered = 0;
    uint64_t fingerprint = 0;
};

// Runs `frames` frames of the row's scene through a pipeline calibrated
// with the head's true calibration; returns what went wrong, empty if
// nothing did.
std::string runRow(const Row& row, uint64_t first_frame, int frames, Seen& seen) {
    pinned::Refusals refusals;
    sim::render::Scene scene = sim::render::defaultScene();
    nlohmann::json doc = row.scene;
    doc["joint"] = row.joint;
    doc["joint"]["pose"] = row.pose;
    std::string error;
    if (!sim::render::parseScene(doc, scene, error)) {
        return "scene rejected: " + error;
    }
    const auto truth = sim::render::groundTruth(scene);
    if (!truth.has_target) {
        return "the scene has no target";
    }
    LineLaserPipeline pipeline("/nonexistent/segmentation.model");
    pipeline.withCalibrator([&](LineStructureCameraCalibrator& c) {
        static_cast<CameraCalibrator&>(c).initialize(truth.intrinsics, truth.distortion);
        c.initialize(truth.intrinsics, truth.distortion, truth.plane);
    });
    if (pipeline.setDetectMethod(row.method) != 0) {
        return std::string("no method ") + row.method;
    }
    pipeline.setSpatterFilter(row.filter);
    sim::render::Renderer renderer(scene);
    std::ostringstream wrong;
    int found = 0;
    int answered = 0;
    for (int f = 0; f < frames; ++f) {
        sim::render::Exposure ex;
        ex.laser_on = true;
        ex.duty = 0.7;          // what switching the laser on sets
        ex.exposure_us = 1000;  // what the runtime sets at start
        ex.frame_number = first_frame + static_cast<uint64_t>(f);
        std::vector<uint8_t> pixels;
        renderer.render(ex, pixels);
        tamo_vision::Bitmap image(scene.camera.height, scene.camera.width, tamo_vision::Gray);
        std::copy(pixels.begin(), pixels.end(), image.data());
        if (f == 0) {
            seen.fingerprint = pinned::fingerprint(image);
        }
        const LineLaserPipeline::Detection d = pipeline.run(image, f);
        if (d.code != 0) {
            if (d.hasTarget()) {
                wrong << "frame " << f << ": code " << d.code << " with a target; ";
            }
            continue;
        }
        if (!d.hasTarget()) {
            wrong << "frame " << f << ": code 0 without a target; ";
            continue;
        }
        ++answered;
        const WeldSensorPoint& t = d.snapshot.plane_target.target_point.front();
        const double off = std::hypot(t.x - truth.target[0], t.y - truth.target[1], t.z - truth.target[2]);
        if (off >= kNeverOff || (row.expect != Expect::Refused && off >= kWithin)) {
            wrong << "frame " << f << ": target " << t.x << " " << t.y << " " << t.z << " is " << off
                  << " mm from " << truth.target[0] << " " << truth.target[1] << " " << truth.target[2] << "; ";
        }
        found += off < kWithin ? 1 : 0;
    }
    seen.refused = refusals.take();
    seen.answered = answered;
    const std::vector<std::string>& refused = seen.refused;
    if (row.expect == Expect::Found && found * 3 < frames * 2) {
        wrong << "found in " << found << " of " << frames << " frames (refused by " << tally(refused) << "); ";
    }
    if (row.expect == Expect::Refused && answered > 0) {
        wrong << "answered " << answered << " of " << frames << " frames; ";
    }
    return wrong.str();
}

std::string runRow(const Row& row, uint64_t first_frame, int frames = kFrames) {
    Seen seen;
    return runRow(row, first_frame, frames, seen);
}

// One frame a hunt found answered wrongly, run again with its own seed:
// the head still renders the image it was pinned for (its fingerprint),
// and the check named refuses it, or, where none is named, it is answered
// within 0.1 mm.
void expectPinned(const Row& row, uint64_t frame, uint64_t fingerprint, const std::string& check) {
    Seen seen;
    const std::string wrong = runRow(row, frame, 1, seen);
    EXPECT_TRUE(wrong.empty()) << "frame " << frame << ": " << wrong;
    EXPECT_EQ(seen.fingerprint, fingerprint) << "frame " << frame
                                             << ": the head renders another image than the one pinned";
    if (check.empty()) {
        EXPECT_EQ(seen.answered, 1) << "frame " << frame << " refused by " << tally(seen.refused);
    } else {
        EXPECT_EQ(seen.answered, 0) << "frame " << frame;
        EXPECT_EQ(seen.refused.empty() ? std::string() : seen.refused.back(), check) << "frame " << frame;
    }
}

// A frame pinned as above: its row, frame number, image fingerprint and
// the check that refuses it (none: it is answered, within 0.1 mm).
struct Pinned {
    Row row;
    uint64_t frame;
    uint64_t fingerprint;
    const char* check;
};

void expectPinned(const std::vector<Pinned>& frames) {
    for (const Pinned& p : frames) {
        SCOPED_TRACE(p.row.name);
        expectPinned(p.row, p.frame, p.fingerprint, p.check);
    }
}

void runTable(const std::vector<Row>& rows, uint64_t first_frame) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string wrong = runRow(row, first_frame);
        first_frame += 1000;
        EXPECT_TRUE(wrong.empty()) << wrong;
    }
}

}  // namespace

// A bead (a previous pass, a tack) over the joint: the target is its crown,
// for every family. Where the profile does not show the crown between the
// bead's toes, the frame is refused.
TEST(LineLaserPoseTable, BeadsOnEveryFamily) {
    const nlohmann::json fillet = {{"type", "fillet"}};
    const nlohmann::json vgroove = {{"type", "vgroove"}};
    const nlohmann::json clean = nlohmann::json::object();
    const std::vector<Row> rows = {
        {"fillet, bead 4 x 1", "Fillet", with(fillet, {{"bead", bead(4, 1)}}), {-6, 0, 135, 180, 12, 2}, clean,
         Expect::Found},
        {"fillet, bead 4.8 x 1.5", "Fillet", with(fillet, {{"bead", bead(4.8, 1.5)}}), {7, 0, 165, 180, -15, 3}, clean,
         Expect::Found},
        {"fillet tilted 18, bead 6 x 0.8", "Fillet", with(fillet, {{"bead", bead(6, 0.8)}}), {-9, 0, 160, 180, 18, 1},
         clean, Expect::Found},
        {"V-groove, bead 4 x 1", "VGroove", with(vgroove, {{"bead", bead(4, 1)}}), {3, 0, 145, 180, -8, 0}, clean,
         Expect::Found},
        {"V-groove, bead 4.8 x 1.5", "VGroove", with(vgroove, {{"bead", bead(4.8, 1.5)}}), {-6, 0, 136, 180, 12, 2},
         clean, Expect::Found},
        // The walls would meet below the root gap, which the bead hides.
        {"V-groove, root gap 1, bead 4.8 x 1.5", "VGroove", with(vgroove, {{"gap", 1.0}, {"bead", bead(4.8, 1.5)}}),
         {-0.12, 0, 151.3, 180, 7.49, 0}, clean, Expect::Found},
        {"V-groove, root gap 1 and root face 1, bead 4 x 1", "VGroove",
         with(vgroove, {{"gap", 1.0}, {"root_face", 1.0}, {"bead", bead(4, 1)}}), {7, 0, 164, 180, -15, 3}, clean,
         Expect::Found},
        {"V-groove, root gap 1.6, bead 6 x 0.8", "VGroove", with(vgroove, {{"gap", 1.6}, {"bead", bead(6, 0.8)}}),
         {2, 0, 146, 180, -6, 0}, clean, Expect::Found},
        // A flat bead filling the groove nearly to its edges: its toes look
        // like the ends of walls above a root gap.
        {"V-groove, bead 6 x 0.8 filling it", "VGroove", with(vgroove, {{"bead", bead(6, 0.8)}}),
         {-6, 0, 135, 180, 12, 2}, clean, Expect::Either},
        {"butt, bead 4.8 x 1.5", "Butt", {{"type", "butt"}, {"gap", 1.0}, {"bead", bead(4.8, 1.5)}},
         {-9, 0, 160, 180, 18, 1}, clean, Expect::Found},
        {"butt, high-low 0.8, bead 4 x 1", "Butt",
         {{"type", "butt"}, {"gap", 1.0}, {"high_low", 0.8}, {"bead", bead(4, 1)}}, {3, 0, 144, 180, -8, 0}, clean,
         Expect::Found},
        // A lap's bead runs on from the upper plate's edge: no toe shows
        // where its cap begins there.
        {"lap, bead 4 x 1", "Lap", {{"type", "lap"}, {"bead", bead(4, 1)}}, {0, 0, 150, 180, 0, 0}, clean,
         Expect::Refused},
        {"lap tilted, bead 4.8 x 1.5", "Lap", {{"type", "lap"}, {"bead", bead(4.8, 1.5)}}, {3, 0, 145, 180, -8, 0},
         clean, Expect::Refused},
    };
    runTable(rows, 470000);
}

// The corners of a cell's range (x +-10 mm, stand-off 130 to 170 mm, tilt
// about the seam +-20 degrees, the seam turned up to 4 degrees in the
// image). Tilted, one wall of a groove turns steep to the camera: the stripe
// still shows it, but as a short steep run that the profile's outlier
// rejection takes out, and the wall is fitted on the points before it.
// A fillet's steep face shows its far end and the work piece's end wall.
TEST(LineLaserPoseTable, EdgesOfThePoseRange) {
    const nlohmann::json fillet = {{"type", "fillet"}};
    const nlohmann::json vgroove = {{"type", "vgroove"}};
    const nlohmann::json clean = nlohmann::json::object();
    const std::vector<Row> rows = {
        {"V-groove, near, tilted 20", "VGroove", vgroove, {-10, 0, 130, 180, 20, 0}, clean, Expect::Found},
        {"V-groove, tilted -20, turned 4", "VGroove", vgroove, {10, 0, 151, 180, -20, 4}, clean, Expect::Found},
        {"V-groove, far, tilted 20, turned 4", "VGroove", vgroove, {-10, 0, 170, 180, 20, 4}, clean, Expect::Found},
        {"V-groove, on the axis, tilted -20", "VGroove", vgroove, {0, 0, 149, 180, -20, 0}, clean, Expect::Found},
        {"V-groove, far, tilted -18.8", "VGroove", vgroove, {6, 0, 165, 180, -18.8, 0}, clean, Expect::Found},
        // A fillet tilted so far that the end of the steep face, and the
        // work piece's end wall beyond it, come into view.
        {"fillet, near, tilted 20", "Fillet", fillet, {-10, 0, 130, 180, 20, 0}, clean, Expect::Found},
        {"fillet, tilted -20, turned 4", "Fillet", fillet, {10, 0, 131, 180, -20, 4}, clean, Expect::Found},
        {"fillet, far, tilted 20", "Fillet", fillet, {-10, 0, 170, 180, 20, 0}, clean, Expect::Found},
        {"fillet, far, tilted 20 the other way, turned 4", "Fillet", fillet, {10, 0, 169, 180, 20, 4}, clean,
         Expect::Found},
        // With a root gap, the steep wall's lower end is where its points
        // before the rejection end.
        {"V-groove, root gap 0.55, tilted 10.6", "VGroove", with(vgroove, {{"gap", 0.55}}), {-5, 0, 140, 180, 10.6, 0},
         clean, Expect::Found},
        {"V-groove, root gap 0.55, far, tilted -20", "VGroove", with(vgroove, {{"gap", 0.55}}),
         {-10, 0, 170, 180, -20, 0}, clean, Expect::Found},
        {"V-groove, root gap 0.55, far, tilted 20", "VGroove", with(vgroove, {{"gap", 0.55}}),
         {10, 0, 169, 180, 20, 0}, clean, Expect::Found},
        {"V-groove, root gap 1.5, tilted -20", "VGroove", with(vgroove, {{"gap", 1.5}}), {6, 0, 165, 180, -20, 0},
         clean, Expect::Found},
        {"V-groove, root gap 1.5, far, tilted 20, turned 4", "VGroove", with(vgroove, {{"gap", 1.5}}),
         {-10, 0, 170, 180, 20, 4}, clean, Expect::Found},
        // Tilted 18.8 degrees and more with a small root gap, the steep
        // wall's lower end at the gap is not told apart: refused, or found.
        {"V-groove, root gap 0.55, tilted 18.8", "VGroove", with(vgroove, {{"gap", 0.55}}), {0, 0, 150, 180, 18.8, 0},
         clean, Expect::Either},
        {"V-groove, root gap 0.84, tilted 20", "VGroove", with(vgroove, {{"gap", 0.84}}), {0, 0, 151, 180, 20, 0}, clean,
         Expect::Either},
    };
    runTable(rows, 480000);
}

// V-grooves under a second stripe: a shiny wall that mirrors the laser onto
// the other wall (mirror 0.8), or a reflection of the sheet a few
// millimetres along the seam (reflection 0.5), with the spatter filter off
// and on. The profile keeps the brighter stripe in each image column. The
// mirrored stripe meets the real one at the walls' meeting and outshines it
// on the other wall's lower part: a plain groove is found where that wall
// still shows a quarter of its length from its top edge and the first
// wall's end marks where the two meet, and refused where that wall shows
// less; a root gap is refused, its lower end on that wall hidden. The reflection outshines the stripe on a wall turned steep to the
// camera: found where the groove lies within about 8 degrees of square to
// it, refused where a wall stands steep.
TEST(LineLaserPoseTable, VGroovesUnderASecondStripe) {
    const nlohmann::json plain = {{"type", "vgroove"}};
    const nlohmann::json mirror = {{"mirror", 0.8}};
    const nlohmann::json reflection = {{"reflection", 0.5}};
    auto gap = [](double g) { return nlohmann::json{{"type", "vgroove"}, {"gap", g}}; };
    std::vector<Row> rows = {
        {"mirror, level", "VGroove", plain, {2, 0, 148, 180, 0, 0}, mirror, Expect::Found},
        {"mirror, tilted -12, turned 2", "VGroove", plain, {-5, 0, 140, 180, -12, 2}, mirror, Expect::Found},
        {"mirror, far, tilted 8", "VGroove", plain, {6, 0, 163, 180, 8, 0}, mirror, Expect::Found},
        {"mirror, near, tilted -16", "VGroove", plain, {-7, 0, 137, 180, -16, 0}, mirror, Expect::Found},
        // The outshone wall shows too little of itself to carry its line.
        {"mirror, near, tilted 18", "VGroove", plain, {-6, 0, 138, 180, 18, 0}, mirror, Expect::Refused},
        {"mirror, root gap 1.2", "VGroove", gap(1.2), {1, 0, 152, 180, 0, 0}, mirror, Expect::Refused},
        {"mirror, root gap 0.8, tilted -10", "VGroove", gap(0.8), {-3, 0, 145, 180, -10, 1}, mirror, Expect::Refused},
        // A wide root gap: at some poses the outshone wall's lower end shows.
        {"mirror, root gap 2, far, tilted 14", "VGroove", gap(2.0), {4, 0, 158, 180, 14, 0}, mirror,
         Expect::Either},
        {"reflection, tilted -6", "VGroove", plain, {-7, 0, 137, 180, -6, 0}, reflection, Expect::Found},
        {"reflection, root gap 1.2, far, tilted 5", "VGroove", gap(1.2), {7, 0, 164, 180, 5, 0}, reflection,
         Expect::Found},
        {"reflection, near, tilted 14", "VGroove", plain, {-8, 0, 135, 180, 14, 0}, reflection, Expect::Refused},
        {"reflection, root gap 1.2, far, tilted -14", "VGroove", gap(1.2), {8, 0, 165, 180, -14, 0}, reflection,
         Expect::Refused},
    };
    const size_t n = rows.size();
    for (size_t i = 0; i < n; ++i) {
        Row on = rows[i];
        on.filter = true;
        rows.push_back(on);
    }
    runTable(rows, 490000);
}

// Frames of plain V-grooves in spatter, noise and a weak reflection, the
// spatter filter off, where a droplet's two flanks standing close together
// passed for the walls of a groove whose one wall ends short of where they
// meet: 2.2 and 2.9 mm off under a first form of the step that finds a
// groove with an outshone wall. Refused, or found within 0.1 mm.
TEST(LineLaserPoseTable, VGrooveInSpatterTakesNoDropletForItsWalls) {
    const nlohmann::json plain = {{"type", "vgroove"}};
    const nlohmann::json dirt = {{"spatter", 30}, {"spatter_on_stripe", 5}, {"noise", 4.0}, {"reflection", 0.3}};
    runTable({{"near, tilted 12, turned 2", "VGroove", plain, {-6, 0, 136, 180, 12, 2}, dirt, Expect::Either}}, 1023);
    runTable({{"nearest, tilted 20", "VGroove", plain, {-10, 0, 130, 180, 20, 0}, dirt, Expect::Either}}, 1046);
}

// Single frames of V-grooves in spatter on the stripe, each answered
// 0.3 mm or more off through the step that fits a wall turned steep to the
// camera on the points before the outlier rejection. Refused, or found
// within 0.1 mm.
TEST(LineLaserPoseTable, VGrooveInSpatterTakesNoDropletForItsSteepWall) {
    const nlohmann::json spatter = {{"spatter", 30}, {"spatter_on_stripe", 5}};
    const nlohmann::json shiny = {{"spatter", 30}, {"spatter_on_stripe", 5}, {"mirror", 0.8}};
    const nlohmann::json plain = {{"type", "vgroove"}};
    const nlohmann::json gap = {{"type", "vgroove"}, {"gap", 0.7}};
    const nlohmann::json narrow = {{"type", "vgroove"}, {"gap", 0.55}};
    expectPinned({
        {{"shiny, near, tilted 12, turned 2", "VGroove", plain, {-6, 0, 136, 180, 12, 2}, shiny, Expect::Either},
         5130, 3789858103311111919ULL, ""},
        {{"root gap 0.7, far, tilted -20", "VGroove", gap, {10, 0, 170, 180, -20, 0}, spatter, Expect::Either}, 5038,
         7291243588870915966ULL, "vgroove.wall-end-unsure"},
        {{"root gap 0.7, far, tilted -20", "VGroove", gap, {10, 0, 170, 180, -20, 0}, spatter, Expect::Either}, 5149,
         14325710311295485101ULL, "vgroove-mirrored.walls"},
        // A droplet left a hole in the wall the stripe shows whole; taken
        // for a steep wall's hidden run, the root gap on the other side
        // went unseen and the walls' meeting below it was answered.
        {{"root gap 0.55, tilted 10.6", "VGroove", narrow, {-5, 0, 140, 180, 10.6, 0}, spatter, Expect::Either},
         730005, 17878430635118072220ULL, "vgroove.droplet-hole"},
        {{"root gap 0.55, tilted 10.6, filter on", "VGroove", narrow, {-5, 0, 140, 180, 10.6, 0}, spatter,
          Expect::Either, true},
         731029, 9663206567138967207ULL, "vgroove.droplet-hole"},
    });
}

// Frames a hunt found answered 0.31 to 0.44 mm off: a wall the profile
// shows whole down to an empty stretch next to the deepest corner was
// taken for a wall turned steep to the camera whose run the outlier
// rejection hid there, and the walls' meeting below the stretch was
// answered. The stretch was a root gap (a clean groove, the same with the
// spatter filter off or on: it has nothing to clear), or columns a
// droplet blanked at a wall's lower end. Found at the gap's middle, or
// refused.
TEST(LineLaserPoseTable, VGrooveTakesNoWallItShowsForAHiddenOne) {
    const nlohmann::json clean = nlohmann::json::object();
    const nlohmann::json narrow = {{"type", "vgroove"}, {"gap", 0.561}, {"angle", 68.8}};
    const std::vector<double> tilted = {8.62, 0, 139.59, 180, 18.64, 0.98};
    expectPinned({
        {{"root gap 0.561, tilted 18.6", "VGroove", narrow, tilted, clean, Expect::Either}, 9723871343361860224ULL,
         7174309431270883386ULL, ""},
        {{"root gap 0.561, tilted 18.6, filter on", "VGroove", narrow, tilted, clean, Expect::Either, true},
         9723871343361860224ULL, 7174309431270883386ULL, ""},
        {{"spatter, far, tilted -14.3", "VGroove", {{"type", "vgroove"}, {"angle", 57.0}},
          {3.65, 0, 167.84, 180, -14.29, 1.57}, {{"spatter", 30}, {"spatter_on_stripe", 5}}, Expect::Either},
         8702943265813723109ULL, 15813920401196470804ULL, "vgroove-mirrored.whole-wall"},
    });
}

// A frame a hunt found answered 1.2 mm off: droplets held the columns past
// both walls' lower ends, one of their centres on the root face's trace
// below the left wall, and each wall seemed to end there, level with the
// other, 1.2 mm above the gap; past the droplets both walls show again.
// Refused.
TEST(LineLaserPoseTable, VGrooveRefusesAWallThatShowsAgainPastItsEnd) {
    expectPinned({{{"root gap 1.362, spatter and reflection 0.5", "VGroove",
                    {{"type", "vgroove"}, {"gap", 1.362}, {"angle", 50.6}}, {-5.11, 0, 146.59, 180, -1.85, -2.18},
                    {{"spatter", 30}, {"spatter_on_stripe", 5}, {"reflection", 0.5}}, Expect::Either},
                   5797475480240323243ULL, 10922923831578763539ULL, "vgroove.wall-runs-on"}});
}

// Grooves with a root gap 0.5 to 0.6 mm wide above a root face (a land),
// tilted 17 to 20 degrees, their stripe clean, which hunts found answered
// 0.45 to 0.53 mm deeper than the gap: the land's face below the wall
// turned steep to the camera, seen nearly along that wall's line, passed
// for the wall running on, and the wall's end was taken at the land's
// foot. Neither wall shows its run down to where the walls' lines meet,
// and nothing shows whether they end apart at a gap: refused. And a wide
// gap under a mirror and a reflection, answered 0.41 mm off: the mirrored
// stripe held the columns past one wall's lower end, the outlier rejection
// took that wall's last points there, and both walls seemed to end level,
// 0.4 mm above the gap; the profile before the rejection shows the wall
// running on past that end. Refused.
TEST(LineLaserPoseTable, VGrooveRefusesARootFaceOrMirrorContinuingAWall) {
    const nlohmann::json clean = nlohmann::json::object();
    auto land = [](double angle, double gap, double face) {
        return nlohmann::json{{"type", "vgroove"}, {"angle", angle}, {"gap", gap}, {"root_face", face}};
    };
    expectPinned({
        {{"root gap 0.603, land 1.2, near, tilted -19.6, filter on", "VGroove", land(69.3, 0.603, 1.2),
          {9.0, 0, 130.2, 180, -19.61, 3.7}, clean, Expect::Either, true},
         7888536000717712971ULL, 1799629615513353082ULL, "vgroove.root-hidden"},
        {{"root gap 0.545, land 1.35, near, tilted 19.7, filter on", "VGroove", land(66.1, 0.545, 1.35),
          {-2.89, 0, 130.42, 180, 19.73, -3.5}, clean, Expect::Either, true},
         14151238850225884785ULL, 7144181610589579150ULL, "vgroove.root-hidden"},
        {{"root gap 0.603, land 1.71, tilted 17", "VGroove", land(63.2, 0.603, 1.71),
          {-4.7, 0, 156.46, 180, 17.05, 0.47}, clean, Expect::Either},
         6707513804967015474ULL, 5726962051980208482ULL, "vgroove.root-hidden"},
        {{"root gap 1.827, mirror and reflection 0.5, tilted -16.9", "VGroove",
          {{"type", "vgroove"}, {"gap", 1.827}, {"angle", 64.7}}, {-9.02, 0, 140.06, 180, -16.85, 1.16},
          {{"mirror", 0.8}, {"reflection", 0.5}}, Expect::Either},
         16570358821478193600ULL, 1976538751509603250ULL, "vgroove.wall-runs-on"},
    });
}

// A groove with a root gap tilted a few degrees, under image noise and a
// weak reflection: the reflection's copy of a wall shows in only the two
// columns past the wall's lower end, which a droplet could hold as well,
// the wall running on under it: where it ends is not known. Refused.
TEST(LineLaserPoseTable, VGrooveRefusesAWallEndAShortCopyLeavesOpen) {
    const Row row = {"root gap 2.4, tilted 4, noise and reflection 0.3", "VGroove",
                     {{"type", "vgroove"}, {"gap", 2.4}, {"angle", 50}}, {-3, 0, 142, 180, 4, -2},
                     {{"noise", 4.0}, {"reflection", 0.3}}, Expect::Refused};
    expectPinned(row, 2000, 5837297684840473089ULL, "vgroove.wall-end-unsure");
}

// Joints outside the range the sensor measures (stand-off 130 to 170 mm),
// which the camera still sees: their roots are refused by the range check
// itself, after a reading found them, whatever the family.
TEST(LineLaserPoseTable, TargetsOutsideTheMeasuringRange) {
    const nlohmann::json clean = nlohmann::json::object();
    const std::vector<Row> rows = {
        {"fillet, too near", "Fillet", {{"type", "fillet"}}, {1, 0, 124, 180, 5, 0}, clean, Expect::Refused},
        {"fillet, too far", "Fillet", {{"type", "fillet"}}, {-2, 0, 176.5, 180, -4, 1}, clean, Expect::Refused},
        {"V-groove, too near", "VGroove", {{"type", "vgroove"}}, {3, 0, 126.5, 180, 0, 0}, clean, Expect::Refused},
        {"lap, too far", "Lap", {{"type", "lap"}, {"thickness", 3}}, {0.5, 0, 175.5, 180, 6, 0}, clean,
         Expect::Refused},
        {"butt, too near", "Butt", {{"type", "butt"}, {"gap", 1.2}}, {-1.5, 0, 127.2, 180, 0, 0}, clean,
         Expect::Refused},
    };
    uint64_t frame = 495000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Seen seen;
        const std::string wrong = runRow(row, frame, 3, seen);
        frame += 1000;
        EXPECT_TRUE(wrong.empty()) << wrong;
        EXPECT_EQ(std::count(seen.refused.begin(), seen.refused.end(), "range.stand-off"), 3)
            << "found, then refused";
    }
    // At the range's ends a bead's crown stands nearer than the root, and
    // the root of a tilted joint lies a little beyond the pose: measured.
    const nlohmann::json bead = {{"width", 4.8}, {"height", 1.5}};
    runTable({{"fillet, nearest, bead 4.8 x 1.5", "Fillet", {{"type", "fillet"}, {"bead", bead}},
               {2, 0, 130, 180, -6, 0}, clean, Expect::Found},
              {"butt, nearest, bead 4.8 x 1.5", "Butt", {{"type", "butt"}, {"gap", 1.0}, {"bead", bead}},
               {-3, 0, 130, 180, 4, 0}, clean, Expect::Found},
              {"V-groove, furthest, tilted -20", "VGroove", {{"type", "vgroove"}}, {-4, 0, 170, 180, -20, 2}, clean,
               Expect::Found}},
             499000);
}

// Frames hunts found answered 0.39 to 0.50 mm off, where droplets held
// the image columns next to a groove's root, or blanked them. With a root
// gap of 0.54 or 0.61 mm, both walls ended short of where their lines
// meet and the gap's columns held droplets, so no empty stretch showed
// the gap and the walls' meeting below it was answered. In a plain groove
// tilted 18 degrees, droplets held the columns past the lower end of the
// wall turned steep to the camera, and the run of that wall, ending there,
// was taken for one ending above a root gap. Either groove could be the
// other: refused.
TEST(LineLaserPoseTable, VGrooveRefusesARootDropletsHide) {
    const nlohmann::json spatter = {{"spatter", 30}, {"spatter_on_stripe", 5}};
    const nlohmann::json on_stripe = {{"spatter_on_stripe", 10}};
    expectPinned({
        {{"root gap 0.613, spatter", "VGroove", {{"type", "vgroove"}, {"gap", 0.613}, {"angle", 66.4}},
          {-2.22, 0, 166.12, 180, -4.99, 2.1}, spatter, Expect::Either},
         6683392838466231345ULL, 10797741388587638274ULL, "vgroove.root-hidden"},
        {{"root gap 0.542, near, spatter on the stripe", "VGroove",
          {{"type", "vgroove"}, {"gap", 0.542}, {"angle", 69.5}}, {9.55, 0, 137.39, 180, -5.64, 2.95}, on_stripe,
          Expect::Either},
         15338736068933069381ULL, 16214970848303365994ULL, "vgroove.root-hidden"},
        {{"tilted -18.1, spatter on the stripe, filter on", "VGroove", {{"type", "vgroove"}, {"angle", 56.6}},
          {5.26, 0, 165.25, 180, -18.1, 1.52}, on_stripe, Expect::Either, true},
         2709784222833805338ULL, 4914038530221525876ULL, "vgroove.root-hidden"},
    });
}

// Plain grooves in dense spatter, answered 0.36 and 0.58 mm off by the
// reading that finds a groove whose one wall a mirrored stripe outshines:
// droplets blanked the columns of one wall's lower part next to the root
// (thirteen in the first), and that wall's line, fitted on a short
// stretch below its top edge, met the other wall at its lowest point,
// 0.4 mm above the root. A mirrored stripe would hold those columns:
// refused.
TEST(LineLaserPoseTable, VGrooveTakesNoBlankedWallForAnOutshoneOne) {
    const nlohmann::json dense = {{"spatter", 80}, {"spatter_on_stripe", 15}};
    expectPinned({
        {{"dense spatter, tilted -10", "VGroove", {{"type", "vgroove"}, {"angle", 51.7}},
          {-0.87, 0, 155.76, 180, -10.12, -3.48}, dense, Expect::Either},
         3485856368512085404ULL, 4824713833710779471ULL, "vgroove-mirrored.stripe-shown"},
        {{"dense spatter, tilted 8.5", "VGroove", {{"type", "vgroove"}, {"angle", 60.1}},
          {6.47, 0, 149.09, 180, 8.51, 2.52}, dense, Expect::Either},
         10170540307102877418ULL, 4404677072754696074ULL, "vgroove-mirrored.stripe-shown"},
    });
}

// Beads under a dim stripe (laser power 65 to 78 of 220): the stripe
// leaves the far flank of the cap dark, and the face beyond it, so the
// profile ends on the cap within a bead's width of its near toe. The toe
// is no root, and nothing shows where the faces meet. Refused.
TEST(LineLaserPoseTable, FilletRefusesAProfileEndingOnADimBeadsCap) {
    const nlohmann::json fillet = {{"type", "fillet"}};
    auto dim = [](double power) { return nlohmann::json{{"laser", {{"power", power}}}}; };
    expectPinned({
        {{"bead 5.84 x 1.03, tilted 9.5, filter on", "Fillet", with(fillet, {{"bead", bead(5.84, 1.03)}}),
          {-9.73, 0, 156.58, 180, 9.52, 2.56}, dim(75), Expect::Refused, true},
         11150707332187555777ULL, 7374076700497251247ULL, "fillet.ends-on-cap"},
        {{"bead 6.33 x 0.65, far, tilted -19.6", "Fillet", with(fillet, {{"bead", bead(6.33, 0.65)}}),
          {-5.62, 0, 169.64, 180, -19.62, -3.52}, dim(78), Expect::Refused},
         3607275791811783446ULL, 11944572430086633349ULL, "fillet.ends-on-cap"},
        {{"opening 69.9, bead 7.09 x 0.57, near, tilted -19.3", "Fillet",
          with(fillet, {{"angle", 69.9}, {"bead", bead(7.09, 0.57)}}), {1.28, 0, 132.45, 180, -19.34, 0.86}, dim(69),
          Expect::Refused},
         15534664074050163979ULL, 5206891097899157655ULL, "fillet.ends-on-cap"},
    });
}

// Butts under a bead and a dim stripe: one flank of the cap is dark, an
// empty stretch like a gap, and the cap beside it bows out above the
// plate there. The gap reading refuses it; the bead reading may read the
// frame, within 0.1 mm of the crown.
TEST(LineLaserPoseTable, ButtTakesNoDarkFlankOfABeadForTheGap) {
    const nlohmann::json butt = {{"type", "butt"}};
    auto dim = [](double power) { return nlohmann::json{{"laser", {{"power", power}}}}; };
    const std::vector<Pinned> frames = {
        {{"bead 5.33 x 0.99, gap 2.2, high-low 1.47, far", "Butt",
          with(butt, {{"bead", bead(5.33, 0.99)}, {"gap", 2.198}, {"high_low", 1.472}}),
          {-5.14, 0, 169.65, 180, 19.67, -3.83}, dim(65), Expect::Either},
         403458848743642540ULL, 11862913470623400775ULL, "butt.cap-beside-gap"},
        {{"bead 4.17 x 0.62, gap 1.48, high-low -0.63, far, filter on", "Butt",
          with(butt, {{"bead", bead(4.17, 0.62)}, {"gap", 1.478}, {"high_low", -0.628}}),
          {-3.8, 0, 169.73, 180, -19.67, -3.77}, dim(65), Expect::Either, true},
         17852953751403532144ULL, 16489742073382461312ULL, "butt.cap-beside-gap"},
        {{"bead 3.44 x 1.0, gap 2.5, high-low -1.33, near, filter on", "Butt",
          with(butt, {{"bead", bead(3.44, 1.0)}, {"gap", 2.497}, {"high_low", -1.327}}),
          {-9.62, 0, 130.94, 180, -13.7, 2.67}, dim(73), Expect::Either, true},
         13007896965740559288ULL, 467722170123082076ULL, "butt.cap-beside-gap"},
    };
    for (const Pinned& p : frames) {
        SCOPED_TRACE(p.row.name);
        Seen seen;
        const std::string wrong = runRow(p.row, p.frame, 1, seen);
        EXPECT_TRUE(wrong.empty()) << wrong;
        EXPECT_EQ(seen.fingerprint, p.fingerprint) << "the head renders another image than the one pinned";
        EXPECT_NE(std::find(seen.refused.begin(), seen.refused.end(), p.check), seen.refused.end())
            << "refused by " << tally(seen.refused);
    }
}
