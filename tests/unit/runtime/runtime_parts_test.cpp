// The runtime's parts on their own: the frame queue's bound, stamps and
// fresh-frame wait against real capture and detection threads, the published
// weld result under readers and a writer, the laser on-time counter's row in
// the real database file, the hand-eye session's states with the real
// calibrator, stored images against a writer killed mid-file, the detection
// thread's opening and stop, and the line laser's pipeline on a rendered
// frame.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "core/stored_file.h"
#include "global/global.h"
#include "parts/calibration_sessions.h"
#include "parts/detection_thread.h"
#include "parts/frame_queue.h"
#include "parts/image_file.h"
#include "parts/laser_time.h"
#include "parts/line_laser_pipeline.h"
#include "parts/pattern_shot.h"
#include "parts/vision_log_bridge.h"
#include "parts/weld_result.h"
#include "sim/render.h"
#include "support/files.h"
#include "support/runtime_test_support.h"
#include "support/scene_test_util.h"
#include "support/temp_dir.h"
#include "vorla/logging.h"

namespace fs = std::filesystem;
using runtime_test::LogCapture;
using runtime_test::workspace;

namespace {

constexpr auto kLongWait = std::chrono::seconds(30);

// A 4 x 2 grey frame whose pixels all hold `value`, as the camera hands it.
struct GreyFrame {
    explicit GreyFrame(uint8_t value) : pixels(8, value) {
        info.width = 4;
        info.height = 2;
        info.pixelType = gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono8);
        info.pdata = pixels.data();
    }
    std::vector<uint8_t> pixels;
    FrameInfo info{};
};

// Queues one frame the way the camera callback does; false when dropped.
bool offer(FrameQueue& queue, uint8_t value, double stamp) {
    if (!queue.hasRoom()) {
        return false;
    }
    GreyFrame frame(value);
    queue.push(queue.copyFrame(frame.info, tamo_vision::Bitmap::Gray), stamp);
    return true;
}

int valueOf(const tamo_vision::Bitmap& image) {
    return image.empty() ? -1 : image.data()[0];
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame queue

TEST(FrameQueue, PixelFormatsTakenAndRefused) {
    const struct {
        ICGvspPixelType format;
        int type;
    } cases[] = {
        {ICGvspPixelType::PixelType_Gvsp_Mono8, tamo_vision::Bitmap::Gray},
        {ICGvspPixelType::PixelType_Gvsp_RGB8_Packed, tamo_vision::Bitmap::BGR},
        {ICGvspPixelType::PixelType_Gvsp_Mono10, -1},
        {ICGvspPixelType::PixelType_Gvsp_BayerRG8, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frameImageType(gvsp::code(c.format)), c.type) << gvsp::code(c.format);
    }
}

// Up to bound + 1 frames wait; a dropped frame releases nothing; each frame
// keeps its own stamp through the queue and as the current frame.
TEST(FrameQueue, BoundAndStampsTravelWithTheirFrames) {
    counting_semaphore<1> wake(0);
    FrameQueue queue(3, 2, wake);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(offer(queue, static_cast<uint8_t>(i), 100.0 + i), i < 4) << "frame " << i;
    }
    EXPECT_EQ(queue.size(), 4u);

    tamo_vision::Bitmap image;
    double stamp = 0.0;
    for (int i = 0; i < 4; ++i) {
        wake.acquire();  // one count per queued frame: never blocks here
        ASSERT_TRUE(queue.takeOldest(image, stamp));
        EXPECT_EQ(valueOf(image), i);
        EXPECT_EQ(stamp, 100.0 + i);
        EXPECT_EQ(valueOf(queue.current()), i);
        EXPECT_EQ(queue.currentStamp(), 100.0 + i);
    }
    EXPECT_FALSE(queue.takeOldest(image, stamp));
    EXPECT_EQ(valueOf(queue.current()), 3) << "an empty take keeps the current frame";
    EXPECT_TRUE(offer(queue, 9, 200.0)) << "room again once taken";
}

// A capture thread offers frames as fast as it can while a detection thread
// takes them, and request threads ask for the current and for fresh frames:
// every frame taken carries its own stamp, in capture order, and every frame
// queued is taken exactly once.
TEST(FrameQueueThreads, CaptureDetectionAndRequestsKeepFramesWithTheirStamps) {
    constexpr int kFrames = 3000;
    counting_semaphore<1> wake(0);
    FrameQueue queue(5, 4, wake);
    std::atomic<int> queued{0};
    std::atomic<bool> captured{false};

    std::thread capture([&] {
        for (int i = 0; i < kFrames; ++i) {
            if (offer(queue, static_cast<uint8_t>(i % 251), i)) {
                ++queued;
            }
        }
        captured = true;
        wake.release();  // as stop() does
    });

    int taken = 0;
    int mismatched = 0;
    double last = -1.0;
    bool ordered = true;
    std::thread detection([&] {
        while (true) {
            wake.acquire();
            tamo_vision::Bitmap image;
            double stamp = 0.0;
            while (queue.takeOldest(image, stamp)) {
                ++taken;
                mismatched += valueOf(image) != static_cast<int>(stamp) % 251;
                ordered = ordered && stamp > last;
                last = stamp;
            }
            if (captured && queue.size() == 0) {
                return;
            }
        }
    });

    std::thread requests([&] {
        while (!captured) {
            const tamo_vision::Bitmap now = queue.current();
            const tamo_vision::Bitmap fresh = queue.waitFresh(0.0, std::chrono::milliseconds(1));
            if (!fresh.empty()) {
                fresh.data()[0] = 255;  // a copy of its own: nothing queued changes
            }
            (void)now;
        }
    });

    capture.join();
    detection.join();
    requests.join();
    EXPECT_EQ(taken, queued.load());
    EXPECT_EQ(mismatched, 0);
    EXPECT_TRUE(ordered);
    EXPECT_GT(queued.load(), 0);
}

