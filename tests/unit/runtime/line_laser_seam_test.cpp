// Butt and lap joints in spatter through the line-laser pipeline, on the
// head's own camera, over many frames each: a droplet that breaks the stripe in one
// frame in ten or thirty must give a failure code, never a target somewhere
// else. The truth is the scene's own root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parts/line_laser_pipeline.h"
#include "pinned_frames.h"
#include "sim/render.h"
#include "support/scene_test_util.h"

namespace {

// No success may put the target this far from the scene's root.
constexpr double kNeverOff = 0.3;  // mm
// Frames per row: a wrong success showed in one frame in ten to thirty.
constexpr int kFrames = 100;

struct Dirt {
    const char* name;
    nlohmann::json scene;
};

const Dirt kDirt[] = {
    {"spatter on the stripe", {{"spatter", 30}, {"spatter_on_stripe", 5}}},
    {"spatter, noise and reflection",
     {{"spatter", 30}, {"spatter_on_stripe", 5}, {"noise", 4.0}, {"reflection", 0.3}}},
};

struct Joint {
    const char* name;
    const char* method;
    nlohmann::json joint;
    std::vector<double> pose;
};

nlohmann::json butt(double gap, double high_low) {
    return {{"type", "butt"}, {"gap", gap}, {"high_low", high_low}};
}

// Poses where droplets gave wrong targets, each its own root: turned,
// tilted either way, gaps 0.6 to 2 mm, high-lows up to 1.5 mm.
const Joint kJoints[] = {
    {"butt turned", "Butt", butt(1.341, 0.478), {3.37, 0, 139.35, 180, -2.18, 3.65}},
    {"butt tilted away", "Butt", butt(1.302, 0.277), {7.25, 0, 146.63, 180, -18.86, 1.56}},
    {"butt tilted towards", "Butt", butt(1.666, 0.343), {7.66, 0, 159.09, 180, 13.08, 2.66}},
    {"butt wide gap", "Butt", butt(2.0, 0.0), {-4, 0, 152, 180, 0, 0}},
    {"butt high-low, near", "Butt", butt(2.007, 0.694), {2.04, 0, 138.05, 180, -14.78, 3.47}},
    {"butt high-low, far", "Butt", butt(0.585, 1.464), {9.73, 0, 169.66, 180, -15.04, 3.34}},
};

// Tilted either way about the seam, the gap's side wall faces the sensor;
// the main stripe only grazes it, and a reflection lights it more
// brightly. Each its own root: gaps 0.6 to 2.4 mm, high-lows up to 1.2 mm.
const Joint kTiltedButts[] = {
    {"butt tilted away 18", "Butt", butt(1.5, 0.0), {-2.5, 0, 148.0, 180, -18.0, 0}},
    {"butt tilted away 11, high-low", "Butt", butt(1.1, 0.6), {4.3, 0, 141.7, 180, -11.2, 1.2}},
    {"butt tilted away 6, wide", "Butt", butt(2.4, 0.25), {-6.8, 0, 162.4, 180, -6.3, 0.8}},
    {"butt tilted towards 8", "Butt", butt(0.9, 0.0), {1.6, 0, 155.5, 180, 8.4, 0}},
    {"butt tilted towards 14, high-low", "Butt", butt(1.7, 1.2), {-3.9, 0, 136.2, 180, 14.2, 2.0}},
    {"butt tilted towards 19, narrow", "Butt", butt(0.6, 0.4), {7.1, 0, 167.3, 180, 19.4, 0.5}},
};

const Dirt kReflection{"reflection 0.5", {{"reflection", 0.5}}};

nlohmann::json lap() { return {{"type", "lap"}, {"thickness", 3}}; }

const Joint kLaps[] = {
    {"lap tilted away, far", "Lap", lap(), {-9.78, 0, 166.53, 180, -14.35, 0.66}},
    {"lap tilted towards", "Lap", lap(), {1.28, 0, 151.57, 180, 9.69, 1.5}},
    {"lap level, near, turned", "Lap", lap(), {4.1, 0, 134.2, 180, 0, 2.1}},
    {"lap tilted towards, turned", "Lap", lap(), {-5.92, 0, 164.25, 180, 16.29, 3.44}},
    // Nearest, tilted furthest and turned 4 degrees: the upper plate's edge
    // face stands nearly square in the profile.
    {"lap corner", "Lap", lap(), {-10, 0, 130, 180, 20, 4}},
};

// A clean lap may be off by the mounting condition's 0.1 mm plus what its
// turn in the image costs where the edge face is hidden.
constexpr double kLapWithin = 0.1;    // mm
constexpr double kLapGrowth = 0.02;   // mm per degree of turn

void calibrate(LineStructureCameraCalibrator& calibrator, const sim::render::GroundTruth& truth) {
    static_cast<CameraCalibrator&>(calibrator).initialize(truth.intrinsics, truth.distortion);
    calibrator.initialize(truth.intrinsics, truth.distortion, truth.plane);
}

// What one row of a table gave: frames answered of those run, the
// checks that refused readings (in order) and the fingerprint of the
// first frame's image.
struct Tally {
    int answered = 0;
    int frames = 0;
    std::vector<std::string> refused;
    uint64_t fingerprint = 0;
};

// Runs `frames` frames of the joint in `scene` through the pipeline with
// the spatter filter as `filter` says: every frame answered with code 0
// lies within `never_off` of the scene's root.
Tally runRow(const Joint& j, const Dirt& dirt, bool filter, double never_off, uint64_t& frame, int frames = kFrames) {
    SCOPED_TRACE(testing::Message() << j.name << ", " << dirt.name << ", filter " << (filter ? "on" : "off"));
    const nlohmann::json& scene = dirt.scene;
    nlohmann::json doc = scene;
    doc["joint"] = j.joint;
    doc["joint"]["pose"] = j.pose;
    sim::render::Scene s;
    std::string error;
    Tally tally;
    EXPECT_TRUE(sim::render::parseScene(doc, s, error)) << error;
    const auto truth = sim::render::groundTruth(s);
    EXPECT_TRUE(truth.has_target);
    sim::render::Renderer renderer(s);
    LineLaserPipeline pipeline("/nonexistent/segmentation.model");
    pipeline.withCalibrator([&](LineStructureCameraCalibrator& c) { calibrate(c, truth); });
    EXPECT_EQ(pipeline.setDetectMethod(j.method), 0);
    pipeline.setSpatterFilter(filter);
    double worst = 0;
    pinned::Refusals refusals;
    for (int f = 0; f < frames; ++f) {
        const tamo_vision::Bitmap image = vision_test::draw(renderer, s, true, ++frame);
        if (f == 0) {
            tally.fingerprint = pinned::fingerprint(image);
        }
        const auto got = pipeline.run(image, 0.0);
        ++tally.frames;
        EXPECT_EQ(got.hasTarget(), got.code == 0);
        if (got.code != 0) {
            continue;
        }
        ++tally.answered;
        const auto& t = got.snapshot.plane_target.target_point.at(0);
        const double err = std::hypot(t.x - truth.target[0], t.y - truth.target[1], t.z - truth.target[2]);
        worst = std::max(worst, err);
        EXPECT_LT(err, never_off) << "frame " << frame << ": target " << t.x << " " << t.y << " " << t.z;
    }
    tally.refused = refusals.take();
    std::cout << j.name << ", " << dirt.name << ", filter " << (filter ? "on" : "off") << ": " << tally.answered
              << " of " << frames << " frames answered, worst " << worst << " mm\n";
    return tally;
}

// One frame a long run found answered wrongly, run again with its own
// seed: its joint, dirt and filter, the truth its scene's; the
// fingerprint of the image it was pinned for, and the check that refuses
// it (none: it is answered, within kNeverOff).
struct FrameSeen {
    const Joint& joint;
    const Dirt& dirt;
    bool filter;
    uint64_t frame;
    uint64_t fingerprint;
    const char* check;
};

void runFramesSeen(std::initializer_list<FrameSeen> frames) {
    for (const FrameSeen& f : frames) {
        uint64_t frame = f.frame - 1;
        const Tally t = runRow(f.joint, f.dirt, f.filter, kNeverOff, frame, 1);
        EXPECT_EQ(t.fingerprint, f.fingerprint) << "frame " << f.frame
                                                << ": the head renders another image than the one pinned";
        const std::string check = f.check;
        if (check.empty()) {
            EXPECT_EQ(t.answered, 1) << "frame " << f.frame;
        } else {
            EXPECT_EQ(t.answered, 0) << "frame " << f.frame;
            EXPECT_EQ(t.refused.empty() ? std::string() : t.refused.back(), check) << "frame " << f.frame;
        }
    }
}

}  // namespace

