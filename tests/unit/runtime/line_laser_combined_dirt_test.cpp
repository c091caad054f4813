// Joints under two kinds of dirt at once, through the line laser's own
// pipeline on the head's camera, with the spatter filter off (as the
// daemon starts) and on. The truth is the scene's: where the joint's
// target (its root, or a bead's crown) crosses the laser sheet.
//
// Spatter away from the stripe puts a droplet's centre in each column it
// outshines the stripe in; on the laser plane those centres lie along the
// camera's lines of sight, tens of millimetres from the work piece. With a
// reflection or a bead beside it, such frames were answered 3 to 43 mm
// off. And a second stripe that a reflection draws beside a plate's end or
// a wall's lower end holds the columns past it, as a droplet would: frames
// that show the seam plainly were refused.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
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
// A frame found: its target this near the scene's.
constexpr double kWithin = 0.1;  // mm

struct Case {
    const char* name;
    const char* method;
    nlohmann::json joint;  // without its pose
    std::vector<double> pose;
    nlohmann::json dirt;  // merged over the default scene
    uint64_t first_frame;
    int frames;
};

// What a case gave: frames answered, of them those within kWithin, and
// what was answered kNeverOff or more off.
struct Outcome {
    int answered = 0;
    int found = 0;
    std::string wrong;
    // The check that refused the last frame refused, and the fingerprint
    // of the first frame's image.
    std::string refused_by;
    uint64_t fingerprint = 0;
};

nlohmann::json bead(double width, double height) { return {{"width", width}, {"height", height}}; }

// Runs the case's frames through two pipelines calibrated with the head's
// true calibration, the spatter filter off in the first and on in the
// second, the laser at the duty and exposure the runtime sets. Both see
// the same frames.
std::array<Outcome, 2> run(const Case& c) {
    std::array<Outcome, 2> out;
    sim::render::Scene scene = sim::render::defaultScene();
    nlohmann::json doc = c.dirt;
    doc["joint"] = c.joint;
    doc["joint"]["pose"] = c.pose;
    std::string error;
    if (!sim::render::parseScene(doc, scene, error)) {
        out[0].wrong = out[1].wrong = "scene rejected: " + error;
        return out;
    }
    const auto truth = sim::render::groundTruth(scene);
    if (!truth.has_target) {
        out[0].wrong = out[1].wrong = "the scene has no target";
        return out;
    }
    std::array<std::unique_ptr<LineLaserPipeline>, 2> pipelines;
    for (size_t i = 0; i < 2; ++i) {
        pipelines[i] = std::make_unique<LineLaserPipeline>("/nonexistent/segmentation.model");
        pipelines[i]->withCalibrator([&](LineStructureCameraCalibrator& cal) {
            static_cast<CameraCalibrator&>(cal).initialize(truth.intrinsics, truth.distortion);
            cal.initialize(truth.intrinsics, truth.distortion, truth.plane);
        });
        if (pipelines[i]->setDetectMethod(c.method) != 0) {
            out[i].wrong = std::string("no method ") + c.method;
            return out;
        }
        pipelines[i]->setSpatterFilter(i == 1);
    }
    sim::render::Renderer renderer(scene);
    std::array<std::ostringstream, 2> wrong;
    pinned::Refusals refusals;
    for (int f = 0; f < c.frames; ++f) {
        sim::render::Exposure ex;
        ex.laser_on = true;
        ex.duty = 0.7;
        ex.exposure_us = 1000;
        ex.frame_number = c.first_frame + static_cast<uint64_t>(f);
        std::vector<uint8_t> pixels;
        renderer.render(ex, pixels);
        tamo_vision::Bitmap image(scene.camera.height, scene.camera.width, tamo_vision::Gray);
        std::copy(pixels.begin(), pixels.end(), image.data());
        if (f == 0) {
            out[0].fingerprint = out[1].fingerprint = pinned::fingerprint(image);
        }
        for (size_t i = 0; i < 2; ++i) {
            refusals.take();
            const LineLaserPipeline::Detection d = pipelines[i]->run(image, f);
            const std::vector<std::string> refused = refusals.take();
            if (d.code != 0 && !refused.empty()) {
                out[i].refused_by = refused.back();
            }
            if (d.code != 0 || !d.hasTarget()) {
                if (d.hasTarget() != (d.code == 0)) {
                    wrong[i] << "frame " << ex.frame_number << ": code " << d.code << " and a target disagree; ";
                }
                continue;
            }
            ++out[i].answered;
            const WeldSensorPoint& t = d.snapshot.plane_target.target_point.front();
            const double off = std::hypot(t.x - truth.target[0], t.y - truth.target[1], t.z - truth.target[2]);
            if (off >= kNeverOff) {
                wrong[i] << "frame " << ex.frame_number << ": target " << t.x << " " << t.y << " " << t.z << " is "
                         << off << " mm from " << truth.target[0] << " " << truth.target[1] << " "
                         << truth.target[2] << "; ";
            }
            out[i].found += off < kWithin ? 1 : 0;
        }
    }
    for (size_t i = 0; i < 2; ++i) {
        out[i].wrong = wrong[i].str();
    }
    return out;
}

const nlohmann::json kSpatter = {{"spatter", 30}, {"spatter_on_stripe", 5}};

nlohmann::json withDirt(nlohmann::json dirt, const nlohmann::json& more) {
    dirt.merge_patch(more);
    return dirt;
}

// A frame a hunt found answered wrongly, with the fingerprint of the image
// it was pinned for and the check that refuses it with the filter off and
// on (none: answered, within kNeverOff).
struct Pinned {
    Case c;
    uint64_t fingerprint;
    std::array<const char*, 2> checks;
};

