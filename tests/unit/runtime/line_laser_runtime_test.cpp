// The line-laser runtime without a running camera: construction, the laser
// on-time counter, the frame queue and the detection thread fed by hand, the
// result getters and the robot-base transform.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/core.h"
#include "peripheral/peripheral.h"
#include "detect_code_log.h"
#include "sim/render.h"
#include "support/runtime_test_support.h"

namespace fs = std::filesystem;
using runtime_test::LogCapture;
using runtime_test::workspace;
using runtime_test::deliverFrame;
using runtime_test::drainAndStop;
using runtime_test::kMono8;
using Peer = VisionLineLaserImplPeer;

namespace {

constexpr uint64_t kMono10 = gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono10);

std::string dbPath() {
    Core::instance();  // the core makes the work space's directories
    return workspace() + "/db/brontal.db";
}

// Runs one statement on the database file; the rows' columns as text.
std::vector<std::vector<std::string>> sql(const std::string& statement) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open(dbPath().c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << dbPath();
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(row);
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db) << ": " << statement;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// A grey frame with a bright horizontal stripe, as the camera layer hands it.
struct TestFrame {
    explicit TestFrame(int w = 64, int h = 48, uint64_t type = kMono8, uint8_t background = 10)
        : pixels(static_cast<size_t>(w) * h, background) {
        info.width = static_cast<uint16_t>(w);
        info.height = static_cast<uint16_t>(h);
        info.pixelType = type;
        info.pdata = pixels.data();
    }
    std::vector<uint8_t> pixels;
    FrameInfo info{};
};

void feed(VisionLineLaserImpl& rt, int count) {
    for (int i = 0; i < count; ++i) {
        TestFrame frame(64, 48, kMono8, static_cast<uint8_t>(i));
        rt.callbackCamera(&frame.info);
    }
}

std::atomic<int> g_clock_calls{0};
double countingClock() {
    return 1.01 * ++g_clock_calls;  // every pass opens a new one-second window
}

WeldPointInfo resultWithTargets() {
    WeldPointInfo info;
    info.target_point.push_back({1.5, 2.5, 150.0, 10.0, 20.0, 30.0});
    info.target_point.push_back({9.0, 9.0, 9.0, 9.0, 9.0, 9.0});
    info.feature_point.push_back({1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
    info.feature_point.push_back({7.0, 8.0, 9.0, 1.0, 1.0, 1.0});
    return info;
}

}  // namespace

TEST(LineLaserConstruction, FreshWorkSpace) {
    LogCapture log;
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    EXPECT_EQ(rt.getWorkspace(), workspace());

    const auto lines = log.lines();
    const auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
               lines.begin();
    };
    const auto camera = at("相机内参文件不存在");
    const auto plane = at("光平面参数文件不存在");
    const auto handeye = at("手眼标定参数不存在");
    ASSERT_LT(handeye, static_cast<long>(lines.size()));
    EXPECT_LT(camera, plane);
    EXPECT_LT(plane, handeye);
    EXPECT_EQ(log.count("Directory created: " + workspace() + "/job"), 1);
    EXPECT_TRUE(fs::is_directory(workspace() + "/job"));

    const auto rows = sql("SELECT Item, Start, Total FROM LineLaser");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "LaserTime");
    EXPECT_EQ(rows[0][1].size(), 14u);
    EXPECT_EQ(rows[0][2], "0");
    EXPECT_EQ(rt.getLaserTime(), 0);

    // Nothing ran yet: the documented initial values.
    EXPECT_EQ(rt.getSystemRate(), 1);
    EXPECT_EQ(rt.getDetectIsOk(), 0);
    EXPECT_FALSE(rt.getMLEnable());
    EXPECT_FALSE(rt.getFLEnable());
    EXPECT_FALSE(rt.getSmoothEnable());
    EXPECT_TRUE(rt.getStreamStatus());
    EXPECT_TRUE(rt.getCentralPointPixelcoordinate().empty());
    EXPECT_TRUE(rt.getCentralPointCloud().empty());
    EXPECT_EQ(rt.getWeldTargetPixelcoordinate(), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(rt.getWeldTarget(), std::vector<double>(6, 0.0));
    EXPECT_TRUE(rt.getWeldFeature().empty());
    EXPECT_EQ(rt.getWeldTargetFromRobotBase({0, 0, 0, 0, 0, 0}), std::vector<double>(6, 0.0));
    EXPECT_EQ(rt.getWeldWidth(), 0.0);
    EXPECT_EQ(rt.getWeldDepth(), 0.0);
    EXPECT_EQ(rt.getWeldArea(), 0.0);
    EXPECT_EQ(rt.getDeviceStatus(), DeviceStatus::Ready);
}