// Every pose in either dirt, with the spatter filter off (as the daemon
// starts) and on. Off, a frame a droplet broke may be refused; on, the
// filter clears most droplets and the spattered rows answer most frames.
// The table as a whole must answer: a detector that refuses everything
// fails it.
TEST(SeamsInSpatter, ButtNeverAnswersAWrongTargetWithTheFilterOffOrOn) {
    uint64_t frame = 4700;
    Tally off;
    for (const Joint& j : kJoints) {
        for (const Dirt& d : kDirt) {
            for (const bool filter : {false, true}) {
                const Tally t = runRow(j, d, filter, kNeverOff, frame);
                if (filter && d.scene.count("reflection") == 0) {
                    EXPECT_GT(t.answered * 2, t.frames) << "the filter clears the droplets: most frames are answered";
                }
                if (!filter) {
                    off.answered += t.answered;
                    off.frames += t.frames;
                }
            }
        }
    }
    EXPECT_GT(off.answered * 5, off.frames) << "with the filter off, a droplet breaks some frames, not most";
}

// Laps tilted either way, level and at the corner of the cell's range, in
// either dirt and clean, the filter off and on. The table as a whole must
// answer, and so must each clean lap with the filter off.
TEST(SeamsInSpatter, LapNeverAnswersAWrongTargetWithTheFilterOffOrOn) {
    uint64_t frame = 9700;
    Tally all;
    for (const Joint& j : kLaps) {
        const double turn = std::abs(j.pose[5]);
        for (const Dirt& d : {kDirt[0], kDirt[1], Dirt{"clean", nlohmann::json::object()}}) {
            const bool clean = d.scene.empty();
            for (const bool filter : {false, true}) {
                const Tally t = runRow(j, d, filter, clean ? kLapWithin + kLapGrowth * turn : kNeverOff, frame);
                if (clean && !filter) {
                    EXPECT_GT(t.answered, 0) << "a clean lap is found";
                }
                all.answered += t.answered;
                all.frames += t.frames;
            }
        }
    }
    EXPECT_GT(all.answered * 2, all.frames) << "most lap frames are answered";
}