// With `found`, each frame answered is also found within kWithin.
void expectPinned(const std::vector<Pinned>& frames, bool found = false) {
    for (const Pinned& p : frames) {
        const std::array<Outcome, 2> o = run(p.c);
        EXPECT_EQ(o[0].fingerprint, p.fingerprint)
            << p.c.name << ": the head renders another image than the one pinned";
        for (size_t filter = 0; filter < 2; ++filter) {
            SCOPED_TRACE(testing::Message() << p.c.name << ", filter " << (filter == 1 ? "on" : "off"));
            EXPECT_TRUE(o[filter].wrong.empty()) << o[filter].wrong;
            EXPECT_EQ(o[filter].answered == 0 ? o[filter].refused_by : std::string(), p.checks[filter]);
            if (found) {
                EXPECT_EQ(o[filter].found, o[filter].answered) << "found within " << kWithin << " mm";
            }
        }
    }
}

}  // namespace

// Frames each answered 3 to 43 mm off with the filter off: droplets far
// below the stripe in the image gave points 50 to 180 mm behind the work
// piece, which turned the profile's own axis, so that the two faces of a
// fillet (or the plates of a butt) interleaved along it. The fillet
// tilted 18 degrees shows the work piece's end wall past its steep face;
// its corner with that face was taken for the root, 36 mm nearer the
// camera than the stand-off range begins. Each is its own scene; the
// filter on runs the same frames.
TEST(CombinedDirt, NoWrongTargetWhereDropletsLieFarFromTheWorkPiece) {
    expectPinned({
        {{"fillet tilted 18, spatter and reflection 0.5", "Fillet", {{"type", "fillet"}},
         {-7.32, 0, 139.30, 180, -17.99, 0.07}, withDirt(kSpatter, {{"reflection", 0.5}}), 64, 1},
         1017482258272553179ULL, {"", ""}},
        {{"butt under a bead, spatter", "Butt",
         {{"type", "butt"}, {"gap", 2.528}, {"high_low", 0.226}, {"bead", bead(6.35, 0.89)}},
         {-0.655, 0, 142.73, 180, -5.81, 3.15}, kSpatter, 79, 1}, 10484418858166617947ULL, {"", ""}},
        {{"fillet under a bead, spatter", "Fillet", {{"type", "fillet"}, {"bead", bead(5.33, 0.75)}},
         {5.18, 0, 160.28, 180, 16.71, 1.40}, kSpatter, 1069, 1}, 14155521718573682458ULL, {"", ""}},
        {{"fillet under a bead, spatter, another frame", "Fillet", {{"type", "fillet"}, {"bead", bead(5.33, 0.75)}},
         {5.18, 0, 160.28, 180, 16.71, 1.40}, kSpatter, 1194, 1}, 16045760418967363840ULL, {"", ""}},
    });
}

// Scenes whose every frame the detector before the bounds on droplets over
// a plate's end found within 0.07 mm, and which those bounds refuse: past
// the lap's upper plate, and past the lower end of a V-groove wall above
// its root gap, the reflection's copy of the plate or wall holds the
// columns where the stripe shows only the dim edge face or the gap.
// Found again in at least the share that detector found, never wrongly.
TEST(CombinedDirt, ReflectionBesideAnEdgeIsNoDroplet) {
    // Frames found with the filter off and on; -1: no share asked (a
    // droplet on the edge is refused with the filter off).
    struct Lost {
        Case c;
        std::array<int, 2> found_at_least;
    };
    const nlohmann::json lap = {{"type", "lap"}, {"thickness", 3}};
    const std::vector<double> lap_pose = {-0.43, 0, 140.25, 180, 8.34, 1.76};
    const nlohmann::json reflection = {{"reflection", 0.5}};
    const std::vector<Lost> rows = {
        {{"lap, reflection 0.5", "Lap", lap, lap_pose, reflection, 5500, 8}, {7, 7}},
        {{"lap, spatter and reflection 0.5", "Lap", lap, lap_pose, withDirt(kSpatter, reflection), 5600, 8},
         {-1, 7}},
        {{"V-groove 68.8, root gap 1.956, near, reflection 0.5", "VGroove",
          {{"type", "vgroove"}, {"gap", 1.956}, {"angle", 68.8}}, {-1.62, 0, 130.92, 180, -3.01, 3.21}, reflection,
          5700, 8},
         {7, 7}},
    };
    for (const Lost& r : rows) {
        const std::array<Outcome, 2> o = run(r.c);
        for (size_t filter = 0; filter < 2; ++filter) {
            SCOPED_TRACE(testing::Message() << r.c.name << ", filter " << (filter == 1 ? "on" : "off"));
            EXPECT_TRUE(o[filter].wrong.empty()) << o[filter].wrong;
            EXPECT_GE(o[filter].found, r.found_at_least[filter])
                << "found in " << o[filter].found << " of " << r.c.frames << " frames";
        }
    }
}