// Frames waiting from before the call do not count; the first frame captured
// after it does, queued or already taken by the detection thread.
TEST(FrameQueueThreads, FreshFrameIsOneCapturedAfterTheCall) {
    counting_semaphore<1> wake(0);
    FrameQueue queue(100, 8, wake);
    for (int i = 0; i < 50; ++i) {
        offer(queue, 10, 1.0 + i);
    }
    EXPECT_TRUE(queue.waitFresh(100.0, std::chrono::milliseconds(20)).empty()) << "only old frames";

    std::atomic<bool> waiting{false};
    tamo_vision::Bitmap fresh;
    std::thread trigger([&] {
        waiting = true;
        fresh = queue.waitFresh(100.0, kLongWait);
    });
    ASSERT_TRUE(runtime_test::eventually([&] { return waiting.load(); }));
    offer(queue, 99, 50.0);  // still older than the switch
    offer(queue, 200, 100.5);
    trigger.join();
    EXPECT_EQ(valueOf(fresh), 200);

    // The copy is the caller's: the queued frame keeps its pixels.
    fresh.data()[0] = 7;
    tamo_vision::Bitmap image;
    double stamp = 0.0;
    while (queue.takeOldest(image, stamp)) {
    }
    EXPECT_EQ(valueOf(queue.current()), 200);
    EXPECT_EQ(valueOf(queue.waitFresh(100.0, std::chrono::milliseconds(20))), 200) << "the current frame counts";
}

// ---------------------------------------------------------------------------
// Published weld result

namespace {

WeldSnapshot snapshotOf(int k, bool with_target) {
    WeldSnapshot s;
    for (int i = 0; i < k; ++i) {
        s.pixel_center_points.push_back({static_cast<double>(k), static_cast<double>(i)});
        s.plane_center_points.emplace_back(static_cast<double>(k), 0.0, 0.0);
    }
    if (with_target) {
        s.plane_target.target_point.push_back({static_cast<double>(k), 0.0, 0.0, 0.0, 0.0, 0.0});
        s.pixel_target = {static_cast<double>(k), static_cast<double>(k)};
    }
    s.stamp = k;
    return s;
}

}  // namespace

TEST(WeldResult, PixelTargetAndFlagFollowTheResults) {
    WeldResult result;
    WeldSensorPoint target{};
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(result.firstTargetOrClearOk(target));

    result.publish(snapshotOf(3, true), true);
    EXPECT_TRUE(result.ok());
    ASSERT_TRUE(result.firstTargetOrClearOk(target));
    EXPECT_EQ(target.x, 3.0);
    EXPECT_TRUE(result.ok());

    // No target: the line is replaced, the pixel target stays, the flag goes.
    result.publish(snapshotOf(5, false), false);
    const auto now = result.snapshot();
    EXPECT_EQ(now->pixel_center_points.size(), 5u);
    EXPECT_EQ(now->pixel_target.x, 3.0);
    EXPECT_FALSE(result.firstTargetOrClearOk(target));

    result.publish(snapshotOf(4, true), true);
    result.clearOk();
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.snapshot()->plane_target.target_point.size(), 1u) << "laser off keeps the result";
}

// Readers never see two frames' values mixed, and a reader that finds no
// target never clears the flag of a newer result with one.
TEST(WeldResultThreads, ReadersSeeWholeResults) {
    constexpr int kResults = 4000;
    WeldResult result;
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::atomic<int> lost_flag{0};

    std::thread detection([&] {
        for (int k = 1; k <= kResults; ++k) {
            const bool with_target = k % 2 == 0;
            result.publish(snapshotOf(k % 50, with_target), with_target);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const auto s = result.snapshot();
                const size_t k = s->pixel_center_points.size();
                bool whole = s->plane_center_points.size() == k;
                for (const auto& p : s->pixel_center_points) {
                    whole = whole && p.x == static_cast<double>(k);
                }
                mixed += whole ? 0 : 1;
                WeldSensorPoint target{};
                result.firstTargetOrClearOk(target);
            }
        });
    }
    detection.join();
    for (auto& t : readers) {
        t.join();
    }
    // The last result had a target: whatever the readers did, its flag holds.
    WeldSensorPoint target{};
    lost_flag += result.firstTargetOrClearOk(target) && result.ok() ? 0 : 1;
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(lost_flag.load(), 0);
}

TEST(WeldResultThreads, FreshResultIsOneOfAFrameCapturedAfterTheCall) {
    WeldResult result;
    result.publish(snapshotOf(1, true), true);  // stamp 1
    EXPECT_EQ(result.waitFresh(10.0, std::chrono::milliseconds(20)), nullptr);

    std::shared_ptr<const WeldSnapshot> fresh;
    std::atomic<bool> waiting{false};
    std::thread trigger([&] {
        waiting = true;
        fresh = result.waitFresh(10.0, kLongWait);
    });
    ASSERT_TRUE(runtime_test::eventually([&] { return waiting.load(); }));
    result.publish(snapshotOf(5, true), true);
    result.publish(snapshotOf(12, true), true);
    trigger.join();
    ASSERT_NE(fresh, nullptr);
    EXPECT_GE(fresh->stamp, 10.0);
    EXPECT_EQ(fresh->pixel_center_points.size(), 12u);
}

// ---------------------------------------------------------------------------
// Laser on-time counter