// The stored total: a number is loaded, anything else is reported and the
// count starts from 0 without ending the construction.
TEST(LineLaserTime, StoredTotalIsLoaded) {
    struct Case {
        const char* stored;
        int expected;
        bool error;
    };
    const Case cases[] = {{"120", 120, false}, {"", 0, true}, {"12abc", 0, true}, {"-5", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        sql("CREATE TABLE IF NOT EXISTS LineLaser (Item TEXT , Start TEXT , Total TEXT)");
        sql("DELETE FROM LineLaser");
        sql(std::string("INSERT INTO LineLaser VALUES ('LaserTime', '20250101000000', '") + c.stored + "')");
        LogCapture log;
        VisionLineLaserInternal owner(workspace());
        EXPECT_EQ(owner.getImpl()->getLaserTime(), c.expected);
        EXPECT_EQ(log.count(std::string("loadDataBase: ") + c.stored), 1);
        EXPECT_EQ(log.count("is not a number of seconds"), c.error ? 1 : 0);
    }
}

TEST(LineLaserTime, DeletedRowIsCreatedAgain) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.updateLaserTime(1);
    EXPECT_EQ(sql("SELECT Total FROM LineLaser")[0][0], "1");
    sql("DELETE FROM LineLaser");
    rt.updateLaserTime(1);
    const auto rows = sql("SELECT Item, Start, Total FROM LineLaser");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "LaserTime");
    EXPECT_EQ(rows[0][1].size(), 14u);
    EXPECT_EQ(rows[0][2], "2");
    EXPECT_EQ(rt.getLaserTime(), 2);
}

// A database another process holds locked cannot be counted: that is no
// reason to add a second row, and the failure is reported. The total in
// memory keeps counting and reaches the file at the next write.
TEST(LineLaserTime, LockedDatabaseIsAFailureAndNeverASecondRow) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    ASSERT_EQ(rt.updateLaserTime(1), 0);
    const int before = rt.getLaserTime();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(rt.updateLaserTime(1), -1);
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    EXPECT_EQ(rt.getLaserTime(), before + 1);
    ASSERT_EQ(rt.updateLaserTime(1), 0);
    const auto rows = sql("SELECT Item, Total FROM LineLaser");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], std::to_string(before + 2));
}

// Up to 101 frames wait; further frames are neither streamed nor queued and
// wake nobody, until the detection thread has taken one.
TEST(LineLaserFramePath, QueueBound) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    globals& g = Peer::streams();
    ASSERT_EQ(input_setup(&g, 0, 1024), 0);
    // Before each frame a client waits on the stream, so every frame that is
    // accepted is handed over to it.
    const auto feedWatched = [&](int count) {
        for (int i = 0; i < count; ++i) {
            pthread_mutex_lock(&g.in[0].db);
            g.in[0].waiting = 1;
            pthread_mutex_unlock(&g.in[0].db);
            feed(rt, 1);
        }
    };
    const auto streamed = [&] {
        pthread_mutex_lock(&g.in[0].db);
        const auto seq = g.in[0].seq;
        pthread_mutex_unlock(&g.in[0].db);
        return seq;
    };

    feedWatched(103);
    EXPECT_EQ(Peer::queued(rt), 101u);
    EXPECT_EQ(streamed(), 101u);

    Peer::popFrame(rt);  // as if the thread had taken one: the next frame is accepted
    feed(rt, 1);
    EXPECT_EQ(Peer::queued(rt), 101u);

    // 102 accepted frames released the semaphore once each, on top of its
    // initial count; 101 frames wait. The thread passes 101 times with a
    // frame, twice on the empty queue, then waits until stop() wakes it a
    // last time. A dropped frame that had released would add passes.
    g_clock_calls = 0;
    Peer::setClock(rt, countingClock);
    Peer::startThread(rt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_clock_calls < 101 + 2 + 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    rt.stop();  // the thread waits in its last pass; this wake-up only ends it
    EXPECT_EQ(g_clock_calls.load(), 101 + 2 + 1);
    EXPECT_EQ(rt.getSystemRate(), 0);
}