// Single frames a hunt over random poses found answered wrongly, each its
// own scene, the filter off and on. Under a bead a butt's gap does not
// show, and a hole a droplet blanked in a plate, with one empty column
// among the columns it held, was taken for it (32 and 51 mm off); a
// weak reflection held most of a wide gap's columns the same way (0.39
// mm; a point it lit there on a plate's line, past empty columns, leaves
// that plate's edge at either end of them). Dense spatter turned the profile's axis as above (39 mm; a fillet
// under a bead 3.2 mm); with the axis standing right, a frame whose
// droplets hid a butt plate's first columns and seemed to end it short
// of its edge was answered 0.52 mm off. A V-groove's wall turned steep to the camera is
// dim, and a reflection's copy of it, lying 9 mm nearer, outshone it all
// along: its line met the other wall 1.2 mm from the root gap's middle.
TEST(CombinedDirt, NoWrongTargetInFramesAHuntFound) {
    const nlohmann::json dense = {{"spatter", 80}, {"spatter_on_stripe", 15}};
    expectPinned({
        {{"butt under a bead, spatter, high-low", "Butt",
         {{"type", "butt"}, {"gap", 0.864}, {"high_low", 1.166}, {"bead", bead(4.27, 0.79)}},
         {3.22, 0, 135.24, 180, 2.73, 3.93}, kSpatter, 5194656240295975898ULL, 1},
         13522346927118420149ULL, {"butt-bead.stands-out", "butt-bead.stands-out"}},
        {{"butt under a bead, spatter, far", "Butt",
         {{"type", "butt"}, {"gap", 1.733}, {"high_low", 0.83}, {"bead", bead(6.3, 0.82)}},
         {9.74, 0, 161.92, 180, 7.37, -3.58}, kSpatter, 1934357939726514586ULL, 1},
         438208480620219907ULL, {"butt-bead.stands-out", "butt-bead.stands-out"}},
        {{"butt, noise and reflection 0.3", "Butt", {{"type", "butt"}, {"gap", 2.349}, {"high_low", 0.674}},
         {-2.99, 0, 141.74, 180, 3.13, 2.88}, {{"noise", 4.0}, {"reflection", 0.3}}, 11007105574771935669ULL, 1},
         9664563776494884054ULL, {"butt.edge-island", ""}},
        {{"butt, dense spatter", "Butt", {{"type", "butt"}, {"gap", 0.858}, {"high_low", 0.109}},
         {3.72, 0, 147.75, 180, -3.98, -2.36}, dense, 5381673147882175045ULL, 1},
         9642420861831399874ULL, {"butt-bead.crown", ""}},
        {{"butt, dense spatter, wide gap", "Butt", {{"type", "butt"}, {"gap", 2.0}}, {-4, 0, 152, 180, 0, 0}, dense, 60,
         1},
         2882218093803122629ULL, {"butt.edge-unsure", ""}},
        {{"fillet under a bead, spatter, turned", "Fillet", {{"type", "fillet"}, {"bead", bead(5.89, 1.2)}},
         {-3.83, 0, 143.47, 180, 9.89, 2.71}, kSpatter, 638390341854052442ULL, 1},
         2019767250942744470ULL, {"", ""}},
        {{"V-groove 55.7, root gap 2.361, tilted 14, reflection 0.5", "VGroove",
         {{"type", "vgroove"}, {"gap", 2.361}, {"angle", 55.7}}, {0.62, 0, 134.58, 180, 14.33, -1.95},
         {{"reflection", 0.5}}, 11771552356407888123ULL, 1},
         9931854976460292844ULL, {"vgroove-mirrored.walls", "vgroove-mirrored.walls"}},
    });
}

// A lap under a bead, tilted 15 degrees, answered 2.9 mm from the crown:
// spatter blanked most of the bead's slope down to the lower plate, and
// the slope's few points left, with droplets' beside the upper plate's
// end, were taken for the edge face. A lap's reading does not find a
// bead's crown; the frame is refused.
TEST(CombinedDirt, LapUnderABeadInSpatterIsRefused) {
    expectPinned({
        {{"lap under a bead, spatter, tilted 15", "Lap",
          {{"type", "lap"}, {"thickness", 3}, {"bead", bead(4.96, 1.34)}}, {-2.26, 0, 164.42, 180, -14.95, 3.97},
          kSpatter, 5176157155627977484ULL, 1},
         17361219446440569494ULL, {"lap.face-straight", "lap.face-straight"}},
    });
}

// Lap frames hunts found answered 0.31 to 0.49 mm off, each its own
// scene. Droplets held the image columns past the upper plate's end, which
// ran on under them, and the edge was taken short of its place: a
// droplet's centre above the upper plate or below the lower one, drawn
// along its column's line of sight, lay on the face's trace and passed
// for the face or for the plate's end; a droplet's centre the lens bent
// towards the next column left its own column seemingly empty, which
// seemed to bound the plate; or a droplet on the stripe beside the
// plate's end passed for the face while a point of the true face showed
// further on; or a droplet's centres at one row, with a reflection's copy
// of the face past them, passed for the copy of the plate's end; or,
// where the face was hidden, droplets' centres in the columns it leaves
// empty lined up with a face a few degrees off square (its foot 0.41 mm
// past the root), their points rising from one column to the next; or
// droplets' centres just below the plate's end, a few columns before the
// face, passed for it, while the whole face showed 0.35 mm further on
// among the points the outlier rejection took. Each is refused by the
// check named, or answered within kNeverOff, with the filter off and on.
TEST(CombinedDirt, LapEdgeIsNotTakenShortUnderDroplets) {
    const nlohmann::json lap = {{"type", "lap"}, {"thickness", 3}};
    const nlohmann::json dense = {{"spatter", 80}, {"spatter_on_stripe", 15}};
    expectPinned({
        {{"dense spatter, a face point past the edge", "Lap", lap, {3.62, 0, 163.59, 180, 4.18, 1.16}, dense,
          17903729123900786828ULL, 1},
         14667335689785777343ULL, {"lap.face-elsewhere", ""}},
        {{"spatter and mirror 0.8, a droplet above the edge", "Lap", lap, {-4.82, 0, 140.42, 180, -5.9, -3.83},
          withDirt(kSpatter, {{"mirror", 0.8}}), 18217558665143908748ULL, 1},
         9091260875311287610ULL, {"lap.edge-unsure", ""}},
        {{"spatter, far, a droplet above the edge", "Lap", lap, {7.96, 0, 169.85, 180, -5.77, -2.95}, kSpatter,
          1557199547131764490ULL, 1},
         13969200149649487904ULL, {"lap.edge-unsure", ""}},
        {{"dense spatter, tilted 9", "Lap", lap, {-4.13, 0, 159.44, 180, -8.64, -3.88}, dense,
          2378696628190225558ULL, 1},
         17088027928244663785ULL, {"lap.edge-unsure", "lap.edge-unsure"}},
        {{"spatter, tilted 5", "Lap", lap, {3.97, 0, 156.62, 180, -5.13, 3.01}, kSpatter, 7299250480166635549ULL, 1},
         14247785602263363386ULL, {"lap.edge-view", "lap.edge-unsure"}},
        {{"dense spatter, tilted 11", "Lap", lap, {-0.4, 0, 144.28, 180, -11.01, -3.57}, dense,
          11876556741919375852ULL, 1},
         16106524807430444786ULL, {"lap.edge-unsure", "lap.edge-view"}},
        {{"dense spatter, droplets above the edge taken for the face", "Lap", lap, {2.24, 0, 150.0, 180, -7.5, -2.48},
          dense, 8446198108449856170ULL, 1},
         14518325823746541561ULL, {"lap.edge-view", "lap.edge-view"}},
        {{"dense spatter, a bent droplet beside an empty column", "Lap", lap, {9.25, 0, 156.04, 180, -3.42, -0.16},
          dense, 4009987135087041626ULL, 1},
         16097539406154764213ULL, {"lap.edge-unsure", ""}},
        {{"spatter on the stripe, droplets below the lower plate", "Lap", lap, {-0.17, 0, 134.93, 180, -7.84, -1.8},
          {{"spatter_on_stripe", 10}}, 16312876990791089545ULL, 1},
         12458059844647014007ULL, {"lap.edge-view", "lap.edge-view"}},
        {{"spatter and reflection 0.5, a droplet taken for the plate's copy", "Lap", lap,
          {-1.08, 0, 153.6, 180, 9.57, -1.1}, withDirt(kSpatter, {{"reflection", 0.5}}), 13030496317904075862ULL, 1},
         11734763695137462896ULL, {"lap.edge-unsure", ""}},
        {{"dense spatter, droplets lined up where the face is hidden", "Lap", lap, {-1.06, 0, 140.05, 180, -6.31, -0.43},
          dense, 15490303048087087778ULL, 1},
         15207587311036535798ULL, {"lap.edge-view", "lap.face-deepens"}},
        {{"dense spatter, droplets below the edge taken for the face", "Lap", lap, {-7.73, 0, 150.79, 180, 12.8, -2.04},
          dense, 10857059156607870107ULL, 1},
         6891219171369408411ULL, {"lap.second-face", "lap.edge-unsure"}},
    });
}