namespace {

std::vector<std::vector<std::string>> rows(const std::string& table) {
    Core::instance();
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> out;
    if (sqlite3_open((workspace() + "/db/brontal.db").c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        const std::string query = "SELECT Item, Start, Total FROM " + table;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int c = 0; c < 3; ++c) {
                    const auto* text = sqlite3_column_text(stmt, c);
                    row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
                }
                out.push_back(row);
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

void execute(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((workspace() + "/db/brontal.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
    sqlite3_close(db);
}

}  // namespace

// One row per counter, created with 0, carried over to the next counter,
// created again with the running total when deleted; a total that is not a
// number counts from 0 with an Error.
TEST(LaserTimeCounter, OneRowFollowsTheTotal) {
    Core::instance();
    {
        LaserTimeCounter counter("PartsLaser", "LaserTime");
        counter.load();
        EXPECT_EQ(counter.seconds(), 0);
        auto stored = rows("PartsLaser");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0][0], "LaserTime");
        EXPECT_EQ(stored[0][1].size(), 14u) << stored[0][1];
        EXPECT_EQ(stored[0][2], "0");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(counter.add(1), 0);
        }
        stored = rows("PartsLaser");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0][2], "3");
    }
    {
        LaserTimeCounter counter("PartsLaser", "LaserTime");
        counter.load();
        EXPECT_EQ(counter.seconds(), 3);
        execute("DELETE FROM PartsLaser");
        EXPECT_EQ(counter.add(2), 0);
        const auto stored = rows("PartsLaser");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0][2], "5");
    }
    execute("UPDATE PartsLaser SET Total = 'many'");
    LogCapture log;
    LaserTimeCounter counter("PartsLaser", "LaserTime");
    counter.load();
    EXPECT_EQ(counter.seconds(), 0);
    EXPECT_TRUE(log.waitFor("Laser time \"many\" in the database is not a number of seconds, counting from 0"));
    EXPECT_EQ(rows("PartsLaser").size(), 1u);
}

// ---------------------------------------------------------------------------
// Hand-eye session

namespace {

using runtime_test::multiply;
using runtime_test::poseMatrix;
using runtime_test::rigidInverse;
using runtime_test::transformPoint;

// The sensor point of the taught point seen from a tool pose, for a known
// sensor-to-tool transform.
std::vector<double> seenFrom(const std::vector<double>& tcp, const std::vector<double>& taught) {
    const auto tool_from_sensor = poseMatrix({35.0, -12.0, 80.0, 5.0, -3.0, 90.0});
    return transformPoint(rigidInverse(multiply(poseMatrix(tcp), tool_from_sensor)), taught);
}

}  // namespace

// 0 after start; -1 when exec finds wrong counts; 1 after a saved result; a
// failed computation keeps the state it had; start brings 0 back.
TEST(HandEyeSession, States) {
    Core::instance();
    const std::vector<double> taught{450.0, -80.0, 60.0};
    const std::vector<std::vector<double>> poses{
        {430.0, -60.0, 290.0, 178.0, 4.0, -10.0},
        {470.0, -100.0, 280.0, 168.0, -9.0, 30.0},
        {420.0, -90.0, 300.0, -172.0, 7.0, -35.0},
        {460.0, -50.0, 270.0, 174.0, -11.0, 60.0},
    };
    HandEyeSession session(std::make_shared<tamo_vision::HandeyeCalibrator>(), workspace());
    std::vector<double> seen;
    CalibrationRig rig;
    rig.freshTarget = [&] { return seen; };

    EXPECT_EQ(session.status(), 0);
    EXPECT_EQ(session.exec(), -1);
    EXPECT_EQ(session.status(), -1);
    EXPECT_EQ(session.start(), 0);
    EXPECT_EQ(session.status(), 0);

    EXPECT_EQ(session.trigger(1, {taught[0], taught[1], taught[2], 0.0, 0.0, 0.0}, rig), 0);
    for (int index = 2; index <= 5; ++index) {
        const auto& pose = poses[static_cast<size_t>(index - 2)];
        seen.clear();
        EXPECT_EQ(session.trigger(index, pose, rig), -1) << "no target: the pose stays alone";
        seen = seenFrom(pose, taught);
        EXPECT_EQ(session.trigger(index, pose, rig), 0);
    }
    EXPECT_EQ(session.robotPoses().size(), 4u);
    EXPECT_EQ(session.laserPoints().size(), 4u);
    EXPECT_EQ(session.exec(), 0);
    EXPECT_EQ(session.status(), 1);
    EXPECT_TRUE(fs::exists(workspace() + "/config/handeye.json"));

    // A pose the calibrator refuses: its code, and the state stays 1.
    seen = seenFrom(poses[0], taught);
    EXPECT_EQ(session.trigger(2, {1.0, 2.0, 3.0}, rig), 0);
    const int code = session.exec();
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1);
    EXPECT_EQ(session.status(), 1);

    EXPECT_EQ(session.start(), 0);
    EXPECT_EQ(session.status(), 0);
    EXPECT_TRUE(session.featurePoint().empty());
    EXPECT_TRUE(session.robotPoses().empty());
    EXPECT_TRUE(session.laserPoints().empty());
    fs::remove(workspace() + "/config/handeye.json");
}

// The vision library's messages reach the log at their level, named by the
// source file's base name, never by the build machine's path; warnings are
// not written.
TEST(VisionLogBridge, LevelsAndBaseName) {
    LogCapture log;
    installVisionLogBridge();
    tamo_vision::logging::log(tamo_vision::logging::LOG_LEVEL_ERROR, "/home/builder/src/vorla/stereo.cpp", 41,
                              "bridge error text");
    tamo_vision::logging::log(tamo_vision::logging::LOG_LEVEL_INFO, "calib.cpp", 7, "bridge info text");
    tamo_vision::logging::log(tamo_vision::logging::LOG_LEVEL_WARN, "/x/y.cpp", 3, "bridge warning text");
    tamo_vision::logging::log(tamo_vision::logging::LOG_LEVEL_INFO, nullptr, 9, "bridge nameless text");
    ASSERT_TRUE(log.waitFor("bridge nameless text"));
    EXPECT_EQ(log.count("stereo.cpp:41 bridge error text"), 1);
    EXPECT_EQ(log.count("/home/builder"), 0);
    EXPECT_EQ(log.count("calib.cpp:7 bridge info text"), 1);
    EXPECT_EQ(log.count(":9 bridge nameless text"), 1);
    EXPECT_EQ(log.count("bridge warning text"), 0);
}