// Frames where the profile filter took the lap's edge face out with a
// droplet's few centres beside its foot (filter on), or one far above
// the upper plate lined up with a few of the face's (filter off), or
// four points along a fifth of the face lean with their noise: a line
// fitted through them leaned 6 to 9 degrees off the face and met the
// lower plate 0.32 to 0.42 mm from the root. With the filter off, a
// droplet pulled a few of the face's centres along their columns (into
// about one image row, or up the face near its foot), or centres in
// columns past some that showed the lower plate, and a line leaned to
// pass near them met the lower plate 0.31 to 0.37 mm off (0.33 mm once
// with the filter on). Refused, or measured on the face alone.
TEST(SeamsInSpatter, LapRefusesAFaceADropletLeansOver) {
    runFramesSeen({
        {kLaps[3], kDirt[1], true, 22455, 706581566019353480ULL, "lap.edge-view"},
        {kLaps[3], kDirt[1], true, 22803, 9084461847899714075ULL, "lap.edge-view"},
        {kLaps[4], kDirt[1], true, 26142, 1072394918106066532ULL, "lap.edge-view"},
        {kLaps[0], kDirt[1], false, 14483, 18292639928647469582ULL, "lap.edge-view"},
        {kLaps[3], kDirt[1], true, 53173, 9686202274570091104ULL, ""},
        {kLaps[3], kDirt[1], true, 53337, 14426903216755392496ULL, ""},
        {kLaps[3], kDirt[1], false, 51646, 1822948327629597883ULL, ""},
        {kLaps[4], kDirt[0], false, 58405, 905024594081978751ULL, "lap.upper"},
        {kLaps[2], kDirt[1], false, 438444, 16588087909957411863ULL, "lap.edge-view"},
        {kLaps[2], kDirt[1], false, 439530, 967226627272282930ULL, ""},
        {kLaps[1], kDirt[1], true, 828302, 6133157202417456959ULL, "lap.edge-view"},
        {kLaps[4], kDirt[1], false, 1062766, 13633586328489071275ULL, ""},
    });
}