// Fillet frames a hunt found answered 0.3 to 0.62 mm off, each its own
// scene. Under a bead in spatter, a few droplet centres far off the cap
// (along the camera's lines of sight) bent the first fit of the cap so
// far that the refits kept the bend, and the crown moved along the cap;
// where droplets blanked a stretch of the cap, the fit ran on unheld
// across the hole. Without a bead, a droplet on the stripe near the root
// bumped a face out, and the face was read over the short run between
// the bump and the root alone; read past the bump, it still ended at the
// corner the bump's far side leaves, a few points on (0.30 and 0.94 mm).
// Droplets on the stripe next to a toe drew
// the cap's points there off its curve and pulled the whole fit of it
// (0.34 to 0.51 mm), the fit still within the profile's noise. Each
// frame is now found within kWithin,
// or refused by the check named, with the filter off and on.
TEST(CombinedDirt, FilletFoundWhereDropletsBendACapOrAFace) {
    const nlohmann::json plain = {{"type", "fillet"}};
    auto under = [](const nlohmann::json& b) { return nlohmann::json{{"type", "fillet"}, {"bead", b}}; };
    const std::vector<Pinned> frames = {
        {{"bead 6.45 x 1.2, spatter", "Fillet", under(bead(6.45, 1.2)), {-6.39, 0, 147.26, 180, 10.49, -1.49},
          kSpatter, 2845193316278894243ULL, 1},
         7903096782391239630ULL, {"", ""}},
        {{"bead 5.86 x 0.92, spatter, far", "Fillet", under(bead(5.86, 0.92)), {9.02, 0, 157.23, 180, -9.33, -0.62},
          kSpatter, 17315489532720557052ULL, 1},
         11302320616415392581ULL, {"", ""}},
        {{"bead 4.1 x 0.78, spatter, tilted 14", "Fillet", under(bead(4.1, 0.78)), {9.04, 0, 155.63, 180, -14.2, 1.19},
          kSpatter, 7868652526482118358ULL, 1},
         4358135933905182297ULL, {"", ""}},
        {{"bead 4.8 x 0.92, spatter, a hole in the cap", "Fillet", under(bead(4.8, 0.92)),
          {4.28, 0, 163.67, 180, -1.17, 3.68}, kSpatter, 8008834417584525310ULL, 1},
         12471504853848534771ULL, {"fillet-bead.crown", ""}},
        {{"spatter, a bump near the root", "Fillet", plain, {9.58, 0, 145.76, 180, 8.21, 2.71}, kSpatter,
          3727260767910173394ULL, 1},
         1132071319589716608ULL, {"", "fillet-bead.faces"}},
        {{"spatter and mirror 0.8, a bump near the root", "Fillet", plain, {1.95, 0, 162.17, 180, -8.63, 3.75},
          withDirt(kSpatter, {{"mirror", 0.8}}), 7201819117251614124ULL, 1},
         1350792853639185351ULL, {"", ""}},
        {{"dense spatter, a bump near the root", "Fillet", plain, {1.89, 0, 161.18, 180, 1.57, 3.85},
          {{"spatter", 80}, {"spatter_on_stripe", 15}}, 6112306466733634130ULL, 1},
         11326202808811943025ULL, {"", ""}},
        {{"bead 4.74 x 0.77, spatter, droplets by a toe", "Fillet", under(bead(4.74, 0.77)),
          {4.64, 0, 138.79, 180, 3.96, 0.07}, kSpatter, 3158999454324817137ULL, 1},
         3935593793474443026ULL, {"", ""}},
        {{"bead 5.3 x 1.02, spatter, droplets by a toe", "Fillet", under(bead(5.3, 1.02)),
          {-5.1, 0, 153.63, 180, -5.56, 3.18}, kSpatter, 16401122011769226722ULL, 1},
         1530560005533371496ULL, {"fillet-bead.crown", ""}},
        {{"bead 5.68 x 0.79, spatter, tilted 11, droplets by a toe", "Fillet", under(bead(5.68, 0.79)),
          {0.73, 0, 141.92, 180, 11.35, -1.01}, kSpatter, 15717547827728688714ULL, 1},
         5128512048953403380ULL, {"", ""}},
        {{"droplets on the stripe, a bump and its far side by the root", "Fillet", plain,
          {-8.83, 0, 158.13, 180, 4.34, -3.36}, {{"spatter_on_stripe", 10}}, 10668883308720080477ULL, 1},
         12744058266277148523ULL, {"", ""}},
        {{"spatter and mirror 0.8, a bump and its far side by the root", "Fillet", plain,
          {1.59, 0, 163.98, 180, -4.22, 1.32}, withDirt(kSpatter, {{"mirror", 0.8}}), 11664525197810650299ULL, 1},
         270968371274771861ULL, {"", ""}},
    };
    expectPinned(frames, true);
}