// Frame copies live in pooled buffers: a full queue takes the pool's buffers
// and buffers of its own beyond them, after that the frames reuse the pooled
// ones, and a frame still held (as the current frame or by a photo) is never
// overwritten.
TEST(LineLaserFramePath, FrameBuffersAreReusedOnlyWhenReleased) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.setStreamEnable(false);
    // The frame's uniform grey value; -1 for a mixed, -2 for an empty image.
    const auto value = [](const tamo_vision::Bitmap& image) {
        if (image.empty()) {
            return -2;
        }
        const uint8_t first = image.data()[0];
        const bool uniform = std::all_of(image.data(), image.data() + image.byteSize(),
                                         [&](uint8_t v) { return v == first; });
        return uniform ? static_cast<int>(first) : -1;
    };

    feed(rt, 103);  // values 0 to 102; the last two are dropped at the bound
    ASSERT_EQ(Peer::queued(rt), 101u);
    const tamo_vision::Bitmap held = Peer::oldestQueued(rt);
    for (int i = 0; i < 101; ++i) {
        EXPECT_EQ(value(Peer::oldestQueued(rt)), i);
        Peer::popFrame(rt);
    }
    const auto filled = Peer::framePool(rt);
    const size_t pooled = VisionLineLaserImpl::FramePoolSize;
    EXPECT_EQ(filled.created, pooled);
    EXPECT_EQ(filled.fallbacks, 101u - pooled);

    std::set<const uint8_t*> buffers;
    for (int i = 0; i < 200; ++i) {
        TestFrame frame(64, 48, kMono8, static_cast<uint8_t>(i));
        rt.callbackCamera(&frame.info);
        const tamo_vision::Bitmap queued = Peer::oldestQueued(rt);
        EXPECT_EQ(value(queued), i % 256);
        buffers.insert(queued.data());
        Peer::popFrame(rt);
    }
    EXPECT_EQ(buffers.count(held.data()), 0u);
    EXPECT_EQ(value(held), 0);
    const auto steady = Peer::framePool(rt);
    EXPECT_EQ(steady.created, filled.created) << "no new buffer in steady state";
    EXPECT_EQ(steady.reused, filled.reused + 200);
    EXPECT_EQ(steady.fallbacks, filled.fallbacks);
}

TEST(LineLaserFramePath, UnsupportedPixelTypeIsDropped) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    LogCapture log;
    TestFrame mono10(64, 48, kMono10);
    rt.callbackCamera(&mono10.info);
    rt.callbackCamera(nullptr);
    EXPECT_EQ(Peer::queued(rt), 0u);
    EXPECT_EQ(log.count("Camera pixel type is not supported. Type:17825795"), 1);
}

// A red patch stays red: RGB8 arrives red first, the colour image the
// vision library works on is blue first.
TEST(LineLaserFramePath, ColourFramesKeepTheirColours) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    std::vector<uint8_t> rgb(4 * 2 * 3, 0);
    rgb[0] = 255;   // pixel (0, 0) red
    rgb[11] = 200;  // pixel (0, 3) blue
    deliverFrame(rt, 4, 2, rgb.data(), gvsp::code(ICGvspPixelType::PixelType_Gvsp_RGB8_Packed));
    const tamo_vision::Bitmap image = Peer::oldestQueued(rt);
    ASSERT_EQ(image.type(), tamo_vision::Bitmap::BGR);
    ASSERT_EQ(image.rows(), 2);
    ASSERT_EQ(image.cols(), 4);
    const uint8_t* p = image.data();
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ((std::vector<int>{p[9], p[10], p[11]}), (std::vector<int>{200, 0, 0}));
}

TEST(LineLaserFramePath, StopBeforeTheThreadRunsDoesNotHang) {
    for (int i = 0; i < 20; ++i) {
        VisionLineLaserInternal owner(workspace());
        Peer::startThread(*owner.getImpl());
        owner.getImpl()->stop();
    }
    VisionLineLaserInternal never_started(workspace());
    never_started.getImpl()->stop();
}