namespace {

tamo_vision::Bitmap frame() {
    return tamo_vision::Bitmap(2, 2, tamo_vision::Bitmap::Gray);
}

}  // namespace

// A shot collects only its own frames; it ends with all of them, or when
// they stop coming for its deadline (which each frame starts again); a
// recording stays pending until a complete shot ends with it.
TEST(PatternShot, FramesDeadlineAndRecording) {
    using namespace std::chrono_literals;
    PatternShot shot(2, 300ms);
    tamo_vision::Bitmap f = frame();
    EXPECT_FALSE(shot.offer(PatternShot::Left, f));  // nothing armed

    ASSERT_TRUE(shot.beginSwitch());
    const uint64_t first = shot.arm(true);
    shot.endSwitch();
    EXPECT_TRUE(shot.recordPending());
    for (auto side : {PatternShot::Left, PatternShot::Right, PatternShot::Left}) {
        tamo_vision::Bitmap g = frame();
        EXPECT_TRUE(shot.offer(side, g));
    }
    PatternShot::Taken taken;
    const auto now = PatternShot::Clock::now();
    EXPECT_FALSE(shot.takeIfDone(first, now, taken));           // 3 of 4, in time
    EXPECT_FALSE(shot.takeIfDone(first + 1, now + 1s, taken));  // not the armed shot
    ASSERT_TRUE(shot.takeIfDone(first, shot.progress().deadline, taken));
    EXPECT_EQ(taken.left.size(), 2u);
    EXPECT_EQ(taken.right.size(), 1u);
    EXPECT_TRUE(taken.recorded);
    EXPECT_FALSE(shot.complete(taken));
    EXPECT_TRUE(shot.recordPending());  // kept for the next shot
    tamo_vision::Bitmap late = frame();
    EXPECT_FALSE(shot.offer(PatternShot::Right, late));  // taken: a late frame is not the shot's
    ASSERT_TRUE(shot.beginSwitchFor(first));
    shot.finish(first);

    ASSERT_TRUE(shot.beginSwitch());
    const uint64_t second = shot.arm(false);
    shot.endSwitch();
    EXPECT_EQ(second, first + 1);
    const auto before = shot.progress().deadline;
    std::this_thread::sleep_for(20ms);
    for (auto side : {PatternShot::Left, PatternShot::Right, PatternShot::Left}) {
        tamo_vision::Bitmap g = frame();
        shot.offer(side, g);
    }
    EXPECT_GT(shot.progress().deadline, before);  // each frame starts the deadline again
    tamo_vision::Bitmap last = frame();
    shot.offer(PatternShot::Right, last);
    PatternShot::Taken whole;
    // No stamps: the shot ends once no further frame came for the quiet time.
    ASSERT_TRUE(shot.takeIfDone(second, shot.progress().deadline, whole));
    EXPECT_TRUE(whole.recorded);  // the pending recording
    EXPECT_TRUE(shot.complete(whole));
    EXPECT_FALSE(shot.recordPending());
    ASSERT_TRUE(shot.beginSwitchFor(second));
    shot.finish(second);
}

