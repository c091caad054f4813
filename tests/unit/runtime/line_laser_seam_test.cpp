// Butt joints in spatter through the line-laser pipeline, on the head's
// own camera, over many frames each: a droplet that breaks the stripe in one
// frame in ten or thirty must give a failure code, never a target somewhere
// else. The truth is the scene's own root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parts/line_laser_pipeline.h"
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

void calibrate(LineStructureCameraCalibrator& calibrator, const sim::render::GroundTruth& truth) {
    static_cast<CameraCalibrator&>(calibrator).initialize(truth.intrinsics, truth.distortion);
    calibrator.initialize(truth.intrinsics, truth.distortion, truth.plane);
}

}  // namespace

// Every pose in either dirt, with the spatter filter off (as the daemon
// starts) and on. Off, a frame a droplet broke may be refused; on, the
// filter clears most droplets and the spattered rows answer most frames.
// The table as a whole must answer: a detector that refuses everything
// fails it.
TEST(SeamsInSpatter, ButtNeverAnswersAWrongTargetWithTheFilterOffOrOn) {
    uint64_t frame = 4700;
    int answered_off = 0;
    int frames_off = 0;
    for (const Joint& j : kJoints) {
        for (const Dirt& d : kDirt) {
            nlohmann::json doc = d.scene;
            doc["joint"] = j.joint;
            doc["joint"]["pose"] = j.pose;
            sim::render::Scene s;
            std::string error;
            ASSERT_TRUE(sim::render::parseScene(doc, s, error)) << error;
            const auto truth = sim::render::groundTruth(s);
            ASSERT_TRUE(truth.has_target);
            sim::render::Renderer renderer(s);
            for (const bool filter : {false, true}) {
                SCOPED_TRACE(testing::Message() << j.name << ", " << d.name << ", filter " << (filter ? "on" : "off"));
                LineLaserPipeline pipeline("/nonexistent/segmentation.model");
                pipeline.withCalibrator([&](LineStructureCameraCalibrator& c) { calibrate(c, truth); });
                ASSERT_EQ(pipeline.setDetectMethod(j.method), 0);
                pipeline.setSpatterFilter(filter);
                int answered = 0;
                double worst = 0;
                for (int f = 0; f < kFrames; ++f) {
                    const auto got = pipeline.run(vision_test::draw(renderer, s, true, ++frame), 0.0);
                    EXPECT_EQ(got.hasTarget(), got.code == 0);
                    if (got.code != 0) {
                        continue;
                    }
                    ++answered;
                    const auto& t = got.snapshot.plane_target.target_point.at(0);
                    const double err = std::hypot(t.x - truth.target[0], t.y - truth.target[1], t.z - truth.target[2]);
                    worst = std::max(worst, err);
                    EXPECT_LT(err, kNeverOff) << "frame " << frame << ": target " << t.x << " " << t.y << " " << t.z;
                }
                std::cout << j.name << ", " << d.name << ", filter " << (filter ? "on" : "off") << ": " << answered
                          << " of " << kFrames << " frames answered, worst " << worst << " mm\n";
                if (filter && d.scene.count("reflection") == 0) {
                    EXPECT_GT(answered * 2, kFrames) << "the filter clears the droplets: most frames are answered";
                }
                if (!filter) {
                    answered_off += answered;
                    frames_off += kFrames;
                }
            }
        }
    }
    EXPECT_GT(answered_off * 5, frames_off) << "with the filter off, a droplet breaks some frames, not most";
}
