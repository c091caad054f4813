// The renderer as the simulated cameras see it: through sim_common's
// makeFrameSource, with the laser state, the camera's size and scripted scenes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sim/render.h"
#include "sim/sim.h"
#include "support/temp_dir.h"

namespace {

// Camera description shared by every test here: a 320 x 256 camera with focal lengths of 600 and
// noise set to 0. The tests below compare whole frames from separate sources byte for byte, and
// both they and the brightness bounds rest on this one description.
const nlohmann::json kCamera = {
    {"scene", {{"camera", {{"width", 320}, {"height", 256}, {"fx", 600.0}, {"fy", 600.0}}}, {"noise", 0.0}}}};

// Every request asks for the full 320 x 256 and fixes the frame number at 3, so two calls with the
// same arguments build identical requests. Only the laser switch and its duty vary.
sim::FrameRequest request(bool laser, double duty) {
    sim::FrameRequest r;
    r.width = 320;
    r.height = 256;
    r.laser.enabled = laser;
    r.laser.duty = duty;
    r.frame_number = 3;
    return r;
}

// Peak grey level over every byte, across all channels of a colour image. The image must not be
// empty, because dereferencing the end iterator of an empty range is undefined.
int brightest(const sim::Image& image) {
    return *std::max_element(image.data.begin(), image.data.end());
}

}  // namespace

// Brightness bounds that trace the laser. With the laser off the peak stays under 40. At full duty
// it passes 150. At half duty it lands within 15 of half the full peak: a full peak of 200 expects
// 100, so anything from 85 to 115 passes.
TEST(RenderedFrameSource, StripeFollowsTheLaserAndItsDuty) {
    auto source = sim::makeFrameSource(kCamera);
    ASSERT_NE(source, nullptr) << "the renderer answers when no factory is set";
    sim::Image off;
    ASSERT_TRUE(source->render(request(false, 1.0), off));
    EXPECT_EQ(off.width, 320);
    EXPECT_EQ(off.height, 256);
    EXPECT_EQ(off.channels, 1);
    ASSERT_EQ(off.data.size(), 320U * 256U);
    EXPECT_LT(brightest(off), 40) << "no stripe while the laser is off";
    sim::Image full;
    sim::Image half;
    ASSERT_TRUE(source->render(request(true, 1.0), full));
    ASSERT_TRUE(source->render(request(true, 0.5), half));
    EXPECT_GT(brightest(full), 150);
    EXPECT_NEAR(brightest(half), brightest(full) / 2.0, 15.0);

    // The same full-duty request with colour set must come back with three channels and three
    // times the grey frame's bytes: 320 * 256 * 3 = 245760.
    auto colour_request = request(true, 1.0);
    colour_request.colour = true;
    sim::Image colour;
    ASSERT_TRUE(source->render(colour_request, colour));
    EXPECT_EQ(colour.channels, 3);
    EXPECT_EQ(colour.data.size(), full.data.size() * 3);

    // The camera's own size wins over the scene's.
    auto bigger = request(true, 1.0);
    // The request asks for 400 x 300 while kCamera describes 320 x 256, and the request's size is
    // the one expected in the frame.
    bigger.width = 400;
    bigger.height = 300;
    auto other = sim::makeFrameSource(kCamera);
    sim::Image sized;
    ASSERT_TRUE(other->render(bigger, sized));
    EXPECT_EQ(sized.width, 400);
    EXPECT_EQ(sized.data.size(), 400U * 300U);
}

// A cancelled frame is not a frame, and the half traced scene behind it is
// never reused: the next frame equals one from a source never cancelled.
TEST(RenderedFrameSource, CancelledFrameIsRefusedAndLeavesNoHalfTrace) {
    auto source = sim::makeFrameSource(kCamera);
    // The request holds only a pointer to this flag, so clearing the flag below lets the same
    // request render without being rebuilt.
    std::atomic<bool> cancel{true};
    auto cancelled = request(true, 1.0);
    cancelled.cancel = &cancel;
    sim::Image image;
    // While the flag is set, render reports failure instead of handing back a partial frame.
    EXPECT_FALSE(source->render(cancelled, image));
    cancel = false;
    ASSERT_TRUE(source->render(cancelled, image));
    sim::Image fresh;
    ASSERT_TRUE(sim::makeFrameSource(kCamera)->render(request(true, 1.0), fresh));
    EXPECT_GT(brightest(fresh), 150);
    // Byte equality with a source that never saw a cancel. If any trace from the refused call were
    // reused, the frames would differ.
    EXPECT_EQ(image.data, fresh.data);
}