// A shot is whole only when each camera took exactly one frame at each
// trigger, by the cameras' exposure stamps (each in its own clock): its own
// frames a period apart, and the cameras' frames at the same triggers. A
// camera's extra frame (a trigger taken twice, by one camera or by both)
// never stands in for a frame still on its way, a lost trigger leaves a gap
// of two periods, and a stamp that does not increase marks a frame taken
// twice. With stamps of both cameras the shot ends when all its frames are
// in; without, only after the quiet time, when an extra frame can still
// show.
TEST(PatternShot, FramesPairedByTrigger) {
    using namespace std::chrono_literals;
    enum class Ends { AtOnce, AfterQuiet, AtDeadline };
    struct Row {
        const char* name;
        std::vector<uint64_t> left;   // exposure stamps, us in the camera's clock; 0: none
        std::vector<uint64_t> right;
        Ends ends;                    // when the shot ends without a further frame
        std::vector<uint64_t> late;   // left frames that come after that look
        bool complete;
        size_t pairs;
    };
    constexpr uint64_t R0 = 9'000'000;  // the right camera's clock has another origin
    const Row rows[] = {
        {"whole", {0, 50'000, 100'000}, {R0, R0 + 50'000, R0 + 100'000}, Ends::AtOnce, {}, true, 3},
        {"whole, stamps off by less than a tenth of the period", {0, 50'400, 99'700},
         {R0, R0 + 49'800, R0 + 100'300}, Ends::AtOnce, {}, true, 3},
        {"right doubled, left's last still coming", {0, 50'000}, {R0, R0 + 20'000, R0 + 50'000, R0 + 100'000},
         Ends::AtOnce, {}, false, 2},
        {"left's last still coming", {0, 50'000}, {R0, R0 + 50'000, R0 + 100'000}, Ends::AtDeadline, {100'000},
         true, 3},
        {"right doubled, all in", {0, 50'000, 100'000}, {R0, R0 + 20'000, R0 + 50'000, R0 + 100'000}, Ends::AtOnce,
         {}, false, 3},
        {"right doubled first, three each", {0, 50'000, 100'000}, {R0, R0 + 20'000, R0 + 50'000}, Ends::AtOnce, {},
         false, 2},
        {"left doubled last, three each", {0, 50'000, 70'000}, {R0, R0 + 50'000, R0 + 100'000}, Ends::AtOnce, {},
         false, 2},
        {"left doubled its first and lost its last", {0, 20'000, 50'000}, {R0, R0 + 50'000, R0 + 100'000},
         Ends::AtOnce, {}, false, 2},
        {"both doubled the second and lost the third", {0, 50'000, 70'000}, {R0, R0 + 50'000, R0 + 70'000},
         Ends::AtOnce, {}, false, 2},
        {"left lost the second and doubled the third", {0, 100'000, 120'000}, {R0, R0 + 50'000, R0 + 100'000},
         Ends::AtOnce, {}, false, 2},
        {"equal stamps at a doubled frame", {0, 50'000, 50'000}, {R0, R0 + 50'000, R0 + 100'000}, Ends::AtOnce, {},
         false, 1},
        {"clock reset after a doubled first", {700'000, 720'000, 30}, {R0, R0 + 50'000, R0 + 100'000},
         Ends::AtOnce, {}, false, 1},
        {"left's last stamped far past the sequence", {0, 50'000, 18'446'744'073'709'000}, {R0, R0 + 50'000,
         R0 + 100'000}, Ends::AtOnce, {}, false, 2},
        {"no stamps", {0, 0, 0}, {0, 0, 0}, Ends::AfterQuiet, {}, true, 3},
        {"no stamps, left's doubled frame comes last", {0, 0, 0}, {0, 0, 0}, Ends::AfterQuiet, {0}, false, 3},
        {"left without stamps, right doubled last", {0, 0, 0}, {R0, R0 + 50'000, R0 + 70'000}, Ends::AfterQuiet,
         {}, false, 2},
        {"left without stamps", {0, 0, 0}, {R0, R0 + 50'000, R0 + 100'000}, Ends::AfterQuiet, {}, true, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PatternShot shot(3, 10min);
        ASSERT_TRUE(shot.beginSwitch());
        const uint64_t n = shot.arm(false);
        shot.endSwitch();
        const auto offer = [&](PatternShot::Side side, uint64_t us) {
            tamo_vision::Bitmap f = frame();
            ASSERT_TRUE(shot.offer(side, f, us * 1000));
        };
        const auto before = PatternShot::Clock::now();
        for (uint64_t us : row.left) {
            offer(PatternShot::Left, us);
        }
        for (uint64_t us : row.right) {
            offer(PatternShot::Right, us);
        }
        const auto after = PatternShot::Clock::now();
        const auto end = shot.progress().deadline;
        const PatternShot::Clock::duration wait = row.ends == Ends::AtOnce       ? 0ms
                                                  : row.ends == Ends::AfterQuiet ? PatternShot::QuietTime
                                                                                 : 10min;
        EXPECT_GE(end, before + wait);
        EXPECT_LE(end, after + wait);
        PatternShot::Taken taken;
        ASSERT_FALSE(shot.takeIfDone(n, end - 1ns, taken));
        if (row.late.empty()) {
            ASSERT_TRUE(shot.takeIfDone(n, end, taken));
        } else {
            for (uint64_t us : row.late) {
                offer(PatternShot::Left, us);
            }
            ASSERT_TRUE(shot.takeIfDone(n, PatternShot::Clock::now(), taken));  // the late frame ends it
        }
        EXPECT_EQ(taken.pairs, row.pairs);
        EXPECT_EQ(shot.complete(taken), row.complete);
        ASSERT_TRUE(shot.beginSwitchFor(n));
        shot.finish(n);
    }
}

// A request waits while a shot is in flight and gets the turn when the
// shot's pass has finished; a shot whose pass never comes is taken over
// twice its deadline after its last frame; close() ends every wait.
TEST(PatternShotThreads, RequestsWaitForThePassTakeOverAndClose) {
    using namespace std::chrono_literals;
    PatternShot shot(12, 200ms);
    ASSERT_TRUE(shot.beginSwitch());
    const uint64_t n = shot.arm(false);
    shot.endSwitch();
    std::atomic<bool> got{false};
    std::thread request([&] {
        got = shot.beginSwitch();
        shot.endSwitch();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got);  // still in flight
    PatternShot::Taken taken;
    ASSERT_TRUE(shot.takeIfDone(n, PatternShot::Clock::now() + 1s, taken));
    ASSERT_TRUE(shot.beginSwitchFor(n));
    shot.finish(n);
    request.join();
    EXPECT_TRUE(got);

    // No pass ever comes: the next request takes over, with a Warning.
    LogCapture log;
    ASSERT_TRUE(shot.beginSwitch());
    const uint64_t stale = shot.arm(false);
    shot.endSwitch();
    const auto asked = PatternShot::Clock::now();
    ASSERT_TRUE(shot.beginSwitch());
    EXPECT_GE(PatternShot::Clock::now() - asked, 350ms);
    EXPECT_EQ(log.count("Pattern shot " + std::to_string(stale) + " was never ended"), 1);
    const uint64_t next = shot.arm(false);
    shot.endSwitch();
    EXPECT_FALSE(shot.beginSwitchFor(stale));  // the old pass switches nothing

    std::thread waiter([&] { got = shot.beginSwitch(); });
    std::this_thread::sleep_for(50ms);
    shot.close();
    waiter.join();
    EXPECT_FALSE(got);
    EXPECT_FALSE(shot.beginSwitchFor(next));
}

// ---------------------------------------------------------------------------
// Stored images

namespace {

// A 1280 x 1024 grey image, as the line-laser camera gives: a BMP of
// 1,311,798 bytes.
constexpr int kImageRows = 1024;
constexpr int kImageCols = 1280;
constexpr off_t kImageFileBytes = 14 + 40 + 256 * 4 + kImageRows * kImageCols;

tamo_vision::Bitmap greyImage(uint8_t value) {
    tamo_vision::Bitmap image(kImageRows, kImageCols, tamo_vision::Gray);
    std::fill(image.data(), image.data() + kImageRows * kImageCols, value);
    return image;
}

void killOnFileLimit(int) { ::kill(::getpid(), SIGKILL); }

// Saves the image in a child process that is killed the moment its file
// reaches `cut` bytes, as a kill of the daemon would cut a photo; returns
// the child's wait status.
int saveKilledAt(const std::string& path, const tamo_vision::Bitmap& image, rlim_t cut) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Writing past the file-size limit raises SIGXFSZ, here a SIGKILL.
        ::signal(SIGXFSZ, killOnFileLimit);
        const rlimit limit{cut, cut};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        saveImage(path, image);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

std::vector<fs::path> temporariesOf(const fs::path& target) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
        if (storedFileTarget(entry.path().filename().string()) == target.filename().string()) {
            found.push_back(entry.path());
        }
    }
    return found;
}

}  // namespace

// A writer killed in the middle of a photo or a calibration view leaves no
// file under the final name (or the whole earlier one it was replacing),
// only its temporary file, which the start-up sweep removes; nothing else of
// the work space goes.
TEST(StoredImage, KilledWriterLeavesNoCutFileAndTheStartSweepsItsLeftover) {
    testing_support::TempDir ws("stored-image");
    const fs::path root = ws.path();
    const std::string earlier(kImageFileBytes, 'e');
    const struct {
        fs::path target;
        bool replaces;  // a whole file of this name exists before
        rlim_t cut;
    } cases[] = {
        {root / "data/20260101/image_1767225600123.bmp", false, 802816},
        {root / "data/20260101/image_1767225600223.bmp", false, 1078},  // the pixels not begun
        {root / "data/camera/3_src.bmp", true, 4096},
        {root / "save_left/2.bmp", true, static_cast<rlim_t>(kImageFileBytes - 1)},
    };
    const tamo_vision::Bitmap image = greyImage(200);
    std::vector<fs::path> leftovers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        fs::create_directories(c.target.parent_path());
        if (c.replaces) {
            testing_support::writeFile(c.target, earlier);
        }
        const int status = saveKilledAt(c.target.string(), image, c.cut);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        if (c.replaces) {
            EXPECT_EQ(testing_support::readFile(c.target), earlier);
        } else {
            EXPECT_FALSE(fs::exists(c.target));
        }
        const auto temporaries = temporariesOf(c.target);
        ASSERT_EQ(temporaries.size(), 1u);
        EXPECT_EQ(fs::file_size(temporaries[0]), c.cut) << "killed mid-file";
        leftovers.push_back(temporaries[0]);
    }
    // What the sweep must leave: other kinds' temporaries, and a folder or a
    // link that only looks like a leftover.
    const std::string run = ".brontal-tmp.12-0123456789abcdef.";
    testing_support::writeFile(root / ("data/20260101/.notes.txt" + run + "3"), "not an image");
    fs::create_directories(root / ("save_right/.4.bmp" + run + "4"));
    fs::create_symlink(root / "data/camera/3_src.bmp", root / ("save_left/.5.bmp" + run + "5"));

    runtime_test::LogCapture log;
    removeUnfinishedSaves(ws.path());
    for (const auto& leftover : leftovers) {
        EXPECT_FALSE(fs::exists(leftover)) << leftover;
        EXPECT_EQ(log.count("Removed the unfinished save " + leftover.string()), 1) << leftover;
    }
    EXPECT_EQ(testing_support::readFile(root / "data/camera/3_src.bmp"), earlier);
    EXPECT_EQ(testing_support::readFile(root / "save_left/2.bmp"), earlier);
    EXPECT_TRUE(fs::exists(root / ("data/20260101/.notes.txt" + run + "3")));
    EXPECT_TRUE(fs::is_directory(root / ("save_right/.4.bmp" + run + "4")));
    EXPECT_TRUE(fs::is_symlink(root / ("save_left/.5.bmp" + run + "5")));

    // Saved to the end, the image is whole under its name and nothing is
    // left beside it.
    const fs::path whole = root / "data/camera/3_src.bmp";
    ASSERT_EQ(saveImage(whole.string(), image), 0);
    const std::string bytes = testing_support::readFile(whole);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kImageFileBytes));
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    EXPECT_EQ(static_cast<uint8_t>(bytes.back()), 200);
    EXPECT_TRUE(temporariesOf(whole).empty());
}