// Butt frames hunts found answered 0.35 to 0.75 mm off with the filter
// off: droplets took or blanked the columns next to a plate's end (or
// lay there at the other plate's height), the outlier rejection took the
// plate's points beyond them, and the plate seemed to end one or two
// droplets short of its edge; its line shows again past them. Where it
// ends is not known: refused. In the last, the rejection took 1.4 mm of
// a plate with the side wall's points interleaving with it; an image
// column's step, read between the other plate's last two kept points
// seven columns apart, was so wide that the plate seen again went unseen
// (0.69 mm off).
TEST(CombinedDirt, ButtRefusesAPlateThatShowsAgainPastItsEnd) {
    const nlohmann::json dense = {{"spatter", 80}, {"spatter_on_stripe", 15}};
    auto butt = [](double gap, double high_low) {
        return nlohmann::json{{"type", "butt"}, {"gap", gap}, {"high_low", high_low}};
    };
    expectPinned({
        {{"butt tilted 20 away, dense spatter", "Butt", butt(2.658, 0.75), {8.39, 0, 159.73, 180, -19.66, -1.61},
          dense, 9992116170981034954ULL, 1},
         3146641657316347195ULL, {"butt.plate-runs-on", "butt.edge-unsure"}},
        {{"butt, spatter and mirror", "Butt", butt(2.796, 0.716), {-1.18, 0, 140.31, 180, 0.39, -0.69},
          withDirt(kSpatter, {{"mirror", 0.8}}), 16893421231713202917ULL, 1},
         16743576364558974338ULL, {"butt.plate-runs-on", ""}},
        {{"butt tilted 15 towards, dense spatter", "Butt", butt(2.675, 0.153), {-4.68, 0, 150.86, 180, 14.93, 1.32},
          dense, 16450764220814657765ULL, 1},
         4875985778565713814ULL, {"butt.plate-runs-on", "butt.edge-unsure"}},
        {{"butt, high-low, dense spatter", "Butt", butt(2.697, 0.795), {1.54, 0, 141.25, 180, -0.39, 2.86}, dense,
          1744263267598938334ULL, 1},
         16602193509475360402ULL, {"butt.plate-runs-on", ""}},
        {{"butt far, high-low 1, spatter and mirror", "Butt", butt(1.913, 1.062), {-9.41, 0, 169.76, 180, 3.95, -0.86},
          withDirt(kSpatter, {{"mirror", 0.8}}), 9120834637039160765ULL, 1},
         15877378902285219699ULL, {"butt.plate-runs-on", "butt.edge-unsure"}},
        {{"butt tilted 15 away, dense spatter, the plate's end dropped", "Butt", butt(2.888, 0.317),
          {4.14, 0, 142.47, 180, -14.6, 2.78}, dense, 10198076437984879773ULL, 1},
         5340207441655086878ULL, {"butt.plate-runs-on", ""}},
    });
}

// A butt under spatter and a mirror, the filter off, answered 0.33 mm off:
// a droplet on the stripe at the right plate's end pulled four columns'
// centres off the plate's line, one of them down to the left plate's
// height, which seemed to end the plate there, and the outlier rejection
// took the plate's last points; the column before the gap shows the
// plate's line again, 0.64 mm past the edge taken. A single point on the
// line, so the plate seen running on in two columns does not show it. The
// plate may end before the droplet or run on under it: refused. The filter
// on takes the droplet out and finds the joint.
TEST(CombinedDirt, ButtRefusesAPlateShownPastADropletAtItsEnd) {
    expectPinned({
        {{"butt, high-low 0.45, spatter and mirror", "Butt",
          {{"type", "butt"}, {"gap", 2.695}, {"high_low", 0.454}}, {2.38, 0, 169.01, 180, 10.09, 2.52},
          withDirt(kSpatter, {{"mirror", 0.8}}), 2070933127715281861ULL, 1},
         7432211907285040332ULL, {"butt.plate-after-droplet", ""}},
    }, true);
}

// A butt tilted 18 degrees away under dense spatter, the filter off: the
// right plate's side wall shows down into the gap, 26 centres on one
// line, but droplets' centres off the plates outnumber a fifth of the
// points there, so it was not taken for the wall; droplets hid the
// plate's first 0.6 mm, whose edge was taken where its points begin and
// the middle answered 0.33 mm off. The plate's edge is where the wall
// meets it or where its points begin: refused.
TEST(CombinedDirt, ButtRefusesASideWallDropletsCrowd) {
    expectPinned({
        {{"butt tilted 18 away, dense spatter, wall among droplets", "Butt",
          {{"type", "butt"}, {"gap", 2.507}, {"high_low", 0.86}}, {6.6, 0, 136.56, 180, -18.53, -1.49},
          {{"spatter", 80}, {"spatter_on_stripe", 15}}, 13500575120970042286ULL, 1},
         8391580467804903598ULL, {"butt.wall-among-droplets", ""}},
    });
}