// Laser off: the flag drops, the frames are counted, the last result stays.
TEST(LineLaserFramePath, LaserOffClearsTheFlagAndKeepsTheResult) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.openLaser(false);
    Peer::setResult(rt, resultWithTargets());
    const auto before = rt.getWeldTarget();
    feed(rt, 3);
    g_clock_calls = 0;
    Peer::setClock(rt, countingClock);
    Peer::startThread(rt);
    drainAndStop(rt);
    EXPECT_EQ(rt.getDetectIsOk(), 0);
    EXPECT_EQ(rt.getWeldTarget(), before);
    EXPECT_EQ(rt.getWeldFeature().size(), 2u);
    EXPECT_EQ(rt.getSystemRate(), 0);  // stop() ends the last window
}

// Laser on over a frame without a stripe: no stage may leave an earlier
// frame's output behind, so the old target disappears with the flag. The
// stages that work in place never touch the current frame.
TEST(LineLaserFramePath, FrameWithoutStripeLeavesNoStaleTarget) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    Peer::setResult(rt, resultWithTargets());
    rt.setMLEnable(true);
    rt.setFLEnable(true);
    rt.setSmoothEnable(true);
    rt.openLaser(true);
    TestFrame frame(64, 48, kMono8, 10);
    for (int x = 0; x < 64; ++x) {
        frame.pixels[static_cast<size_t>(20 * 64 + x)] = 250;  // a spatter-like line to filter
    }
    for (int i = 0; i < 5; ++i) {
        frame.pixels[static_cast<size_t>(i * 64 * 7 + i * 5)] = 255;
    }
    const std::vector<uint8_t> delivered = frame.pixels;
    rt.callbackCamera(&frame.info);
    std::fill(frame.pixels.begin(), frame.pixels.end(), 0);  // the camera reuses its buffer
    Peer::startThread(rt);
    drainAndStop(rt);
    rt.openLaser(false);

    const tamo_vision::Bitmap now = Peer::imageNow(rt);
    ASSERT_EQ(now.rows(), 48);
    ASSERT_EQ(now.cols(), 64);
    EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), now.data()));
    if (rt.getDetectIsOk() == 0) {
        EXPECT_EQ(rt.getWeldTarget(), std::vector<double>(6, 0.0));
        EXPECT_TRUE(rt.getWeldFeature().empty());
    }
}

TEST(LineLaserResults, FirstTargetAndFeaturePositions) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    Peer::setResult(rt, resultWithTargets());
    EXPECT_EQ(rt.getWeldTarget(), (std::vector<double>{1.5, 2.5, 150.0, 10.0, 20.0, 30.0}));
    EXPECT_EQ(rt.getWeldFeature(), (std::vector<std::vector<double>>{{1, 2, 3}, {7, 8, 9}}));
    Peer::setResult(rt, WeldPointInfo{});
    EXPECT_EQ(rt.getWeldTarget(), std::vector<double>(6, 0.0));
    EXPECT_EQ(rt.getDetectIsOk(), 0);
}

namespace {

using runtime_test::Mat4;
using runtime_test::multiply;
using runtime_test::poseMatrix;

std::vector<double> apply(const Mat4& m, const std::vector<double>& p) {
    std::vector<double> out(3);
    for (int i = 0; i < 3; ++i) {
        out[i] = m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2] + m[i][3];
    }
    return out;
}

}  // namespace

// A stored hand-eye transform and a robot pose: each point goes
// base <- tool (the pose) <- sensor (the hand-eye transform).
TEST(LineLaserRobotBase, KnownHandEyeAndToolPose) {
    const std::vector<double> hand_eye_pose{10.0, -20.0, 30.0, 0.0, 0.0, 90.0};
    const Mat4 hand_eye = poseMatrix(hand_eye_pose);
    std::string values;
    for (int j = 0; j < 4; ++j) {  // column-major, as the file keeps it
        for (int i = 0; i < 4; ++i) {
            values += (values.empty() ? "" : ", ") + std::to_string(hand_eye[i][j]);
        }
    }
    writeFile(workspace() + "/config/handeye.json", "{\"HandEye\": [" + values + "]}\n");
    LogCapture log;
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    EXPECT_EQ(log.count("手眼标定参数不存在"), 0);

    const std::vector<double> tcp{500.0, 100.0, 300.0, 180.0, 0.0, 45.0};
    const Mat4 base_from_sensor = multiply(poseMatrix(tcp), hand_eye);
    const std::vector<std::vector<double>> points{{0, 0, 0}, {1, 2, 150}, {-5, 3, 200}};
    const auto out = rt.toRobotBase(points, tcp);
    ASSERT_EQ(out.size(), points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const auto expected = apply(base_from_sensor, points[i]);
        ASSERT_EQ(out[i].size(), 6u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(out[i][k], expected[k], 1e-6) << "point " << i << " axis " << k;
        }
    }
    EXPECT_TRUE(rt.toRobotBase({}, tcp).empty());

    Peer::setResult(rt, resultWithTargets());
    const auto target = rt.getWeldTargetFromRobotBase(tcp);
    const auto expected = apply(base_from_sensor, {1.5, 2.5, 150.0});
    ASSERT_EQ(target.size(), 6u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(target[k], expected[k], 1e-6);
    }
}

