// The projector and the simulated cameras together: one run of the stored
// sequence triggers both cameras once per pattern.
#include <gxiapi/gx_feature_ids.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "peripheral/peripheral.h"
#include "sim/board.h"
#include "sim/camera.h"
#include "sim/projector.h"
#include "sim/sim.h"
#include "support/board_test_support.h"

using boardtest::BoardTest;

namespace {

class HeadTest : public BoardTest {};

std::shared_ptr<sim::ProjectorController> projector() {
    return std::dynamic_pointer_cast<sim::ProjectorController>(sim::Board::instance().i2cDevice(3, 0x1B));
}

struct Counter {
    std::mutex mtx;
    int frames = 0;
};

TEST_F(HeadTest, OneShotSendsEveryPatternEdgeToBothCameras) {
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
    for (sim::SimCamera* camera : {&left, &right}) {
        ASSERT_EQ(camera->open(), 0);
        ASSERT_EQ(camera->setEnum(GX_ENUM_TRIGGER_MODE, 1), 0);
        ASSERT_EQ(camera->setEnum(GX_ENUM_TRIGGER_SOURCE, 3), 0);  // Line2
        ASSERT_EQ(camera->setFloat(GX_FLOAT_EXPOSURE_TIME, 18000.0), 0);
        camera->setSink([&counter](const sim::RawFrame&) {
            std::lock_guard<std::mutex> lock(counter.mtx);
            ++counter.frames;
        });
        ASSERT_EQ(camera->streamOn(), 0);
    }
    ASSERT_EQ(dlp.projectOnce(), 0);
    // Every edge reaches both cameras; each edge a camera accepts becomes one
    // frame. (A camera still busy with its previous frame on a loaded machine
    // ignores an edge, as a real one would, so acceptance is not asserted.)
    auto settled = [] {
        const auto states = sim::cameraStates();
        for (const char* serial : {"L", "R"}) {
            const auto& st = states[serial];
            if (st["triggers_accepted"].get<int>() + st["triggers_ignored"].get<int>() < 12 ||
                st["frames"].get<int>() < st["triggers_accepted"].get<int>()) {
                return false;
            }
        }
        return true;
    };
    for (int i = 0; i < 3000 && !settled(); ++i) {  // a watchdog only
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    left.streamOff();
    right.streamOff();
    const auto states = sim::cameraStates();
    int accepted = 0;
    for (const char* serial : {"L", "R"}) {
        const auto& st = states[serial];
        EXPECT_EQ(st["triggers_accepted"].get<int>() + st["triggers_ignored"].get<int>(), 12) << st.dump();
        EXPECT_EQ(st["frames"], st["triggers_accepted"]) << st.dump();
        accepted += st["triggers_accepted"].get<int>();
    }
    std::lock_guard<std::mutex> lock(counter.mtx);
    EXPECT_EQ(counter.frames, accepted);
    EXPECT_EQ(projector()->sequence(), sim::ProjectorController::Sequence::Stopped);
}

}  // namespace