// A reflection's stripe standing over a butt's gap cut the gap in two
// halves alike (refused: two places the joint could be), and the bead
// reading took the stripe's steep run, 17 mm tall between toes 2.3 mm
// apart, for a bead's cap: answered 17.4 mm off (18 mm at another pose,
// the filter on). No bead stands so: the cap is read no higher over its
// toes' line than half their distance, and what is left of the run is no
// cap; a cap standing taller is refused as well.
TEST(CombinedDirt, ButtBeadRefusesAStripeStandingInTheGap) {
    expectPinned({
        {{"butt, spatter and reflection 0.5", "Butt", {{"type", "butt"}, {"gap", 2.194}, {"high_low", 0.08}},
          {-4.47, 0, 138.1, 180, -9.43, 2.37}, withDirt(kSpatter, {{"reflection", 0.5}}), 4259075661267497331ULL, 1},
         17958663524947544221ULL, {"butt-bead.crown", "butt-bead.crown"}},
        {{"butt tilted 13 away, spatter and reflection 0.5", "Butt",
          {{"type", "butt"}, {"gap", 2.517}, {"high_low", 0.198}}, {-6.31, 0, 155.72, 180, -12.99, -0.4},
          withDirt(kSpatter, {{"reflection", 0.5}}), 6396618598221993988ULL, 1},
         11760542020929360488ULL, {"butt-bead.crown", "butt-bead.crown"}},
        {{"butt tilted 13 away, spatter and reflection 0.5, another frame", "Butt",
          {{"type", "butt"}, {"gap", 2.517}, {"high_low", 0.198}}, {-6.31, 0, 155.72, 180, -12.99, -0.4},
          withDirt(kSpatter, {{"reflection", 0.5}}), 17672972445804876026ULL, 1},
         2254195211944645598ULL, {"butt-bead.crown", "butt-bead.crown"}},
    });
}

// Butts tilted 17 degrees towards the lower plate's side wall under noise
// and a weak reflection: the outlier rejection took the plate's last
// millimetre with the wall's points, which interleave with it along the
// profile, and the plate's points in the dozen columns before the wall
// were read as droplets hiding its end: every frame refused with the
// filter on. The wall shows where the plate ends. Tilted 18 degrees the
// other way, near and with the seam turned, the column the higher plate's
// edge crosses holds its end and its side wall's top, which the stripe
// grazes there; noise moved that column's centre along the wall, 0.13 mm
// above the plate, and the wall was taken for something standing out of
// the plate: nearly every frame refused with the filter off and on.
TEST(CombinedDirt, TiltedButtIsFoundUpToItsSideWall) {
    const nlohmann::json dirt = {{"noise", 4.0}, {"reflection", 0.3}};
    const Case cases[] = {
        {"butt tilted 17, high-low 1", "Butt", {{"type", "butt"}, {"gap", 2.688}, {"high_low", 0.991}},
         {5.62, 0, 144.03, 180, 16.96, 3.61}, dirt, 5800, 8},
        {"butt tilted 17, high-low 1.4, near", "Butt", {{"type", "butt"}, {"gap", 2.49}, {"high_low", 1.42}},
         {7.06, 0, 136.09, 180, 16.65, 1.06}, dirt, 5900, 8},
        {"butt tilted 18 away, high-low 0.8, turned", "Butt", {{"type", "butt"}, {"gap", 1.933}, {"high_low", 0.759}},
         {8.6, 0, 137.91, 180, -18.04, -2.75}, dirt, 6000, 8},
        {"butt tilted 18 away, near, turned 3.8", "Butt", {{"type", "butt"}, {"gap", 1.334}, {"high_low", 0.22}},
         {5.41, 0, 133.01, 180, -17.9, -3.83}, dirt, 6100, 8},
    };
    for (const Case& c : cases) {
        const std::array<Outcome, 2> o = run(c);
        for (size_t filter = 0; filter < 2; ++filter) {
            SCOPED_TRACE(testing::Message() << c.name << ", filter " << (filter == 1 ? "on" : "off"));
            EXPECT_TRUE(o[filter].wrong.empty()) << o[filter].wrong;
            EXPECT_GE(o[filter].found, 7) << "found in " << o[filter].found << " of " << c.frames << " frames";
        }
    }
}

// Butts under a bead in spatter, the filter off: a droplet blanked a
// stretch of the stripe beside the bead (on its flank, or on a plate
// 30 mm from it), and the butt reading took it for the gap, its plates
// the bead's cap or the plate short of the bead: 1.8 and 29.7 mm off.
// A butt's plates run on to the profile's ends; the bead standing beyond
// one tells the joint is under it, and the bead's reading finds its crown.
TEST(CombinedDirt, ButtRefusesAGapBesideABead) {
    auto butt = [](double gap, double high_low, double width, double height) {
        return nlohmann::json{{"type", "butt"}, {"gap", gap}, {"high_low", high_low}, {"bead", bead(width, height)}};
    };
    expectPinned({
        {{"butt under a bead, spatter, far", "Butt", butt(1.412, 0.36, 4.34, 1.49), {4.39, 0, 166.84, 180, 9.48, 1.62},
          kSpatter, 14961165358325592827ULL, 1},
         16884570262864365680ULL, {"", ""}},
        {{"butt under a wide bead, spatter, far", "Butt", butt(1.972, 0.449, 6.03, 0.87),
          {7.52, 0, 166.98, 180, -5.72, 2.68}, kSpatter, 5256824464731010693ULL, 1},
         16611425491547429891ULL, {"", ""}},
    }, true);
}