// The laser comes on at 70 % when its duty is at most 0.2 (compared after
// widening the float duty to double).
TEST(LineLaserSettings, LaserBrightnessRule) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    const struct {
        float duty;
        float expected;
    } cases[] = {{0.0f, 0.7f}, {0.1f, 0.7f}, {0.2f, 0.2f}, {0.5f, 0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duty);
        ASSERT_EQ(rt.openLaser(false), 0);
        ASSERT_EQ(rt.setBrightness(c.duty), 0);
        EXPECT_EQ(rt.openLaser(true), 0);
        EXPECT_TRUE(rt.getLaserStatus());
        EXPECT_FLOAT_EQ(rt.getBrightness(), c.expected);
        EXPECT_EQ(rt.openLaser(true), 0);  // twice: still on, same rule
        EXPECT_FLOAT_EQ(rt.getBrightness(), c.expected);
    }
    EXPECT_EQ(rt.openLaser(false), 0);
    EXPECT_FALSE(rt.getLaserStatus());
    EXPECT_EQ(rt.openLaser(false), 0);
}

// Without a camera every camera setting fails with the hub's -1 and the
// getters read 0; the switches are plain values.
TEST(LineLaserSettings, NoCameraAndSwitches) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    EXPECT_EQ(rt.setExposure(1000.0f), -1);
    EXPECT_EQ(rt.setGain(2.0f), -1);
    EXPECT_EQ(rt.setFrameRate(100.0f), -1);
    EXPECT_EQ(rt.getExposure(), 0.0f);
    EXPECT_EQ(rt.getGain(), 0.0f);
    EXPECT_EQ(rt.getTemperature(), 0.0f);
    EXPECT_EQ(rt.getFrameRate(), 0.0f);

    using Set = int (VisionLineLaserImpl::*)(bool);
    using Get = bool (VisionLineLaserImpl::*)();
    const std::pair<Set, Get> switches[] = {
        {&VisionLineLaserImpl::setMLEnable, &VisionLineLaserImpl::getMLEnable},
        {&VisionLineLaserImpl::setFLEnable, &VisionLineLaserImpl::getFLEnable},
        {&VisionLineLaserImpl::setSmoothEnable, &VisionLineLaserImpl::getSmoothEnable},
        {&VisionLineLaserImpl::setStreamEnable, &VisionLineLaserImpl::getStreamStatus},
    };
    for (const auto& [set, get] : switches) {
        for (bool value : {true, false, true}) {
            EXPECT_EQ((rt.*set)(value), 0);
            EXPECT_EQ((rt.*get)(), value);
        }
    }
}

// The detector's code is logged when it changes, once.
TEST(LineLaserDetectCodes, LoggedOncePerChange) {
    LogCapture log;
    DetectCodeLog codes;
    for (int code : {0, 0, -300, -300, -5, 0, -6, -5, -5}) {
        codes.report(code, 1.0, 2.0, 3.0);
    }
    EXPECT_EQ(log.count("detect ok! target: 1, 2, 3"), 1);
    EXPECT_EQ(log.count("Detect ret:-300 .Weld parameter check does not meet the conditions"), 1);
    EXPECT_EQ(log.count("Detect ret:-5 .Maybe the center line is not enough"), 2);
    EXPECT_EQ(log.count("Detect ret:-6"), 0);
    EXPECT_EQ(codes.lastCode(), -5);
}