// One traced scene serves every exposure and laser state: a frame depends on
// its request alone, never on the requests before it.
TEST(RenderedFrameSource, FramesFollowExposureAndLaserWhateverCameBefore) {
    // Builds requests that differ only in laser state, exposure and frame number, with duty held
    // at 1.
    const auto at = [](bool laser, double exposure_us, uint64_t frame_number) {
        auto r = request(laser, 1.0);
        r.exposure_us = exposure_us;
        r.frame_number = frame_number;
        return r;
    };
    // The sequence revisits earlier requests in a new order: laser off at frame 6 first at 500 µs
    // and later at 1000 µs, and the first request repeated last. State carried over from an
    // earlier request would show up as a mismatch against a fresh source.
    const sim::FrameRequest sequence[] = {at(true, 1000, 5), at(true, 500, 5),  at(false, 500, 6),
                                          at(true, 2000, 7), at(false, 1000, 6), at(true, 1000, 5)};
    auto source = sim::makeFrameSource(kCamera);
    for (const auto& r : sequence) {
        SCOPED_TRACE(testing::Message() << "laser " << r.laser.enabled << " exposure " << r.exposure_us);
        sim::Image image;
        ASSERT_TRUE(source->render(r, image));
        sim::Image fresh;
        ASSERT_TRUE(sim::makeFrameSource(kCamera)->render(r, fresh));
        EXPECT_EQ(image.data, fresh.data);
    }
    sim::Image full;
    sim::Image half;
    ASSERT_TRUE(source->render(at(true, 1000, 5), full));
    ASSERT_TRUE(source->render(at(true, 500, 5), half));
    // Peaks scale with exposure: 500 µs should give about half the peak of 1000 µs, within 15 grey
    // levels.
    EXPECT_NEAR(brightest(half), brightest(full) / 2.0, 15.0) << "half the exposure, half the light";
}

TEST(RenderedFrameSource, CamerasWithOtherSourcesAndRegisteredFactoriesWin) {
    // A camera description that names another source gets no renderer from makeFrameSource.
    EXPECT_EQ(sim::makeFrameSource({{"source", "files"}}), nullptr);
    // A registered factory is consulted in place of the renderer, and its null answer is passed
    // through as it is. The factory stays set until it is cleared, so it is cleared again here
    // before other tests run.
    sim::setFrameSourceFactory([](const nlohmann::json&) { return std::shared_ptr<sim::FrameSource>(); });
    EXPECT_EQ(sim::makeFrameSource(kCamera), nullptr);
    sim::setFrameSourceFactory(nullptr);
    EXPECT_NE(sim::makeFrameSource(kCamera), nullptr);
}

