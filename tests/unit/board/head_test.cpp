// The projector and the simulated cameras together: one run of the stored
// sequence at its default timing triggers both cameras once per pattern.
#include <gxiapi/gx_feature_ids.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "board_test_support.h"
#include "peripheral/peripheral.h"
#include "sim/camera.h"
#include "sim/sim.h"

using boardtest::BoardTest;

namespace {

class HeadTest : public BoardTest {};

// Shared by both cameras' sinks: frames counts frames from both cameras together, mtx guards it,
// and cv wakes the test waiting for the total.
struct Counter {
    std::mutex mtx;
    std::condition_variable cv;
    int frames = 0;
};

TEST_F(HeadTest, OneShotTriggersBothCamerasTwelveTimesAtTheTriggerExposure) {
    Peripheral::DLP dlp;
    Counter counter;
    sim::CameraSpec spec;
    spec.width = spec.width_max = 64;
    spec.height = spec.height_max = 48;
    spec.serial = "L";
    sim::SimCamera left(spec);
    spec.serial = "R";
    spec.index = 1;
    sim::SimCamera right(spec);
    // Each camera is opened, put in trigger mode with Line2 as its source and given an 18000
    // exposure, and gets a sink that counts every delivered frame before its stream is started.
    for (sim::SimCamera* camera : {&left, &right}) {
        ASSERT_EQ(camera->open(), 0);
        ASSERT_EQ(camera->setEnum(GX_ENUM_TRIGGER_MODE, 1), 0);
        ASSERT_EQ(camera->setEnum(GX_ENUM_TRIGGER_SOURCE, 3), 0);  // Line2
        ASSERT_EQ(camera->setFloat(GX_FLOAT_EXPOSURE_TIME, 18000.0), 0);
        camera->setSink([&counter](const sim::RawFrame&) {
            std::lock_guard<std::mutex> lock(counter.mtx);
            ++counter.frames;
            counter.cv.notify_all();
        });
        ASSERT_EQ(camera->streamOn(), 0);
    }
    // projectOnce starts one run of the stored sequence; frames come only after this, so the sinks
    // must be set and streams started first.
    ASSERT_EQ(dlp.projectOnce(), 0);
    {
        std::unique_lock<std::mutex> lock(counter.mtx);
        // A watchdog only: the sequence takes 12 pattern periods.
        ASSERT_TRUE(counter.cv.wait_for(lock, std::chrono::seconds(30), [&] { return counter.frames >= 24; }));
    }
    // Streams are stopped before the total is checked, so the count is final: 24 is 12 patterns
    // times 2 cameras.
    left.streamOff();
    right.streamOff();
    EXPECT_EQ(counter.frames, 24);
    // The simulator's per-camera state shows each camera accepted exactly 12 triggers and ignored
    // none, so a 24 made of uneven counts still fails.
    const auto states = sim::cameraStates();
    for (const char* serial : {"L", "R"}) {
        EXPECT_EQ(states[serial]["triggers_accepted"], 12) << serial;
        EXPECT_EQ(states[serial]["triggers_ignored"], 0) << serial;
    }
}

}  // namespace