namespace {

// The scene of the end-to-end cases: a fillet off the optical axis, nearer
// than the default, tilted about its seam and turned a little in the image,
// so its root is nowhere near the default scene's (0, 0, 150) mm.
sim::render::Scene testScene() {
    sim::render::Scene scene;
    std::string error;
    const nlohmann::json doc = {{"joint", {{"type", "fillet"}, {"pose", {6.5, 0, 141, 180, 11, -4}}}}};
    if (!sim::render::parseScene(doc, scene, error)) {
        throw std::runtime_error(error);
    }
    return scene;
}

// The scene's true calibration in the work space, as a finished camera and
// laser-plane calibration would leave it.
sim::render::GroundTruth calibrateFromTruth() {
    const auto truth = sim::render::groundTruth(testScene());
    nlohmann::json camera = {{"intrinsics", truth.intrinsics}, {"distortionCoeffs", truth.distortion},
                             {"reprojection", 0.0}};
    writeFile(workspace() + "/config/camera_internal.json", camera.dump(4));
    writeFile(workspace() + "/config/light_plane.json", nlohmann::json{{"lineStructurePlane", truth.plane}}.dump(4));
    return truth;
}

// Frames of the scene with the laser on, as the camera delivers them.
std::vector<std::vector<uint8_t>> renderFrames(int count) {
    sim::render::Renderer renderer(testScene());
    std::vector<std::vector<uint8_t>> frames(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        sim::render::Exposure exposure;
        exposure.laser_on = true;
        exposure.duty = 0.7;
        exposure.frame_number = static_cast<uint64_t>(i);
        renderer.render(exposure, frames[static_cast<size_t>(i)]);
    }
    return frames;
}

// The angle (degrees) between a target's orientation (R = Rz * Ry * Rx) and
// the joint's frame in the scene.
double frameAngle(const std::vector<double>& target, const sim::render::Mat3& joint) {
    const auto R = sim::render::poseFromList({0, 0, 0, target[3], target[4], target[5]}).R;
    double trace = 0;
    for (size_t i = 0; i < 9; ++i) {
        trace += R[i] * joint[i];
    }
    return std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / 3.14159265358979323846;
}

void feedFrames(VisionLineLaserImpl& rt, std::vector<std::vector<uint8_t>>& frames) {
    const auto scene = testScene();
    for (auto& pixels : frames) {
        deliverFrame(rt, scene.camera.width, scene.camera.height, pixels.data());
    }
}

}  // namespace

// The whole pipeline on rendered frames: every optional stage setting finds
// the scene's seam within 0.1 mm and its pixel within half a pixel, with the
// joint's frame as the target's orientation (off by at most the seam's turn
// in the image, which one profile cannot show).
TEST(LineLaserDetection, TargetsMatchTheGroundTruth) {
    const auto truth = calibrateFromTruth();
    ASSERT_TRUE(truth.has_target);
    ASSERT_GT(std::hypot(truth.target[0], truth.target[1], truth.target[2] - 150.0), 5.0);
    auto frames = renderFrames(2);
    const struct {
        bool ml, fl, smooth;
    } settings[] = {{false, false, false}, {false, false, true}, {false, true, false}, {true, true, true}};
    for (const auto& s : settings) {
        SCOPED_TRACE(testing::Message() << "ml " << s.ml << " filter " << s.fl << " smooth " << s.smooth);
        VisionLineLaserInternal run(workspace());
        VisionLineLaserImpl& r = *run.getImpl();
        r.setMLEnable(s.ml);
        r.setFLEnable(s.fl);
        r.setSmoothEnable(s.smooth);
        r.openLaser(true);
        feedFrames(r, frames);
        Peer::startThread(r);
        drainAndStop(r);
        EXPECT_EQ(r.getDetectIsOk(), 1);
        const auto target = r.getWeldTarget();
        ASSERT_EQ(target.size(), 6u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(target[k], truth.target[static_cast<size_t>(k)], 0.1) << "axis " << k;
        }
        EXPECT_LT(frameAngle(target, truth.joint_frame), 1.5 + 4.0);
        const auto pixel = r.getWeldTargetPixelcoordinate();
        EXPECT_NEAR(pixel[0], truth.target_u, 0.5);
        EXPECT_NEAR(pixel[1], truth.target_v, 0.5);
        EXPECT_GT(r.getCentralPointPixelcoordinate().size(), 100u);
        EXPECT_EQ(r.getCentralPointCloud().size(), r.getCentralPointPixelcoordinate().size());
        EXPECT_FALSE(r.getWeldFeature().empty());
        r.openLaser(false);
    }
}