// Frames where droplets took the centres of the columns past the upper
// plate's end: two of them, each at about one image row, lined up square
// on the plate like a reflection's stripe and seemed to show the plate
// ended (0.31 and 0.36 mm off); or centres of a few columns that showed
// the lower plate were pulled into line with the upper plate, which
// seemed to run on over them (0.40 to 0.73 mm off); or the outlier
// rejection took the upper plate's last five columns with a droplet's
// centre among them, and the plate seemed to end there (0.30 mm off).
// Where the plate ends is not known: refused. The filter is off, as the
// daemon starts.
TEST(SeamsInSpatter, LapRefusesAnEdgeDropletsMisplace) {
    runFramesSeen({
        {kLaps[2], kDirt[1], false, 38399, 13092449470810159183ULL, "lap.edge-unsure"},
        {kLaps[3], kDirt[1], false, 451196, 16241466941788604678ULL, "lap.edge-unsure"},
        {kLaps[2], kDirt[0], false, 234177, 752216801447812694ULL, "lap.column-order"},
        {kLaps[2], kDirt[0], false, 234952, 13982126593272760287ULL, ""},
        {kLaps[0], kDirt[1], false, 614253, 13453081088680388174ULL, "lap.column-order"},
        {kLaps[2], kDirt[0], false, 635492, 6683630373881555200ULL, ""},
        {kLaps[1], kDirt[0], false, 821788, 7174386348451792781ULL, ""},
        {kLaps[0], kDirt[0], false, 810964, 10075178773714038567ULL, "lap.column-order"},
        {kLaps[2], kDirt[0], false, 833837, 16696615975299174761ULL, ""},
        {kLaps[2], kDirt[0], false, 835365, 4550612014116044552ULL, ""},
    });
}

// Frames where a droplet blanked a short stretch of the stripe while the
// profile filter took out the points of the stretch that holds the gap
// (droplets there too): the blank one was taken for the gap, 21 to 29 mm
// off. Which of the two is the joint cannot be told: refused. (The first
// is found since droplets far off the stripe no longer turn the
// profile's frame.)
TEST(SeamsInSpatter, ButtRefusesAHoleWhereTheFilterTookTheGapsStretch) {
    runFramesSeen({
        {kJoints[0], kDirt[1], false, 6094, 16548409012436968720ULL, ""},
        {kJoints[0], kDirt[1], false, 6188, 3316475299081426479ULL, "butt-bead.crown"},
        {kJoints[5], kDirt[0], false, 16865, 7648919091512614657ULL, "butt-bead.crown"},
    });
}

// Tilted butts under a strong reflection, the filter off and on: no frame
// answered wrongly, and where the stripe shows both plates' edges most
// frames are answered.
TEST(SeamsInReflection, TiltedButtIsFoundAndNeverWrong) {
    uint64_t frame = 12700;
    for (const Joint& j : kTiltedButts) {
        for (const bool filter : {false, true}) {
            const Tally t = runRow(j, kReflection, filter, kNeverOff, frame);
            EXPECT_GT(t.answered * 2, t.frames) << j.name << ", filter " << (filter ? "on" : "off")
                                                << ": the stripe shows both edges";
        }
    }
}

// A droplet beside the higher plate's end, in spatter under the same
// reflection: a few centres it pulled off the stripe, past an empty
// stretch, lie near the plate's line and were read as the plate's end,
// 0.37 mm off. Refused.
TEST(SeamsInReflection, TiltedButtRefusesADropletBeyondAnEmptyStretch) {
    const Dirt dirt{"spatter, noise and reflection 0.5",
                    {{"spatter", 30}, {"spatter_on_stripe", 5}, {"noise", 4.0}, {"reflection", 0.5}}};
    runFramesSeen({{kTiltedButts[4], dirt, false, 17760, 7925353673823100122ULL, "butt.edge-unsure"}});
}