TEST(RenderedFrameSource, ScriptedSceneFileMovesTheJointAndTruthIsPublished) {
    const testing_support::TempDir sim_dir("vision_sim");
    const std::string& dir = sim_dir.path();
    ::setenv("BRONTAL_SIM", dir.c_str(), 1);
    // With BRONTAL_SIM naming the directory, rendering a frame also writes truth.json there. The
    // base scene puts the target 150 mm ahead and describes the plane with four numbers.
    auto source = sim::makeFrameSource(kCamera);
    sim::Image before;
    ASSERT_TRUE(source->render(request(true, 1.0), before));
    std::ifstream truth_file(dir + "/truth.json");
    ASSERT_TRUE(truth_file.good());
    const auto truth = nlohmann::json::parse(truth_file);
    ASSERT_TRUE(truth.contains("target"));
    EXPECT_NEAR(truth["target"][2].get<double>(), 150.0, 1e-6);
    EXPECT_EQ(truth["plane"].size(), 4U);

    // A test outside the process moves the work piece 10 mm further away.
    {
        // The scene is written to a temporary name and then renamed, so the source never reads a
        // half-written scene.json.
        std::ofstream out(dir + "/scene.json.tmp");
        out << R"({"joint": {"type": "fillet", "pose": [0, 0, 160, 180, 0, 0]}})";
    }
    std::filesystem::rename(dir + "/scene.json.tmp", dir + "/scene.json");
    sim::Image after;
    ASSERT_TRUE(source->render(request(true, 1.0), after));
    EXPECT_NE(before.data, after.data);
    std::ifstream moved_file(dir + "/truth.json");
    const auto moved = nlohmann::json::parse(moved_file);
    // The target depth follows the scripted pose from 150 to 160 mm, to within 0.5 mm.
    EXPECT_NEAR(moved["target"][2].get<double>(), 160.0, 0.5);

    // A broken file falls back to the base scene instead of failing.
    {
        std::ofstream out(dir + "/scene.json");
        out << "{ not json";
    }
    // The stamp is pushed one second ahead so this rewrite is told apart from the previous one
    // even if both land within the file clock's resolution.
    std::filesystem::last_write_time(dir + "/scene.json",
                                     std::filesystem::last_write_time(dir + "/scene.json") + std::chrono::seconds(1));
    sim::Image fallback;
    ASSERT_TRUE(source->render(request(true, 1.0), fallback));
    // The fallback frame must match the first frame byte for byte, because both draw the base
    // scene for the same request.
    EXPECT_EQ(fallback.data, before.data);
    ::unsetenv("BRONTAL_SIM");
}

// Each rejection leaves a reason in error, naming the offending value where it has one. A plane
// needs four numbers. The accepted plane (0, 0, 2, 300) is divided by its normal's length 2,
// giving (0, 0, 1, 150), and is then flipped to (0, 0, -1, -150).
TEST(SceneDescription, RejectsBadValuesWithAReason) {
    sim::render::Scene s;
    std::string error;
    EXPECT_FALSE(sim::render::parseScene({{"joint", {{"type", "tee"}}}}, s, error));
    EXPECT_NE(error.find("tee"), std::string::npos);
    EXPECT_FALSE(sim::render::parseScene({{"camera", {{"width", 0}}}}, s, error));
    EXPECT_FALSE(sim::render::parseScene({{"laser", {{"plane", {0, 0, 1}}}}}, s, error));
    EXPECT_FALSE(sim::render::parseScene(nlohmann::json::array(), s, error));
    ASSERT_TRUE(sim::render::parseScene({{"laser", {{"plane", {0, 0, 2, 300}}}}}, s, error)) << error;
    EXPECT_DOUBLE_EQ(s.laser_plane[2], -1.0) << "normalised, pointing away from the camera";
    EXPECT_DOUBLE_EQ(s.laser_plane[3], -150.0);
}

// The TCP at (500, 0, 300) is turned 180 degrees about x, and the hand-eye offset adds 50 mm along
// the tool's own z, which now points down.
TEST(SceneDescription, RobotBaseObjectsFollowTheToolPose) {
    // A board fixed in the base frame is seen where tool and hand-eye put it.
    const nlohmann::json robot = {{"tcp", {500, 0, 300, 180, 0, 0}}, {"handeye", {0, 0, 50, 0, 0, 0}}};
    sim::render::Scene s;
    std::string error;
    ASSERT_TRUE(sim::render::parseScene(
        {{"robot", robot}, {"joint", {{"type", "fillet"}, {"frame", "base"}, {"pose", {500, 0, 100, 0, 0, 0}}}}}, s, error))
        << error;
    // Sensor at base (500, 0, 250) looking down: the joint is 150 mm ahead.
    EXPECT_NEAR(s.joint_pose.t[2], 150.0, 1e-9);
    // The joint lies at base x 500, the same as the sensor, so it sits on the optical axis.
    EXPECT_NEAR(s.joint_pose.t[0], 0.0, 1e-9);
    const auto truth = sim::render::groundTruth(s);
    ASSERT_EQ(truth.handeye.size(), 16U);
    // Hand-eye truth is a 4 x 4 matrix stored in column-major order, so element 14 is its z
    // translation: 50.
    EXPECT_DOUBLE_EQ(truth.handeye[14], 50.0);
}