// One second of laser time per window that closes on a frame with a target:
// ten such windows add ten seconds to a stored 120, in memory and on disk.
TEST(LineLaserTime, TenTargetWindowsAddTenSeconds) {
    calibrateFromTruth();
    sql("CREATE TABLE LineLaser (Item TEXT , Start TEXT , Total TEXT)");
    sql("INSERT INTO LineLaser VALUES ('LaserTime', '20250101000000', '120')");
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    ASSERT_EQ(rt.getLaserTime(), 120);
    auto frames = renderFrames(10);
    rt.openLaser(true);
    feedFrames(rt, frames);
    g_clock_calls = 0;
    Peer::setClock(rt, countingClock);
    Peer::startThread(rt);
    drainAndStop(rt);
    rt.openLaser(false);
    EXPECT_EQ(rt.getLaserTime(), 130);
    EXPECT_EQ(sql("SELECT Total FROM LineLaser WHERE Item = 'LaserTime'")[0][0], "130");
}

// Frames around a switch of the laser, in the order the detection thread
// meets them: a frame that arrived after the switch-off was asked for was
// exposed (at least partly) with the laser off, also when the laser is on
// again by the time the thread takes it. Such a frame clears the flag and
// leaves the result; a frame that arrived after the switch-on is processed
// (a frame without a stripe then clears the target, as it should).
TEST(LineLaserFramePath, FramesTakenWhileTheLaserWentOffLeaveTheResult) {
    const struct {
        const char* name;
        int while_off;  // frames arriving between the switch-off and the switch-on
        int after_on;   // frames arriving after the switch-on
        bool kept;
    } cases[] = {
        {"exposed while off, taken after the switch-on", 2, 0, true},
        {"exposed after the switch-on", 0, 1, false},
        {"both: the later one counts", 2, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VisionLineLaserInternal owner(workspace());
        VisionLineLaserImpl& rt = *owner.getImpl();
        Peer::setResult(rt, resultWithTargets());
        const auto before = rt.getWeldTarget();
        rt.openLaser(true);
        rt.openLaser(false);
        feed(rt, c.while_off);
        rt.openLaser(true);
        feed(rt, c.after_on);
        Peer::startThread(rt);
        drainAndStop(rt);
        rt.openLaser(false);
        EXPECT_EQ(rt.getDetectIsOk(), 0);
        if (c.kept) {
            EXPECT_EQ(rt.getWeldTarget(), before);
        } else {
            EXPECT_EQ(rt.getWeldTarget(), std::vector<double>(6, 0.0));
        }
    }
}

// The flag says whether the target is current: it drops at the switch-off
// itself, not at the next frame, and a result of a frame that arrived
// before the switch-off stays old when the detection thread publishes it
// after the switch (its target is kept) and after the laser is on again.
TEST(LineLaserFramePath, TheFlagDropsAtTheSwitchOff) {
    calibrateFromTruth();
    auto frames = renderFrames(1);
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.openLaser(true);
    feedFrames(rt, frames);
    Peer::startThread(rt);
    drainAndStop(rt);
    ASSERT_EQ(rt.getDetectIsOk(), 1);
    const auto target = rt.getWeldTarget();
    ASSERT_NE(target, std::vector<double>(6, 0.0));
    rt.openLaser(true);  // asked again while on: the result stays current
    EXPECT_EQ(rt.getDetectIsOk(), 1);
    rt.setBrightness(0.5f);  // a brightness change is no switch
    EXPECT_EQ(rt.getDetectIsOk(), 1);

    const double before_off = VisionLineLaserImpl::monotonicSeconds();
    rt.openLaser(false);
    EXPECT_EQ(rt.getDetectIsOk(), 0);
    EXPECT_EQ(rt.getWeldTarget(), target);

    // The detection thread finishing a frame that arrived before the switch.
    Peer::setResultStamped(rt, resultWithTargets(), before_off);
    EXPECT_EQ(rt.getDetectIsOk(), 0);
    EXPECT_EQ(rt.getWeldTarget(), (std::vector<double>{1.5, 2.5, 150.0, 10.0, 20.0, 30.0}));
    rt.openLaser(true);
    EXPECT_EQ(rt.getDetectIsOk(), 0);
    rt.openLaser(false);
}