// ---------------------------------------------------------------------------
// Detection thread

namespace {

// The name the system shows for the calling thread.
std::string ownThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Whether this process may run on `cpu` at all.
// Whether a thread of this process can pin itself to `cpu`, asked of the
// system by a thread of the test's own. The process's mask does not tell:
// under `taskset -c 0,1` a thread may still pin itself to any CPU its
// cgroup allows.
bool cpuPinnable(int cpu) {
    bool pinned = false;
    std::thread probe([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pinned = pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
    });
    probe.join();
    return pinned;
}

// A body as the runtimes write theirs: one pass per wake-up while the
// thread is to run.
void loopBody(DetectionThread& thread, std::atomic<int>& passes) {
    while (thread.running()) {
        thread.wake().acquire();
        if (!thread.running()) {
            break;
        }
        ++passes;
    }
}

}  // namespace

// Each runtime's thread names and pins itself and logs its opening and its
// end in order; the log names it as asked or as the system gave the name,
// whatever the thread's own view of its name is.
TEST(DetectionThread, NamePinningAndLogLines) {
    const struct {
        const char* name;
        DetectionThread::LoggedName logged;
        std::ptrdiff_t wake_ups;
    } cases[] = {
        {"LINE_LASER_VISION_DETECT", DetectionThread::LoggedName::Given, 1},
        {"3D_VISION_DETECT", DetectionThread::LoggedName::Asked, 2},
        {"SHORT_DETECT", DetectionThread::LoggedName::Given, 0},
    };
    const bool pinned = cpuPinnable(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::string seen_name;
        bool on_cpu4_only = false;
        std::atomic<int> passes{0};
        DetectionThread thread(c.name, 4, c.logged, c.wake_ups);
        thread.start([&] {
            seen_name = ownThreadName();
            cpu_set_t set;
            CPU_ZERO(&set);
            on_cpu4_only = sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) == 1 && CPU_ISSET(4, &set);
            loopBody(thread, passes);
        });
        ASSERT_TRUE(runtime_test::eventually([&] { return passes == c.wake_ups; }));
        thread.stop();
        EXPECT_EQ(passes, c.wake_ups) << "the stop's wake-up is no pass";

        EXPECT_EQ(seen_name, std::string(c.name).substr(0, 15));
        EXPECT_EQ(on_cpu4_only, pinned);
        const std::string logged = c.logged == DetectionThread::LoggedName::Asked ? c.name : seen_name;
        ASSERT_TRUE(log.waitFor("Thread exit: " + logged));
        const std::vector<std::string> expected = {
            pinned ? "Vision detect thread set cpu 4 affinity successful!"
                   : "Vision detect thread set cpu 4 affinity failed!",
            "Thread start: " + logged,
            "Thread exit: " + logged,
        };
        std::vector<std::string> lines;
        for (const auto& line : log.lines()) {
            if (line.find("Vision detect thread") != std::string::npos || line.find("Thread ") == 0) {
                lines.push_back(line);
            }
        }
        EXPECT_EQ(lines, expected);
    }
}

