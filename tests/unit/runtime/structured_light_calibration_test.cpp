// Stereo and hand-eye calibration of the structured-light runtime, with the
// current frames of both cameras set by hand from rendered boards, against
// the rendered scene's truth; and the constant answers of this mode.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "global/calibration_file.h"
#include "parts/stereo_calibration_sessions.h"
#include "structured_light_3D_weld_impl.h"
#include "structured_light_early_log.h"
#include "support/runtime_test_support.h"
#include "support/stereo_scene_util.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using runtime_test::LogCapture;
using runtime_test::readFile;
using runtime_test::writeFile;
using namespace stereo_test;

// White-box access for the tests.
class VisionStructLightImplPeer {
public:
    static void startThread(VisionStructLightImpl& rt) { rt.detection_.start([&rt] { rt.exec(); }); }
    static bool detectionRunning(VisionStructLightImpl& rt) { return rt.detection_.joinable(); }
    static size_t tcpPoints(VisionStructLightImpl& rt) { return rt.hand_eye_calibration_->tcpPoints().size(); }
    static size_t views(VisionStructLightImpl& rt) {
        const size_t poses = rt.hand_eye_calibration_->robotPoses().size();
        EXPECT_EQ(poses, rt.hand_eye_calibration_->cornerSets().size());
        return poses;
    }
    static std::vector<std::vector<double>> tcpList(VisionStructLightImpl& rt) {
        return rt.hand_eye_calibration_->tcpPoints();
    }
    static std::vector<std::vector<std::vector<double>>> cornerSets(VisionStructLightImpl& rt) {
        return rt.hand_eye_calibration_->cornerSets();
    }
};
using Peer = VisionStructLightImplPeer;