// Dense spatter frames a hunt found answered 0.44 to 0.87 mm off, each
// its own scene. In the fillets, droplets on the stripe moved a short run
// next to the root off its face, cut off from the face by a hole, and the
// run was read as the face; in the butt, a few centres lit in the gap,
// apart from the plate beside them, were read as that plate's edge.
TEST(CombinedDirt, DenseSpatterLeavesNoFaceOrEdgeItCutOff) {
    const nlohmann::json dense = {{"spatter", 80}, {"spatter_on_stripe", 15}};
    const nlohmann::json fillet = {{"type", "fillet"}};
    expectPinned({
        {{"fillet, dense spatter, tilted 20", "Fillet", fillet, {-8.16, 0, 154.88, 180, -19.54, 1.02}, dense,
          16770817240953317194ULL, 1},
         16805264753878619991ULL, {"fillet.face-cut-off", ""}},
        {{"fillet, dense spatter, far", "Fillet", fillet, {-6.62, 0, 163.93, 180, -17.31, 2.26}, dense,
          9263625216428874709ULL, 1},
         16167699753679399034ULL, {"fillet.face-cut-off", "fillet.face-cut-off"}},
        {{"butt, dense spatter, gap 2.837", "Butt", {{"type", "butt"}, {"gap", 2.837}, {"high_low", 0.034}},
          {7.46, 0, 147.48, 180, 11.16, -1.95}, dense, 6325052099136760585ULL, 1},
         70610237639850481ULL, {"butt.edge-island", ""}},
    }, true);
}

// Butts a hunt found answered 0.32 to 0.38 mm off with the filter off:
// under a reflection, or noise and a weak reflection with the butt tilted
// 9 and 10 degrees away, a point lit in the gap lay on a plate's line
// (the reflection's stripe, or noise), 0.6 to 0.76 mm short of that
// plate past another empty stretch, and was read as the plate's edge
// (under the reflection in three of a pose's ten frames). The edge could
// be at either end of that stretch: refused; the filter on takes the
// point out and finds the joint.
TEST(CombinedDirt, ButtEdgeIsNoLonePointInTheGap) {
    const nlohmann::json noisy = {{"noise", 4.0}, {"reflection", 0.3}};
    auto butt = [](double gap, double high_low) {
        return nlohmann::json{{"type", "butt"}, {"gap", gap}, {"high_low", high_low}};
    };
    expectPinned({
        {{"butt, reflection 0.5, gap 2.818", "Butt", butt(2.818, 0.26), {-5.34, 0, 140.84, 180, -6.39, -1.56},
          {{"reflection", 0.5}}, 12995541415658983946ULL, 1},
         5288545315565055888ULL, {"butt.edge-island", ""}},
        {{"butt tilted 10 away, high-low 0.8, near, noise", "Butt", butt(2.653, 0.822),
          {6.45, 0, 137.72, 180, -10.2, -2.03}, noisy, 12565446032391478677ULL, 1},
         16247858851592383133ULL, {"butt.edge-island", ""}},
        {{"butt tilted 9 away, far across, noise", "Butt", butt(2.697, 0.07), {9.56, 0, 147.39, 180, -8.64, -2.92},
          noisy, 13265298602924967328ULL, 1},
         11791170682378960521ULL, {"butt.edge-island", ""}},
    }, true);
}

// Fillets under a bead an outside hunt found answered 2.5 to 3.6 mm off,
// each its own scene: a mirror's copy of a face (or droplets) took the
// columns by a toe, the corners missed the bead's span, the other toe was
// the deepest corner and half the cap, up to its crown, was read as a
// face. The profile runs on past that run, much longer and off its line;
// the bead reading then reads the frame, and refuses it or finds the crown.
TEST(CombinedDirt, FilletUnderABeadTakesNoCapHalfForAFace) {
    auto under = [](double angle, double width, double height) {
        return nlohmann::json{{"type", "fillet"}, {"angle", angle}, {"bead", bead(width, height)}};
    };
    const nlohmann::json mirror = {{"mirror", 0.8}};
    expectPinned({
        {{"76.9 degrees, bead 5.01 x 0.72, mirror 0.8", "Fillet", under(76.9, 5.01, 0.72),
          {-1.03, 0, 157.76, 180, 5.67, 3.7}, mirror, 752448995540079964ULL, 1},
         16357317322114293860ULL, {"fillet-bead.crown", "fillet-bead.crown"}},
        {{"74.8 degrees, bead 5.95 x 0.91, mirror 0.8, near", "Fillet", under(74.8, 5.95, 0.91),
          {-0.68, 0, 133.84, 180, 1.96, -1.61}, mirror, 12764672724969633195ULL, 1},
         6404810177084347236ULL, {"fillet-bead.faces", "fillet-bead.faces"}},
        {{"90 degrees, bead 4.98 x 1.04, dense spatter, tilted 15", "Fillet",
          nlohmann::json{{"type", "fillet"}, {"bead", bead(4.98, 1.04)}}, {0.23, 0, 165.54, 180, -15.32, 1.65},
          {{"spatter", 80}, {"spatter_on_stripe", 15}}, 648195693988131898ULL, 1},
         13436225730110330142ULL, {"fillet-bead.crown", ""}},
    }, true);
}

// A V-groove under a bead in spatter a hunt found answered 0.37 mm off:
// droplets on the stripe by a toe pulled the cap's fit, and the crown
// slid along the cap. Fitted without the points nearest either toe, the
// cap puts its crown elsewhere: refused, as on a fillet.
TEST(CombinedDirt, VGrooveCapPulledByDropletsByAToeIsRefused) {
    expectPinned({
        {{"V-groove 51.6, bead 4.25 x 0.85, spatter", "VGroove",
          {{"type", "vgroove"}, {"angle", 51.6}, {"bead", bead(4.25, 0.85)}}, {7.02, 0, 156.71, 180, 4.46, -0.59},
          kSpatter, 4218612521239600734ULL, 1},
         14306291113758109892ULL, {"vgroove-mirrored.whole-wall", "vgroove-mirrored.whole-wall"}},
    }, true);
}