// A body that only begins once stop() has been asked for ends at once, with
// no pass, however many wake-ups were waiting; stop() returns only once the
// body has returned; a second stop(), and one without a start, do nothing.
TEST(DetectionThreadThreads, StopBeforeTheBodyRunsAndStopJoins) {
    for (const std::ptrdiff_t wake_ups : {0, 1, 2}) {
        SCOPED_TRACE(wake_ups);
        DetectionThread thread("STOP_EARLY", 4, DetectionThread::LoggedName::Asked, wake_ups);
        std::mutex gate_mtx;
        std::condition_variable gate_cv;
        bool gate_open = false;
        std::atomic<int> passes{0};
        std::atomic<bool> returned{false};
        thread.start([&] {
            {
                std::unique_lock<std::mutex> lock(gate_mtx);
                gate_cv.wait(lock, [&] { return gate_open; });
            }
            loopBody(thread, passes);
            // Work after the loop that a stop() without a join would not
            // wait for.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            returned = true;
        });
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            thread.stop();
            stopped = true;
        });
        // The flag is clear: stop() has been asked for and now waits.
        ASSERT_TRUE(runtime_test::eventually([&] { return !thread.running(); }));
        {
            std::lock_guard<std::mutex> lock(gate_mtx);
            gate_open = true;
        }
        gate_cv.notify_all();
        ASSERT_TRUE(runtime_test::eventually([&] { return stopped.load(); })) << "the body never ended";
        stopper.join();
        EXPECT_TRUE(returned) << "stop() returned before the body had";
        EXPECT_EQ(passes, 0);
        EXPECT_FALSE(thread.joinable());
        thread.stop();
        EXPECT_FALSE(thread.joinable());
    }
    DetectionThread never_started("NEVER", 4, DetectionThread::LoggedName::Asked, 1);
    never_started.stop();
    never_started.stop();
    EXPECT_FALSE(never_started.joinable());
}

// ---------------------------------------------------------------------------
// Line-laser pipeline

namespace {

// A fillet off the optical axis, tilted the other way from the runtime
// tests' scene, so its root is a place of its own; with spatter beside the
// stripe when `spattered`, which the spatter filter takes out.
sim::render::Scene filletScene(bool spattered) {
    sim::render::Scene scene;
    std::string error;
    nlohmann::json doc = {{"joint", {{"type", "fillet"}, {"pose", {-4.5, 0, 146, 180, -9, 3}}}}};
    if (spattered) {
        doc["noise"] = 2.0;
        doc["spatter"] = 60;
    }
    if (!sim::render::parseScene(doc, scene, error)) {
        throw std::runtime_error(error);
    }
    return scene;
}

void calibrate(LineStructureCameraCalibrator& calibrator, const sim::render::GroundTruth& truth) {
    static_cast<CameraCalibrator&>(calibrator).initialize(truth.intrinsics, truth.distortion);
    calibrator.initialize(truth.intrinsics, truth.distortion, truth.plane);
}

constexpr const char* kNoModel = "/nonexistent/segmentation.model";

// How far a point of the sensor frame lies from the scene's fillet: from
// the nearer of its two faces, each a half-plane leaving the root along
// the seam at half the opening angle from the joint's Z axis.
double offFillet(const sim::render::Scene& scene, const tamo_vision::Point3_<double>& p) {
    const auto& R = scene.joint_pose.R;
    const auto& t = scene.joint_pose.t;
    const double d[3] = {p.x - t[0], p.y - t[1], p.z - t[2]};
    // Into the joint's frame: R's columns are its axes.
    const double X = R[0] * d[0] + R[3] * d[1] + R[6] * d[2];
    const double Z = R[2] * d[0] + R[5] * d[1] + R[8] * d[2];
    const double half = scene.joint_angle * 3.14159265358979323846 / 360.0;
    double best = HUGE_VAL;
    for (const double side : {-1.0, 1.0}) {
        const double ux = side * std::sin(half);
        const double uz = std::cos(half);
        const double along = std::max(0.0, X * ux + Z * uz);
        best = std::min(best, std::hypot(X - along * ux, Z - along * uz));
    }
    return best;
}

}  // namespace