namespace {


const std::string kStereoFile = "/config/stereo_camera_internl.json";
const std::string kHandEyeFile = "/config/stereo_handeye.json";

// The head's true calibration as the runtime stores it.
void writeTrueStereoFile(const std::string& workspace) {
    fs::create_directories(workspace + "/config");
    const StereoScene s = sim::render::defaultStereoScene();
    const auto t = sim::render::stereoTruth(s);
    const tamo_vision::Size2_<int> size{s.left.width, s.left.height};
    const auto q = tamo_vision::disparityToDepthMapping(t.intrinsics_left, t.distortion_left, t.intrinsics_right,
                                                         t.distortion_right, t.rotation, t.translation, size);
    ASSERT_TRUE(writeStereoCameraInternalParam(workspace + kStereoFile, size.width, size.height, t.intrinsics_left,
                                               t.distortion_left, t.intrinsics_right, t.distortion_right, t.rotation,
                                               t.translation, q));
}

struct Pair {
    tamo_vision::Bitmap left;
    tamo_vision::Bitmap right;
};

Pair render(const StereoScene& s, uint64_t frame = 7) {
    const StereoRenderer r(s);
    return {whiteFrame(r, 0, frame), whiteFrame(r, 1, frame)};
}

// One camera's image of the scene in free run: room light alone (`ambient`,
// the grey of albedo 1 at the shots' exposure) at the free-run exposure,
// 60000 / 18000 times the shots'.
tamo_vision::Bitmap roomLit(StereoScene s, int camera, double ambient) {
    s.ambient = ambient;
    s.noise = 1.5;
    const StereoRenderer r(s);
    const auto& cam = camera == 0 ? s.left : s.right;
    std::vector<uint8_t> px;
    r.render(camera, -1, px, 11, 60000.0 / 18000.0);
    tamo_vision::Bitmap b(cam.height, cam.width, tamo_vision::Gray);
    std::copy(px.begin(), px.end(), b.data());
    return b;
}

Pair roomLitPair(const StereoScene& s, double ambient_left, double ambient_right) {
    return {roomLit(s, 0, ambient_left), roomLit(s, 1, ambient_right)};
}

// Both cameras running free: the pair shown last is delivered through the
// runtime's callbacks, frame after frame, numbered as a camera numbers its
// frames, while the runtime's detection thread takes them.
class FreeRun {
public:
    // `numbered`: the frames delivered before, whose numbers come first.
    explicit FreeRun(VisionStructLightImpl& rt, uint32_t numbered = 0) : rt_(rt), number_(numbered) {
        if (!Peer::detectionRunning(rt)) {
            Peer::startThread(rt);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~FreeRun() { stop(); }
    FreeRun(const FreeRun&) = delete;
    FreeRun& operator=(const FreeRun&) = delete;

    // From now on every frame shows the pair; gives the number the first of
    // them gets.
    uint32_t show(const Pair& pair) {
        std::lock_guard<std::mutex> lock(mtx_);
        shown_ = Pair{pair.left.clone(), pair.right.clone()};
        return number_ + 1;
    }
    // The frames delivered so far, of each camera.
    uint32_t delivered() {
        std::lock_guard<std::mutex> lock(mtx_);
        return number_;
    }
    void stop() {
        if (thread_.joinable()) {
            running_ = false;
            thread_.join();
            rt_.stop();
        }
    }

private:
    // A frame is delivered under the lock, so once show() returns no frame
    // of the pair before is on its way (as a camera's stop waits for the
    // callback in flight).
    void run() {
        while (running_) {
            {
                std::lock_guard<std::mutex> lock(mtx_);
                if (!shown_.left.empty()) {
                    const uint32_t number = ++number_;
                    FrameInfo left = runtime_test::frameOf(shown_.left.cols(), shown_.left.rows(), shown_.left.data());
                    FrameInfo right =
                        runtime_test::frameOf(shown_.right.cols(), shown_.right.rows(), shown_.right.data());
                    left.frameNum = number;
                    right.frameNum = number;
                    rt_.callbackL(&left);
                    rt_.callbackR(&right);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    VisionStructLightImpl& rt_;
    std::mutex mtx_;
    Pair shown_;
    uint32_t number_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Stereo board views (10 mm squares) spread over depth and tilt.
StereoScene stereoView(int i) {
    const Vec3 centre{12.0 * std::sin(i * 2.1), 10.0 * std::cos(i * 1.7), 330.0 + 12.0 * (i % 4)};
    return boardScene(centre, 8.0 * std::sin(i * 1.1), 22.0 * std::sin(i * 1.3), 22.0 * std::cos(i * 0.9));
}

bool sameFile(const std::string& a, const std::string& b) {
    const std::string x = readFile(a);
    return !x.empty() && x == readFile(b);
}

// The stored stereo calibration is the rendered head's.
void expectTrueStereoFile(const std::string& ws) {
    const json file = json::parse(readFile(ws + kStereoFile));
    const StereoScene s = sim::render::defaultStereoScene();
    const auto truth = sim::render::stereoTruth(s);
    EXPECT_EQ(file["width"], s.left.width);
    EXPECT_EQ(file["height"], s.left.height);
    const auto kl = file["cameraMatrixL"].get<std::vector<double>>();
    const auto kr = file["cameraMatrixR"].get<std::vector<double>>();
    const auto t = file["steroTranslation"].get<std::vector<double>>();
    ASSERT_EQ(kl.size(), 9u);
    ASSERT_EQ(kr.size(), 9u);
    ASSERT_EQ(t.size(), 3u);
    for (size_t k : {0, 2, 4, 5}) {
        EXPECT_NEAR(kl[k], truth.intrinsics_left[k], 0.01 * truth.intrinsics_left[k]) << k;
        EXPECT_NEAR(kr[k], truth.intrinsics_right[k], 0.01 * truth.intrinsics_right[k]) << k;
    }
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(t[k], truth.translation[k], 1.0) << k;
    }
    EXPECT_EQ(file["disparity_to_depth_mapping"].size(), 16u);
}

// Every answer that this mode gives as a constant.
void expectConstantAnswers(VisionStructLightImpl& rt) {
    const std::vector<double> zeros(6, 0.0);
    const std::function<int()> ints[] = {
        [&] { return rt.startCameraCalibrate(); },       [&] { return rt.triggerCameraCalibrateSeq(3); },
        [&] { return rt.execCameraCalibrate(); },        [&] { return rt.getCameraCalibrateStatus(); },
        [&] { return rt.getBinocularCalibrateStatus(); }, [&] { return rt.getHandeyeCalibrateStatus(); },
        [&] { return rt.setWeldTemplate(3); },            [&] { return rt.getWeldTemplate(); },
        [&] { return rt.getDetectIsOk(); },              [&] { return rt.setWeldDetectMethod("Fillet"); },
    };
    for (const auto& f : ints) {
        EXPECT_EQ(f(), 0);
    }
    for (const auto& list : {rt.getCameraIntrinsics(), rt.getCameraDistortion(), rt.getBinocularCalibrateResult(),
                             rt.getHandEyeCalibrateResult()}) {
        EXPECT_EQ(list, zeros);
    }
    EXPECT_EQ(rt.getCameraCalibrateErrors(), 0.0);
    EXPECT_EQ(rt.getBinocularCalibrateErrors(), 0.0);
    EXPECT_EQ(rt.getHandEyeCalibrateErrors(), 0.0);
    const std::vector<std::vector<double>> six(6, zeros);
    EXPECT_EQ(rt.getPointCloud(), six);
    EXPECT_EQ(rt.getCentralPointCloud(), six);
    EXPECT_EQ(rt.getWeldTarget(), six);
    EXPECT_EQ(rt.getWeldDetectMethods(), std::vector<std::string>(6, ""));
    EXPECT_EQ(rt.getWeldDetectMethod(), "");
}

}  // namespace

TEST(StructLightStereo, StartTriggerAndExecTable) {
    struct Case {
        const char* name;
        std::function<void(const std::string& ws)> before;  // work space set-up ahead of construction
        std::function<void(VisionStructLightImpl&, const std::string& ws, LogCapture&)> run;
    };
    const Case cases[] = {
        {"fresh work space: both directories created",
         nullptr,
         [](VisionStructLightImpl& rt, const std::string& ws, LogCapture& log) {
             EXPECT_EQ(rt.startBinocularCalibrate(), 0);
             for (const char* d : {"/save_left", "/save_right"}) {
                 EXPECT_TRUE(fs::is_directory(ws + d)) << d;
                 EXPECT_EQ(log.count("Directory created: " + ws + d), 1) << d;
             }
         }},
        {"two files and a non-empty subdirectory: files gone, subdirectory stays",
         [](const std::string& ws) {
             writeFile(ws + "/save_left/1.bmp", "x");
             writeFile(ws + "/save_left/2.bmp", "y");
             writeFile(ws + "/save_left/keep/inner.txt", "z");
         },
         [](VisionStructLightImpl& rt, const std::string& ws, LogCapture&) {
             EXPECT_EQ(rt.startBinocularCalibrate(), 0);
             EXPECT_FALSE(fs::exists(ws + "/save_left/1.bmp"));
             EXPECT_FALSE(fs::exists(ws + "/save_left/2.bmp"));
             EXPECT_EQ(readFile(ws + "/save_left/keep/inner.txt"), "z");
         }},
        {"a trigger before any frame gives the calibrator's code",
         nullptr,
         [](VisionStructLightImpl& rt, const std::string&, LogCapture&) {
             rt.startBinocularCalibrate();
             EXPECT_EQ(rt.triggerBinocularCalibrateSeq(1), tamo_vision::lvInvalidImage);
         }},
        {"exec without views: failure, the file rewritten with the previous values",
         [](const std::string& ws) { writeTrueStereoFile(ws); },
         [](VisionStructLightImpl& rt, const std::string& ws, LogCapture&) {
             const json before = json::parse(readFile(ws + kStereoFile));
             fs::remove(ws + kStereoFile);
             rt.startBinocularCalibrate();
             EXPECT_NE(rt.execBinocularCalibrate(), 0);
             const json after = json::parse(readFile(ws + kStereoFile));
             for (const char* key : {"cameraMatrixL", "distCoeffL", "cameraMatrixR", "distCoeffR", "steroRotation",
                                     "steroTranslation", "disparity_to_depth_mapping"}) {
                 EXPECT_EQ(after[key], before[key]) << key;
             }
             // No frame yet: the size of the current image then.
             EXPECT_EQ(after["width"], 0);
             EXPECT_EQ(after["height"], 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir("sl-stereo");
        if (c.before) {
            c.before(dir.path());
        }
        LogCapture log;
        VisionStructLightImpl rt(dir.path());
        c.run(rt, dir.path(), log);
    }
}

// Views from rendered boards: the same index twice hands two views over and
// leaves the second pair's files; the computed calibration matches the
// rendered head; the constant answers stay what they are.
TEST(StructLightStereo, CalibratesFromRenderedBoards) {
    testing_support::TempDir dir("sl-stereo-run");
    const std::string ws = dir.path();
    fs::create_directories(ws + "/config");  // as the daemon's start-up makes it
    VisionStructLightImpl rt(ws);
    FreeRun cameras(rt);
    expectConstantAnswers(rt);
    ASSERT_EQ(rt.startBinocularCalibrate(), 0);

    const int indices[] = {4, 4, -2, 7, 8, 9};
    std::vector<Pair> pairs;
    for (size_t i = 0; i < std::size(indices); ++i) {
        pairs.push_back(render(stereoView(static_cast<int>(i))));
        cameras.show(pairs.back());
        ASSERT_EQ(rt.triggerBinocularCalibrateSeq(indices[i]), 0) << "view " << i;
    }
    // The file of index 4 holds the second view.
    testing_support::TempDir ref("sl-stereo-ref");
    pairs[1].left.write(ref / "l.bmp");
    pairs[1].right.write(ref / "r.bmp");
    EXPECT_TRUE(sameFile(ws + "/save_left/4.bmp", ref / "l.bmp"));
    EXPECT_TRUE(sameFile(ws + "/save_right/4.bmp", ref / "r.bmp"));
    EXPECT_TRUE(fs::exists(ws + "/save_left/-2.bmp"));
    EXPECT_TRUE(fs::exists(ws + "/save_right/-2.bmp"));

    ASSERT_EQ(rt.execBinocularCalibrate(), 0);
    expectTrueStereoFile(ws);
    expectConstantAnswers(rt);
}

namespace {

// The hand-eye rig: a board of 5 mm squares fixed in the robot's base, the
// sensor on the tool at a known transform, and ten tool poses that show the
// board to the sensor from varied angles.
struct HandEyeRig {
    Pose tool_to_sensor = sim::render::poseFromList({12.0, -25.0, 140.0, 1.5, -2.0, 88.0});
    Pose base_board = sim::render::poseFromList({600.0, -80.0, 20.0, 0.0, 0.0, 30.0});

    StereoScene view(int i) const {
        return boardScene({8.0 * std::sin(i * 2.1), 6.0 * std::cos(i * 1.7), 320.0 + 10.0 * (i % 3)},
                          15.0 * std::sin(i * 0.7), 18.0 * std::sin(i * 1.3), 18.0 * std::cos(i * 0.9), 8, 11, 5.0);
    }
    // base_board = tool(i) * tool_to_sensor * sensor_board(i)
    std::vector<double> toolPose(const StereoScene& v) const {
        return toPoseList(compose(compose(base_board, inverse(v.board_pose)), inverse(tool_to_sensor)));
    }
    std::vector<double> corner(int c, int r) const {
        const Vec3 p = mulV(base_board.R, {c * 5.0, r * 5.0, 0.0});
        return {p[0] + base_board.t[0], p[1] + base_board.t[1], p[2] + base_board.t[2], 0, 0, 0};
    }
};

}  // namespace

// A board moved in just before the call: the view is of the board, by the
// cameras' own frame numbers, however many frames of the scene before are
// still queued for the detection thread or current. Each trigger of both
// calibrations.
TEST(StructLightCalibrationViews, EveryViewIsCapturedAfterTheCall) {
    testing_support::TempDir dir("sl-fresh");
    const std::string ws = dir.path();
    writeTrueStereoFile(ws);
    VisionStructLightImpl rt(ws);
    LogCapture log;
    // Frames of an empty wall wait in the queues before the detection
    // thread comes.
    const Pair wall = render(sim::render::defaultStereoScene());
    for (uint32_t n = 1; n <= 40; ++n) {
        FrameInfo left = runtime_test::frameOf(wall.left.cols(), wall.left.rows(), wall.left.data());
        FrameInfo right = runtime_test::frameOf(wall.right.cols(), wall.right.rows(), wall.right.data());
        left.frameNum = right.frameNum = n;
        rt.callbackL(&left);
        rt.callbackR(&right);
    }
    FreeRun cameras(rt, 40);
    const HandEyeRig rig;
    const std::regex used(R"(Calibration view (-?\d+): left frame (\d+), right frame (\d+))");
    const auto expectAfter = [&](int index, uint32_t first) {
        SCOPED_TRACE("view " + std::to_string(index));
        bool seen = false;
        for (const std::string& line : log.lines()) {
            std::smatch m;
            if (std::regex_search(line, m, used) && std::stoi(m[1]) == index) {
                seen = true;
                EXPECT_GE(std::stoul(m[2]), first);
                EXPECT_GE(std::stoul(m[3]), first);
            }
        }
        EXPECT_TRUE(seen);
    };
    ASSERT_EQ(rt.startBinocularCalibrate(), 0);
    for (int i = 0; i < 4; ++i) {
        cameras.show(wall);
        const uint32_t first = cameras.show(render(stereoView(i)));
        EXPECT_EQ(rt.triggerBinocularCalibrateSeq(100 + i), 0);
        expectAfter(100 + i, first);
    }
    ASSERT_EQ(rt.startHandEyeCalibrate(), 0);
    for (int i = 0; i < 4; ++i) {
        cameras.show(wall);
        const uint32_t first = cameras.show(render(rig.view(i)));
        EXPECT_EQ(rt.triggerHandeyeCalibrateSeq(5 + i, rig.toolPose(rig.view(i))), 0);
        expectAfter(5 + i, first);
    }
}

// The hand-eye samples by index, with a board in view that is found, and
// the counts that reach the library.
TEST(StructLightHandEye, IndexCountAndFileTable) {
    testing_support::TempDir stereo("sl-he-stereo");
    writeTrueStereoFile(stereo.path());
    const HandEyeRig rig;
    const Pair board = render(rig.view(0));
    const std::vector<double> pose = rig.toolPose(rig.view(0));
    // A work space with the true stereo calibration.
    const auto calibrated = [&](const std::string& ws) {
        fs::create_directories(ws + "/config");
        fs::copy_file(stereo.path() + kStereoFile, ws + kStereoFile, fs::copy_options::overwrite_existing);
    };
    struct Index {
        int index;
        size_t tcp;
        size_t views;
    };
    const Index index_cases[] = {{-7, 1, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 0, 0},
                                 {5, 0, 1},  {9, 0, 1}, {14, 0, 1}, {15, 0, 0}};
    for (const auto& c : index_cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        testing_support::TempDir dir("sl-he-index");
        calibrated(dir.path());
        VisionStructLightImpl rt(dir.path());
        FreeRun cameras(rt);
        cameras.show(board);
        rt.startHandEyeCalibrate();
        EXPECT_EQ(rt.triggerHandeyeCalibrateSeq(c.index, pose), 0);
        EXPECT_EQ(Peer::tcpPoints(rt), c.tcp);
        EXPECT_EQ(Peer::views(rt), c.views);
        if (c.tcp == 1) {
            EXPECT_EQ(Peer::tcpList(rt)[0], (std::vector<double>{pose[0], pose[1], pose[2]}));
        }
        const std::string name = "/" + std::to_string(c.index) + ".bmp";
        EXPECT_EQ(fs::exists(dir / "save_handeye_left" + name), c.views == 1);
        EXPECT_EQ(fs::exists(dir / "save_handeye_right" + name), c.views == 1);
    }

    struct Count {
        int tcp;
        int views;
        bool reaches_library;
    };
    const Count count_cases[] = {{3, 10, false}, {4, 9, false}, {5, 10, false}, {4, 10, true}};
    for (const auto& c : count_cases) {
        SCOPED_TRACE(std::to_string(c.tcp) + " TCP points, " + std::to_string(c.views) + " views");
        testing_support::TempDir dir("sl-he-count");
        calibrated(dir.path());
        VisionStructLightImpl rt(dir.path());
        FreeRun cameras(rt);
        cameras.show(board);
        LogCapture log;
        rt.startHandEyeCalibrate();
        for (int i = 0; i < c.tcp; ++i) {
            ASSERT_EQ(rt.triggerHandeyeCalibrateSeq(i % 4, pose), 0);
        }
        for (int i = 0; i < c.views; ++i) {
            ASSERT_EQ(rt.triggerHandeyeCalibrateSeq(5 + i % 10, pose), 0);
        }
        const int code = rt.execHandEyeCalibrate();
        const int quantity = log.count("The quantity of data used for Handeye calibration is incorrect");
        if (c.reaches_library) {
            // Ten times the same view and pose: the library's own failure.
            EXPECT_NE(code, 0);
            EXPECT_NE(code, -1);
            EXPECT_EQ(quantity, 0);
            EXPECT_EQ(log.count("Calibration failed with error code: " + std::to_string(code)), 1);
        } else {
            EXPECT_EQ(code, -1);
            EXPECT_EQ(quantity, 1);
        }
        EXPECT_FALSE(fs::exists(dir.path() + kHandEyeFile));
    }
}

// A view whose board is not found answers the corner search's code and
// keeps nothing, so the count check tells it is missing; taken again with
// the board in view, it counts. Without a stereo calibration no view is
// taken either.
TEST(StructLightHandEye, ViewWithoutBoardKeepsNothing) {
    testing_support::TempDir dir("sl-he-noboard");
    const std::string ws = dir.path();
    writeTrueStereoFile(ws);
    const HandEyeRig rig;
    const Pair board = render(rig.view(0));
    const Pair wall = render(sim::render::defaultStereoScene());
    const std::vector<double> pose = rig.toolPose(rig.view(0));
    VisionStructLightImpl rt(ws);
    FreeRun cameras(rt);
    LogCapture log;
    ASSERT_EQ(rt.startHandEyeCalibrate(), 0);
    cameras.show(wall);
    EXPECT_EQ(rt.triggerHandeyeCalibrateSeq(6, pose), tamo_vision::lvNoneDetected);
    EXPECT_EQ(log.count("Hand-eye view 6 not taken, code -300: the whole board is not in either image"), 1);
    EXPECT_EQ(Peer::views(rt), 0u);
    // What the cameras saw is kept for a look.
    EXPECT_TRUE(fs::exists(ws + "/save_handeye_left/6.bmp"));
    cameras.show(board);
    EXPECT_EQ(rt.triggerHandeyeCalibrateSeq(6, pose), 0);
    EXPECT_EQ(Peer::views(rt), 1u);
    EXPECT_EQ(Peer::cornerSets(rt)[0].size(), 88u);

    testing_support::TempDir bare("sl-he-nocal");
    VisionStructLightImpl uncalibrated(bare.path());
    FreeRun other(uncalibrated);
    other.show(board);
    ASSERT_EQ(uncalibrated.startHandEyeCalibrate(), 0);
    EXPECT_EQ(uncalibrated.triggerHandeyeCalibrateSeq(5, pose), tamo_vision::lvNotCalibrated);
    EXPECT_EQ(Peer::views(uncalibrated), 0u);
}

TEST(StructLightHandEye, ShortPoseStartAndDataDirectory) {
    testing_support::TempDir dir("sl-he");
    const std::string ws = dir.path();
    writeFile(ws + "/data/20260101/point_cloud120000.txt", "1.0 2.0 3.0\n");
    writeFile(ws + "/save_handeye_left/old.bmp", "old");
    writeTrueStereoFile(ws);
    writeFile(ws + kHandEyeFile, "{\"HandEye\": [1]}");
    VisionStructLightImpl rt(ws);
    FreeRun cameras(rt);
    LogCapture log;
    ASSERT_EQ(rt.startHandEyeCalibrate(), 0);
    EXPECT_FALSE(fs::exists(ws + "/save_handeye_left/old.bmp"));
    EXPECT_TRUE(fs::is_directory(ws + "/save_handeye_right"));

    // A TCP index with fewer than three values: refused, nothing recorded.
    for (const std::vector<double>& shorter : {std::vector<double>{}, std::vector<double>{1, 2}}) {
        EXPECT_EQ(rt.triggerHandeyeCalibrateSeq(2, shorter), -1);
    }
    EXPECT_EQ(Peer::tcpPoints(rt), 0u);
    EXPECT_EQ(log.count("Hand-eye TCP point 2 needs x, y and z"), 2);

    // A complete set of one view taken ten times, then a start: the lists
    // are empty again.
    const HandEyeRig rig;
    cameras.show(render(rig.view(1)));
    for (int i : {0, 1, 2, 3}) {
        rt.triggerHandeyeCalibrateSeq(i, {1, 2, 3});
    }
    for (int i = 5; i <= 14; ++i) {
        EXPECT_EQ(rt.triggerHandeyeCalibrateSeq(i, {1, 2, 3, 0, 0, 0}), 0);
    }
    EXPECT_EQ(Peer::views(rt), 10u);
    // A failed computation leaves the earlier file as it was.
    EXPECT_NE(rt.execHandEyeCalibrate(), 0);
    EXPECT_EQ(readFile(ws + kHandEyeFile), "{\"HandEye\": [1]}");
    ASSERT_EQ(rt.startHandEyeCalibrate(), 0);
    EXPECT_EQ(Peer::tcpPoints(rt), 0u);
    EXPECT_EQ(Peer::views(rt), 0u);
    EXPECT_EQ(rt.execHandEyeCalibrate(), -1);
    // The point clouds under data/ are none of the calibration's business.
    EXPECT_EQ(readFile(ws + "/data/20260101/point_cloud120000.txt"), "1.0 2.0 3.0\n");
}

// Four TCP touches and ten rendered views: the file holds the rig's
// transform, and the constant answers stay what they are.
TEST(StructLightHandEye, CalibratesFromRenderedBoards) {
    testing_support::TempDir dir("sl-he-run");
    const std::string ws = dir.path();
    writeTrueStereoFile(ws);
    VisionStructLightImpl rt(ws);
    FreeRun cameras(rt);
    const HandEyeRig rig;
    ASSERT_EQ(rt.startHandEyeCalibrate(), 0);
    const std::vector<double> touches[] = {rig.corner(0, 0), rig.corner(10, 0), rig.corner(0, 7), rig.corner(10, 7)};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(rt.triggerHandeyeCalibrateSeq(i, touches[i]), 0);
    }
    for (int i = 0; i < 10; ++i) {
        const StereoScene v = rig.view(i);
        cameras.show(render(v, static_cast<uint64_t>(i + 1)));
        ASSERT_EQ(rt.triggerHandeyeCalibrateSeq(5 + i, rig.toolPose(v)), 0);
    }
    const auto sets = Peer::cornerSets(rt);
    ASSERT_EQ(sets.size(), 10u);
    for (const auto& set : sets) {
        EXPECT_EQ(set.size(), 88u);
    }
    ASSERT_EQ(rt.execHandEyeCalibrate(), 0);
    const auto m = json::parse(readFile(ws + kHandEyeFile))["HandEye"].get<std::vector<double>>();
    ASSERT_EQ(m.size(), 16u);
    const Pose& x = rig.tool_to_sensor;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // 0.1 degree is 0.0017 in a rotation entry.
            EXPECT_NEAR(m[static_cast<size_t>(r + 4 * c)], x.R[static_cast<size_t>(r * 3 + c)], 0.0017)
                << r << "," << c;
        }
        EXPECT_NEAR(m[static_cast<size_t>(12 + r)], x.t[static_cast<size_t>(r)], 0.2) << r;
    }
    expectConstantAnswers(rt);
}

// Two clients calibrating while a third records clouds and both cameras
// deliver frames to the detection thread: every lock of the calibrations
// against the frame path (run under ThreadSanitizer).
TEST(StructLightCalibrationThreads, TwoClientsCalibrateWhileAThirdRecords) {
    testing_support::TempDir dir("sl-threads");
    const std::string ws = dir.path();
    writeTrueStereoFile(ws);
    VisionStructLightImpl rt(ws);
    Peer::startThread(rt);
    std::atomic<bool> running{true};
    std::thread cameras([&] {
        std::vector<uint8_t> pixels(64 * 80);
        uint8_t grey = 0;
        while (running) {
            std::fill(pixels.begin(), pixels.end(), grey++);
            FrameInfo left = runtime_test::frameOf(80, 64, pixels.data());
            FrameInfo right = runtime_test::frameOf(80, 64, pixels.data());
            rt.callbackL(&left);
            rt.callbackR(&right);
            std::this_thread::yield();
        }
    });
    // Each client runs both calibrations, the second one in the other order,
    // so the two meet on every lock and list.
    const auto client = [&](bool stereo_first) {
        for (int round = 0; round < 4; ++round) {
            for (int part = 0; part < 2; ++part) {
                if ((part == 0) == stereo_first) {
                    EXPECT_EQ(rt.startBinocularCalibrate(), 0);
                    for (int i = 0; i < 4; ++i) {
                        EXPECT_NE(rt.triggerBinocularCalibrateSeq(i), 0);  // no board in these frames
                    }
                    EXPECT_NE(rt.execBinocularCalibrate(), 0);
                } else {
                    EXPECT_EQ(rt.startHandEyeCalibrate(), 0);
                    // Many TCP points in a row, then the views, which find
                    // no board in these frames.
                    for (int i = -100; i <= 14; ++i) {
                        const int code = rt.triggerHandeyeCalibrateSeq(i, {1, 2, 3, 0, 0, 0});
                        if (i >= 5) {
                            EXPECT_NE(code, 0) << i;
                        } else {
                            EXPECT_EQ(code, 0) << i;
                        }
                    }
                    rt.execHandEyeCalibrate();
                }
            }
        }
    };
    std::thread first_client(client, true);
    std::thread second_client(client, false);
    std::thread recorder([&] {
        for (int i = 0; i < 50; ++i) {
            rt.recordPointCloud();
            EXPECT_EQ(rt.getPointCloud().size(), 6u);
            rt.addJobParameter(1 + i % 3, JobStructLightParam{});
        }
    });
    first_client.join();
    second_client.join();
    recorder.join();
    running = false;
    cameras.join();
    rt.stop();
    // The last good stereo calibration survived every failed computation.
    const json file = json::parse(readFile(ws + kStereoFile));
    EXPECT_EQ(file["cameraMatrixL"].size(), 9u);
}

// A view that either trigger refuses is logged as a Warning that names why
// (the board's clipped share in each camera, no pair, two sizes, no board),
// and a refused hand-eye view keeps nothing; a whole board under room light
// that falls off across it is taken. The white squares of a board in room
// light show at about 2.8 x ambient in free run: from about 90 they clip.
TEST(StructLightCalibrationViews, ARefusedViewSaysWhyInTheLog) {
    enum class Trigger { Stereo, HandEye };
    struct Case {
        const char* name;
        Trigger trigger;
        std::function<Pair()> shown;  // null: the cameras deliver nothing
        int code;
        std::vector<std::string> logged;  // in the Warning, or any line for "Calibration view"
    };
    const HandEyeRig rig;
    const StereoScene stereo_board = stereoView(2);
    const StereoScene hand_eye_board = rig.view(3);
    // Boards facing the head: in the middle of the view, and whole in both
    // images in the left image's top right corner.
    const StereoScene stereo_middle = boardScene({0, 0, 350}, 0, 0, 0);
    const StereoScene hand_eye_middle = boardScene({0, 0, 330}, 0, 0, 0, 8, 11, 5.0);
    const StereoScene stereo_corner = boardScene({56, -45, 350}, 0, 0, 0);
    const auto unevenlyLit = [](StereoScene scene, double ratio, bool diagonal = false) {
        scene.falloff = falloffAcrossBoard(scene, ratio, diagonal);
        return scene;
    };
    const Case cases[] = {
        {"stereo board clipped in both cameras", Trigger::Stereo,
         [&] { return roomLitPair(stereo_board, 150, 150); }, tamo_vision::lvInvalidImage,
         {"Stereo calibration view 1 not taken, code -91: the board is over-exposed: ",
          " (right) of its pixels at full scale, at most 1.0 %; light it less"}},
        {"stereo board clipped in the right camera", Trigger::Stereo,
         [&] { return roomLitPair(stereo_board, 60, 150); }, tamo_vision::lvInvalidImage,
         {"Stereo calibration view 1 not taken, code -91: the board is over-exposed: 0.0 % (left) and "}},
        {"hand-eye board clipped", Trigger::HandEye, [&] { return roomLitPair(hand_eye_board, 150, 150); },
         tamo_vision::lvInvalidImage, {"Hand-eye view 5 not taken, code -91: the board is over-exposed: "}},
        {"hand-eye board lit evenly", Trigger::HandEye, [&] { return roomLitPair(hand_eye_board, 60, 60); }, 0, {}},
        {"stereo board, light 3 : 1 across it", Trigger::Stereo,
         [&] { return roomLitPair(unevenlyLit(stereo_middle, 3.0), 60, 60); }, 0, {}},
        {"stereo board, light 6 : 1 across it", Trigger::Stereo,
         [&] { return roomLitPair(unevenlyLit(stereo_middle, 6.0), 60, 60); }, 0, {}},
        {"stereo board in the corner, light 8 : 1 along its diagonal", Trigger::Stereo,
         [&] { return roomLitPair(unevenlyLit(stereo_corner, 8.0, true), 60, 60); }, 0, {}},
        {"hand-eye board, light 3 : 1 across it", Trigger::HandEye,
         [&] { return roomLitPair(unevenlyLit(hand_eye_middle, 3.0), 60, 60); }, 0, {}},
        {"hand-eye board, light 6 : 1 across it", Trigger::HandEye,
         [&] { return roomLitPair(unevenlyLit(hand_eye_middle, 6.0), 60, 60); }, 0, {}},
        {"hand-eye board of a tilted view, light 6 : 1 across it", Trigger::HandEye,
         [&] { return roomLitPair(unevenlyLit(hand_eye_board, 6.0), 60, 60); }, 0, {}},
        {"stereo: images of two sizes", Trigger::Stereo,
         [&] {
             const Pair p = roomLitPair(stereo_board, 60, 60);
             return Pair{p.left, tamo_vision::Bitmap(p.right.rows() / 2, p.right.cols() / 2, tamo_vision::Gray)};
         },
         tamo_vision::lvInvalidImage,
         {"Stereo calibration view 1 not taken, code -91: the images differ in size: left 1280 x 1024, right 640 x "
          "512"}},
        {"stereo: no board", Trigger::Stereo, [] { return roomLitPair(sim::render::defaultStereoScene(), 60, 60); },
         tamo_vision::lvNoneDetected,
         {"Stereo calibration view 1 not taken, code -300: the whole board is not in either image"}},
        {"stereo: no pair", Trigger::Stereo, nullptr, tamo_vision::lvInvalidImage,
         {"Stereo calibration view 1 not taken, code -91: no image pair captured after the trigger within ",
          " ms (left none, right none); check both cameras", "Calibration view 1: left frame none, right frame none"}},
        {"hand-eye: no pair", Trigger::HandEye, nullptr, tamo_vision::lvInvalidImage,
         {"Hand-eye view 5 not taken, code -91: no image pair captured after the trigger within "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir("sl-refused");
        writeTrueStereoFile(dir.path());
        VisionStructLightImpl rt(dir.path());
        std::unique_ptr<FreeRun> cameras;
        if (c.shown) {
            cameras = std::make_unique<FreeRun>(rt);
            cameras->show(c.shown());
        }
        LogCapture log;
        int code = 0;
        if (c.trigger == Trigger::Stereo) {
            ASSERT_EQ(rt.startBinocularCalibrate(), 0);
            code = rt.triggerBinocularCalibrateSeq(1);
        } else {
            ASSERT_EQ(rt.startHandEyeCalibrate(), 0);
            code = rt.triggerHandeyeCalibrateSeq(5, rig.toolPose(hand_eye_board));
            EXPECT_EQ(Peer::views(rt), c.code == 0 ? 1u : 0u) << "a refused view was kept";
        }
        EXPECT_EQ(code, c.code);
        std::vector<std::string> warnings;
        for (const std::string& line : log.lines()) {
            if (line.find("not taken") != std::string::npos) {
                warnings.push_back(line);
            }
        }
        if (c.code == 0) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        for (const std::string& text : c.logged) {
            EXPECT_EQ(log.count(text), 1) << text;
        }
        // The clipped shares as measured: over the limit where clipped.
        const std::regex shares(R"((\d+\.\d) % \(left\) and (\d+\.\d) % \(right\))");
        std::smatch m;
        if (std::regex_search(warnings[0], m, shares)) {
            EXPECT_EQ(std::stod(m[1]) > 1.0, std::string(c.name).find("right camera") == std::string::npos);
            EXPECT_GT(std::stod(m[2]), 1.0);
        }
    }
}

// A hand-eye start between stereo triggers changes neither the stereo
// calibration's board nor its views, and a hand-eye view meanwhile is
// measured with its own 5 mm board: the stereo calibration over all six
// views is the rendered head's.
TEST(StructLightCalibrationSessions, AHandEyeStartLeavesTheStereoCalibrationAlone) {
    testing_support::TempDir dir("sl-interleave");
    const std::string ws = dir.path();
    writeTrueStereoFile(ws);
    VisionStructLightImpl rt(ws);
    FreeRun cameras(rt);
    ASSERT_EQ(rt.startBinocularCalibrate(), 0);
    for (int i = 6; i < 9; ++i) {
        cameras.show(render(stereoView(i)));
        ASSERT_EQ(rt.triggerBinocularCalibrateSeq(i), 0) << "view " << i;
    }
    ASSERT_EQ(rt.startHandEyeCalibrate(), 0);
    const HandEyeRig rig;
    cameras.show(render(rig.view(4)));
    ASSERT_EQ(rt.triggerHandeyeCalibrateSeq(5, rig.toolPose(rig.view(4))), 0);
    const auto corners = Peer::cornerSets(rt);
    ASSERT_EQ(corners.size(), 1u);
    ASSERT_EQ(corners[0].size(), 88u);
    // Neighbouring corners of the hand-eye board lie 5 mm apart.
    const auto& a = corners[0][0];
    const auto& b = corners[0][1];
    EXPECT_NEAR(std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]), 5.0, 0.1);
    for (int i = 9; i < 12; ++i) {
        cameras.show(render(stereoView(i)));
        ASSERT_EQ(rt.triggerBinocularCalibrateSeq(i), 0) << "view " << i;
    }
    ASSERT_EQ(rt.execBinocularCalibrate(), 0);
    expectTrueStereoFile(ws);
}

namespace {

// A board half out of one camera's image: its centre on that image's edge
// or corner, 350 mm in front of that camera, facing the head.
struct EdgeRow {
    std::string name;
    int camera;  // 0 left, 1 right
    int across;  // 0 the image's left edge, 1 its middle, 2 its right edge
    int down;    // 0 its top, 1 its middle, 2 its bottom
    bool hand_eye;
    double falloff = 1.0;  // room light across the board, brightest to darkest
    bool hidden = false;   // whole in view, a corner of it behind an object
};

void PrintTo(const EdgeRow& row, std::ostream* os) {
    *os << row.name;
}

std::vector<EdgeRow> edgeRows() {
    const char* const across[] = {"Left", "", "Right"};
    const char* const down[] = {"Top", "", "Bottom"};
    std::vector<EdgeRow> rows;
    for (bool hand_eye : {false, true}) {
        for (int camera : {0, 1}) {
            for (int d = 0; d < 3; ++d) {
                for (int a = 0; a < 3; ++a) {
                    if (a == 1 && d == 1) {
                        continue;
                    }
                    rows.push_back({std::string(hand_eye ? "HandEye" : "Stereo") + (camera == 0 ? "LeftImage" : "RightImage") +
                                        down[d] + across[a],
                                    camera, a, d, hand_eye});
                }
            }
        }
    }
    // Under light falling off 6 : 1 across the board, and a whole board in
    // the middle of the view with a corner hidden (evenly lit and not).
    for (bool hand_eye : {false, true}) {
        const std::string kind = hand_eye ? "HandEye" : "Stereo";
        rows.push_back({kind + "LeftImageTopRightUnevenLight", 0, 2, 0, hand_eye, 6.0});
        rows.push_back({kind + "RightImageLeftUnevenLight", 1, 0, 1, hand_eye, 6.0});
        rows.push_back({kind + "LeftImageCornerHidden", 0, 1, 1, hand_eye, 1.0, true});
        rows.push_back({kind + "LeftImageCornerHiddenUnevenLight", 0, 1, 1, hand_eye, 6.0, true});
    }
    return rows;
}

StereoScene boardAtTheEdge(const EdgeRow& row) {
    const StereoScene head = sim::render::defaultStereoScene();
    const auto& cam = row.camera == 0 ? head.left : head.right;
    const double z = 350.0;
    const double u = 0.5 * row.across * cam.width;
    const double v = 0.5 * row.down * cam.height;
    Vec3 centre{(u - cam.cx) / cam.fx * z, (v - cam.cy) / cam.fy * z, z};
    if (row.camera == 1) {
        const Vec3 p = mulV(head.right_pose.R, centre);
        centre = {p[0] + head.right_pose.t[0], p[1] + head.right_pose.t[1], p[2] + head.right_pose.t[2]};
    }
    StereoScene s = boardScene(centre, 0, 0, 0, 8, 11, row.hand_eye ? 5.0 : 10.0);
    if (row.falloff > 1.0) {
        s.falloff = falloffAcrossBoard(s, row.falloff);
    }
    if (row.hidden) {
        // A block 100 mm before the board over its first inner corner's
        // quarter (a cable, a gripper's finger).
        const double sp = s.board_spacing;
        const Vec3& c = s.board_pose.t;
        s.boxes.push_back({{c[0] - 2 * sp, c[1] - 2 * sp, c[2] - 110}, {c[0] + 2.5 * sp, c[1] + 2 * sp, c[2] - 100}});
    }
    return s;
}

class StructLightBoardAtTheEdge : public ::testing::TestWithParam<EdgeRow> {};

}  // namespace

// The manual asks for the board at the edges and corners of the view; one a
// little too far out (or with a corner hidden behind an object) is refused,
// under even light or not, saying in which image the whole board is not,
// for both triggers; nothing of a refused hand-eye view is kept. The
// corner search once took minutes over such a view (its thread held the
// session meanwhile): the test's own deadline is the bound.
TEST_P(StructLightBoardAtTheEdge, RefusedWithTheImageNamed) {
    const EdgeRow& row = GetParam();
    testing_support::TempDir dir("sl-edge");
    writeTrueStereoFile(dir.path());
    VisionStructLightImpl rt(dir.path());
    FreeRun cameras(rt);
    cameras.show(roomLitPair(boardAtTheEdge(row), 60, 60));
    LogCapture log;
    int code = 0;
    if (row.hand_eye) {
        ASSERT_EQ(rt.startHandEyeCalibrate(), 0);
        code = rt.triggerHandeyeCalibrateSeq(5, {600, -80, 400, 0, 0, 30});
        EXPECT_EQ(Peer::views(rt), 0u);
    } else {
        ASSERT_EQ(rt.startBinocularCalibrate(), 0);
        code = rt.triggerBinocularCalibrateSeq(1);
    }
    EXPECT_EQ(code, tamo_vision::lvNoneDetected);
    const std::string said = std::string(row.hand_eye ? "Hand-eye view 5" : "Stereo calibration view 1") +
                             " not taken, code -300: the whole board is not in ";
    const std::string named = row.camera == 0 ? "the left image" : "the right image";
    EXPECT_EQ(log.count(said + named) + log.count(said + "either image"), 1) << said << named;
}

INSTANTIATE_TEST_SUITE_P(EdgesAndCorners, StructLightBoardAtTheEdge, ::testing::ValuesIn(edgeRows()),
                         [](const ::testing::TestParamInfo<EdgeRow>& i) { return i.param.name; });

// A stop while a trigger searches its pair for the board: the trigger
// answers -1 with the Error a stop during the pair's wait gives, for both
// sessions, and a refused or found view alike; nothing is kept.
TEST(StructLightCalibrationSessions, AStopDuringTheSearchAnswersMinusOne) {
    testing_support::TempDir dir("sl-stop-search");
    const StereoScene head = sim::render::defaultStereoScene();
    auto stereo = std::make_shared<tamo_vision::StereoStripeCalibrator>();
    ASSERT_EQ(initializeTrue(*stereo, head), tamo_vision::lvOk);
    const HandEyeRig hand_eye_rig;
    const Pair whole = roomLitPair(hand_eye_rig.view(1), 60, 60);
    const Pair clipped = roomLitPair(boardAtTheEdge({"", 0, 2, 1, true}), 60, 60);
    for (const Pair* shown : {&whole, &clipped}) {
        // The pair came; the stop comes while its board is searched.
        bool stop = false;
        StereoRig rig;
        rig.freshPair = [&] {
            StereoPair pair;
            pair.outcome = StereoPair::Taken;
            pair.left = shown->left.clone();
            pair.right = shown->right.clone();
            stop = true;
            return pair;
        };
        rig.stopping = [&] { return stop; };
        StereoCalibrationSession calibration(stereo, dir.path());
        StereoHandEyeSession hand_eye(stereo, std::make_shared<tamo_vision::HandeyeCalibrator>(), dir.path());
        ASSERT_EQ(calibration.start(), 0);
        ASSERT_EQ(hand_eye.start(), 0);
        LogCapture log;
        EXPECT_EQ(calibration.trigger(2, rig), -1);
        EXPECT_EQ(hand_eye.trigger(6, {600, -80, 400, 0, 0, 30}, rig), -1);
        EXPECT_TRUE(hand_eye.cornerSets().empty());
        EXPECT_TRUE(hand_eye.robotPoses().empty());
        EXPECT_EQ(log.count("Stereo calibration view 2 not taken: the runtime is stopping"), 1);
        EXPECT_EQ(log.count("Hand-eye view 6 not taken: the runtime is stopping"), 1);
        EXPECT_EQ(log.count("not taken, code"), 0);
    }
}

// A stop of the runtime while a trigger is in its pair's wait or its
// search: the trigger answers, and stop() returns.
TEST(StructLightCalibrationSessions, StopEndsATriggerInItsSearch) {
    testing_support::TempDir dir("sl-stop-runtime");
    writeTrueStereoFile(dir.path());
    VisionStructLightImpl rt(dir.path());
    FreeRun cameras(rt);
    cameras.show(roomLitPair(boardAtTheEdge({"", 1, 0, 0, false}), 60, 60));
    ASSERT_EQ(rt.startBinocularCalibrate(), 0);
    LogCapture log;
    int code = 0;
    std::thread trigger([&] { code = rt.triggerBinocularCalibrateSeq(3); });
    ASSERT_TRUE(runtime_test::eventually([&] { return log.count("Calibration view 3: left frame") > 0; }));
    rt.refuseWaits();
    trigger.join();
    cameras.stop();
    if (code == -1) {
        EXPECT_EQ(log.count("Stereo calibration view 3 not taken: the runtime is stopping"), 1);
    } else {
        // The search ended before the stop: the refusal, with its reason.
        EXPECT_EQ(code, tamo_vision::lvNoneDetected);
        EXPECT_EQ(log.count("Stereo calibration view 3 not taken, code -300: the whole board is not in "), 1);
    }
}