// Frames under bright room light, the plates beside the stripe lit brighter
// than half its peak. Butts a hunt found answered 5 to 18 mm off (every
// centre in the middle of a plate's lit run, rows away from the stripe), a
// fillet 0.61 mm off, and fillets in light as bright: every frame is found
// within kWithin, the filter off and on.
TEST(CombinedDirt, BrightRoomLightLeavesTheStripeOnItsOwnRows) {
    auto lit = [](double ambient, nlohmann::json dirt = nlohmann::json::object()) {
        return withDirt(std::move(dirt), {{"ambient", ambient}});
    };
    const std::pair<Case, uint64_t> frames[] = {
        {{"butt, high-low 0.68, ambient 196", "Butt", {{"type", "butt"}, {"gap", 1.728}, {"high_low", 0.684}},
          {3.51, 0, 132.85, 180, -3.63, 1.11}, lit(196), 13335298599746155744ULL, 1},
         10247651138410632789ULL},
        {{"butt, lower right plate, ambient 198, spatter", "Butt",
          {{"type", "butt"}, {"gap", 2.782}, {"high_low", -1.144}}, {-5.34, 0, 135.99, 180, 11.05, -2.9},
          lit(198, kSpatter), 6159167608505902174ULL, 1},
         5609367437082641754ULL},
        {{"butt, narrow, lower right plate, ambient 200", "Butt",
          {{"type", "butt"}, {"gap", 0.526}, {"high_low", -0.483}}, {9.55, 0, 144.26, 180, 9.69, -3.23}, lit(200),
          10463655397924441601ULL, 1},
         9571587395410368022ULL},
        {{"fillet tilted 20, ambient 155, spatter", "Fillet", {{"type", "fillet"}},
          {1.01, 0, 169.69, 180, -19.94, -3.94}, lit(155, kSpatter), 18006496212479650042ULL, 1},
         15313761311609569008ULL},
        {{"fillet, ambient 195", "Fillet", {{"type", "fillet"}}, {-4.2, 0, 146.3, 180, 7.5, 1.8}, lit(195), 7301, 2},
         6573393100715526785ULL},
        {{"fillet 104 degrees, ambient 191, spatter", "Fillet", {{"type", "fillet"}, {"angle", 104.0}},
          {6.1, 0, 161.4, 180, -12.6, -2.4}, lit(191, kSpatter), 7311, 2},
         3047078601368775188ULL},
    };
    for (const auto& [c, fingerprint] : frames) {
        const std::array<Outcome, 2> o = run(c);
        EXPECT_EQ(o[0].fingerprint, fingerprint) << c.name << ": the head renders another image than the one pinned";
        for (size_t filter = 0; filter < 2; ++filter) {
            SCOPED_TRACE(testing::Message() << c.name << ", filter " << (filter == 1 ? "on" : "off"));
            EXPECT_TRUE(o[filter].wrong.empty()) << o[filter].wrong;
            EXPECT_EQ(o[filter].found, c.frames) << "refused by " << o[filter].refused_by;
        }
    }
}

// Fillets of 61 to 67 degrees under a reflection of 0.7: the reflection's
// stripe, a copy of the whole joint about 10 mm nearer the camera, shone
// as bright as the stripe on the steep faces and held the columns round
// the root, and the copy, a fillet in itself, was answered 10.5 and
// 11.1 mm off. The stripe still held columns further out on the faces'
// sides, a second stripe along a face: either could be the joint, refused.
// Under a bead in dense spatter, droplets crowding the steep dim face's
// columns made the outlier rejection drop that face, a toe was taken for
// the root and half the cap for that face: 3.4 mm off. The face still
// shows in the profile before the rejection, longer than the run read:
// refused. Each is its own scene. Opened wider, the faces turn to the
// laser and outshine the copy in every column: found. A mirror's stripe
// running on far past a short face is no face lost: the face keeps its
// own points, found.
TEST(CombinedDirt, FilletRefusesASecondStripeOrAFaceTheRejectionLost) {
    const nlohmann::json reflection = {{"reflection", 0.7}};
    expectPinned({
        {{"106.4 degrees, reflection 0.7", "Fillet", {{"type", "fillet"}, {"angle", 106.4}},
          {-6.28, 0, 141.42, 180, -8.98, -2.29}, reflection, 1000, 1},
         238185065464298307ULL, {"", ""}},
        {{"63.2 degrees, mirror 0.8, tilted 20, near", "Fillet", {{"type", "fillet"}, {"angle", 63.2}},
          {-4.97, 0, 130.39, 180, 19.93, -3.89}, {{"mirror", 0.8}}, 100, 1},
         1773588666675013515ULL, {"", ""}},
        {{"66.7 degrees, reflection 0.7", "Fillet", {{"type", "fillet"}, {"angle", 66.7}},
          {7.19, 0, 165.46, 180, 3.74, 3.59}, reflection, 13736543106676124570ULL, 1},
         3572857415072828602ULL, {"fillet.second-stripe", "fillet.second-stripe"}},
        {{"61.3 degrees, reflection 0.7, spatter on the stripe", "Fillet", {{"type", "fillet"}, {"angle", 61.3}},
          {1.48, 0, 156.12, 180, 4.63, 3.83}, withDirt(reflection, {{"spatter_on_stripe", 10}}),
          15564426127087676508ULL, 1},
         12346285561586990609ULL, {"fillet.second-stripe", "fillet.second-stripe"}},
        {{"90 degrees, bead 6.15 x 0.98, dense spatter, tilted 10", "Fillet",
          {{"type", "fillet"}, {"bead", bead(6.15, 0.98)}}, {-5.31, 0, 169.87, 180, -10.37, 0.47},
          {{"spatter", 80}, {"spatter_on_stripe", 15}}, 15085002505164424381ULL, 1},
         13164176380050555126ULL, {"fillet.face-lost", ""}},
    }, true);
}