// Rendered fillets through the settings of the optional stages, against the
// scene: on the clean frame every setting finds the root within 0.1 mm and
// its pixel within half a pixel. On a spattered frame the spatter filter
// matters: without it some centre points land on droplets, off the joint;
// with it none do, and the root is found as on the clean frame. The frame
// itself is left as delivered.
TEST(LineLaserPipeline, RenderedFrameThroughEveryStageSetting) {
    const sim::render::Scene clean_scene = filletScene(false);
    const sim::render::Scene spattered_scene = filletScene(true);
    const auto truth = sim::render::groundTruth(clean_scene);
    ASSERT_TRUE(truth.has_target);
    const tamo_vision::Bitmap clean = vision_test::draw(clean_scene, true);
    const tamo_vision::Bitmap spattered = vision_test::draw(spattered_scene, true);
    constexpr double kOnJoint = 0.3;  // mm: a centre point further off lies on no face
    const struct {
        bool ml, fl, smooth;
        bool spatter;
        bool off_joint;  // some centre points lie off the joint
    } cases[] = {
        {false, false, false, false, false}, {false, false, true, false, false}, {false, true, false, false, false},
        {true, false, false, false, false},  {true, true, true, false, false},    {false, false, false, true, true},
        {false, true, false, true, false},   {true, true, false, true, false},
    };
    double stamp = 17.25;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ml " << c.ml << " filter " << c.fl << " smooth " << c.smooth
                                        << (c.spatter ? " spattered" : " clean"));
        const tamo_vision::Bitmap& frame = c.spatter ? spattered : clean;
        const tamo_vision::Bitmap delivered = frame.clone();
        LineLaserPipeline pipeline(kNoModel);
        pipeline.withCalibrator([&](LineStructureCameraCalibrator& cal) { calibrate(cal, truth); });
        pipeline.setSegmentation(c.ml);
        pipeline.setSpatterFilter(c.fl);
        pipeline.setSmoothing(c.smooth);
        stamp += 1.0;

        const LineLaserPipeline::Detection got = pipeline.run(frame, stamp);

        EXPECT_EQ(got.snapshot.stamp, stamp);
        EXPECT_EQ(std::memcmp(frame.data(), delivered.data(), delivered.byteSize()), 0);
        EXPECT_EQ(got.snapshot.pixel_center_points.size(), got.snapshot.plane_center_points.size());
        size_t off_joint = 0;
        for (const auto& p : got.snapshot.plane_center_points) {
            off_joint += offFillet(clean_scene, p) > kOnJoint ? 1 : 0;
        }
        EXPECT_EQ(off_joint > 0, c.off_joint) << off_joint << " centre points off the joint";
        if (c.off_joint) {
            // Whatever the detector makes of it, never a wrong target.
            for (const WeldSensorPoint& t : got.snapshot.plane_target.target_point) {
                EXPECT_LT(std::hypot(t.x - truth.target[0], t.y - truth.target[1], t.z - truth.target[2]), 0.3);
            }
            continue;
        }
        EXPECT_EQ(got.code, 0);
        ASSERT_TRUE(got.hasTarget());
        const WeldSensorPoint& t = got.snapshot.plane_target.target_point.front();
        EXPECT_LT(std::hypot(t.x - truth.target[0], t.y - truth.target[1], t.z - truth.target[2]), 0.1);
        EXPECT_NEAR(got.snapshot.pixel_target.x, truth.target_u, 0.5);
        EXPECT_NEAR(got.snapshot.pixel_target.y, truth.target_v, 0.5);
        EXPECT_EQ(got.snapshot.plane_target.feature_point.size(), 3u);
    }
}

// Methods by name and the weld template by place: a name the library lacks
// is refused with an Error and changes nothing; each change is logged.
TEST(LineLaserPipeline, MethodsByNameAndTemplateByPlace) {
    LogCapture log;
    LineLaserPipeline pipeline(kNoModel);
    EXPECT_EQ(pipeline.centreMethod(), "ContourCenter");
    EXPECT_EQ(pipeline.detectMethod(), "Fillet");
    EXPECT_EQ(pipeline.templateIndex(), 1);  // Butt, Fillet, Lap, VGroove

    EXPECT_EQ(pipeline.setCentreMethod("Sobel"), -1);
    EXPECT_EQ(pipeline.setCentreMethod("Steger"), 0);
    EXPECT_EQ(pipeline.centreMethod(), "Steger");
    EXPECT_EQ(pipeline.setDetectMethod("fillet"), -1);
    EXPECT_EQ(pipeline.setDetectMethod("VGroove"), 0);
    EXPECT_EQ(pipeline.templateIndex(), 3);
    EXPECT_EQ(pipeline.setTemplate(4), -1);
    EXPECT_EQ(pipeline.setTemplate(-1), -1);
    EXPECT_EQ(pipeline.setTemplate(2), 0);
    EXPECT_EQ(pipeline.detectMethod(), "Lap");

    WeldDetectParams job;
    job.center_extract_method = "GrayCentroid";
    job.weld_detect_method = "Butt";
    pipeline.apply(job);
    EXPECT_EQ(pipeline.centreMethod(), "GrayCentroid");
    EXPECT_EQ(pipeline.templateIndex(), 0);

    EXPECT_EQ(pipeline.setCentreMethod("Last"), -1);  // its line comes after all others
    ASSERT_TRUE(log.waitFor("Central extraction method Last not support"));
    EXPECT_EQ(log.count("Set weld detect method:  VGroove"), 1);
    EXPECT_EQ(log.count("Central extraction method Sobel not support"), 1);
    EXPECT_EQ(log.count("Set central extraction method:  Steger"), 1);
    EXPECT_EQ(log.count("Weld detect method fillet not support"), 1);
    EXPECT_EQ(log.count("所设焊缝号不在可用范围"), 2);
}
