// The line-laser calibrations driven through the runtime's operations while
// the simulated camera renders the scene: the board is moved between views by
// rewriting the scene file the renderer watches, and every result is checked
// against the scene's ground truth, in its file and after a restart.
// Each case runs in a process and network namespace of its own, because a
// started runtime serves its stream on port 8080 until the process ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/fmt/ranges.h>

#include "sim/render.h"
#include "sim/sim.h"
#include "support/runtime_test_support.h"
#include "support/scene_test_util.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using runtime_test::eventually;
using runtime_test::readFile;
using runtime_test::writeFile;
using runtime_test::workspace;
using Peer = VisionLineLaserImplPeer;

namespace {

// The simulator's directory, where the renderer looks for scene changes; set
// before the first camera asks for it.
const testing_support::TempDir kSimDir("brontal-calib-sim");
const std::string kSimDirectory = [] {
    ::setenv("BRONTAL_SIM", kSimDir.path().c_str(), 1);
    return kSimDir.path();
}();

constexpr double kBoardExposure = 1000.0;  // the scene's reference: board levels as rendered
constexpr double kLaserExposure = 100.0;   // the stripe stands out, the board goes dark

// Lit board, bright stripe: the levels at which the calibrators find both.
json baseScene() {
    return {{"camera", vision_test::smallCamera()}, {"ambient", 200.0}, {"noise", 1.5}, {"laser", {{"power", 3000.0}}}};
}

sim::render::GroundTruth truth() {
    return sim::render::groundTruth(vision_test::scene(baseScene()));
}

// One camera of the small camera's size over the scene.
void useHead(const json& scene = baseScene()) {
    const json camera = vision_test::smallCamera();
    sim::setDescription({{"cameras",
                          {{{"serial", "SN-CAL"},
                            {"vendor", "Daheng Imaging"},
                            {"model", "SIM LL"},
                            {"class", "GEV"},
                            {"width", camera["width"]},
                            {"height", camera["height"]}}}},
                         {"scene", scene}});
}

// The renderer rewrites truth.json whenever it builds the scene anew.
std::pair<ino_t, long long> truthStamp() {
    struct stat st {};
    if (::stat((kSimDirectory + "/truth.json").c_str(), &st) != 0) {
        return {0, -1};
    }
    return {st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// Merges the change (in place of the one before) over the head's scene;
// returns once the camera renders it, so every frame delivered afterwards
// shows it. False after 30 s.
bool showScene(const json& change) {
    const auto before = truthStamp();
    const std::string path = kSimDirectory + "/scene.json";
    std::ofstream(path + ".tmp") << change.dump();
    fs::rename(path + ".tmp", path);
    return eventually([&] { return truthStamp() != before; });
}

// Mean pixel of the board's inner corners with the board at pose: tells one
// view from another.
std::array<double, 2> trueCornerMean(const std::vector<double>& pose) {
    const sim::render::Scene s = vision_test::scene(baseScene());
    const sim::render::Pose p = sim::render::poseFromList(pose);
    std::array<double, 2> mean{0.0, 0.0};
    for (int r = 0; r < s.board_rows; ++r) {
        for (int c = 0; c < s.board_cols; ++c) {
            const sim::render::Vec3 local{c * s.board_spacing, r * s.board_spacing, 0.0};
            sim::render::Vec3 point{};
            for (int k = 0; k < 3; ++k) {
                point[k] = p.t[k] + p.R[k * 3] * local[0] + p.R[k * 3 + 1] * local[1];
            }
            double u = 0.0, v = 0.0;
            s.camera.project(point, u, v);
            mean[0] += u / (s.board_rows * s.board_cols);
            mean[1] += v / (s.board_rows * s.board_cols);
        }
    }
    return mean;
}

std::array<double, 2> foundCornerMean(VisionLineLaserImpl& rt, int view) {
    std::vector<tamo_vision::Point2_<float>> corners;
    Peer::lineCalibrator(rt).getPixelCorner(view, corners);
    std::array<double, 2> mean{0.0, 0.0};
    for (const auto& c : corners) {
        mean[0] += c.x / static_cast<double>(corners.size());
        mean[1] += c.y / static_cast<double>(corners.size());
    }
    return mean;
}

bool showBoard(const std::vector<double>& pose) {
    return showScene({{"board", {{"pose", pose}}}});
}

json readJson(const std::string& path) {
    return json::parse(readFile(path), nullptr, false);
}

void writeTrueIntrinsics() {
    const auto t = truth();
    writeFile(workspace() + "/config/camera_internal.json",
              json{{"intrinsics", t.intrinsics}, {"distortionCoeffs", t.distortion}}.dump(4));
}

void writeTruePlane() {
    writeFile(workspace() + "/config/light_plane.json", json{{"lineStructurePlane", truth().plane}}.dump(4));
}

double angleDegrees(const std::vector<double>& a, const std::vector<double>& b) {
    const double c = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) /
                     (std::hypot(a[0], a[1], a[2]) * std::hypot(b[0], b[1], b[2]));
    return std::acos(std::min(1.0, std::abs(c))) * 180.0 / M_PI;
}

void expectTruePlane(const std::vector<double>& plane) {
    const auto t = truth();
    ASSERT_EQ(plane.size(), 4u);
    EXPECT_LT(angleDegrees(plane, t.plane), 0.1);
    EXPECT_NEAR(plane[3], t.plane[3], 0.05);
}

// Start, one board-and-stripe pair per pose, exec: the exec's code.
// stalled: before each pair the laser is on (as while tracking) and the
// detection thread is held in a frame of the board before, so the runtime's
// current frame and the queue's head are from before every switch the
// trigger makes.
int calibratePlane(VisionLineLaserImpl& rt, const std::vector<std::vector<double>>& poses, bool stalled = false) {
    EXPECT_EQ(rt.startLineStructureCalibrate(), 0);
    for (size_t i = 0; i < poses.size(); ++i) {
        std::unique_lock<std::mutex> stall;
        if (stalled) {
            rt.openLaser(true);
            stall = std::unique_lock<std::mutex>(Peer::pipelineLock(rt));
            EXPECT_TRUE(eventually([&] { return Peer::queued(rt) >= 2; }));  // stuck, frames pile up
        }
        EXPECT_TRUE(showBoard(poses[i]));
        EXPECT_EQ(rt.triggerLineStructureCalibrateSeq(static_cast<int>(i), kBoardExposure, kLaserExposure), 0)
            << "pair " << i;
        if (stalled) {
            stall.unlock();
            EXPECT_TRUE(eventually([&] { return Peer::queued(rt) <= 1; }));  // catches up with the laser off
        }
    }
    return rt.execLineStructureCalibrate();
}

using runtime_test::Mat4;
using runtime_test::multiply;
using runtime_test::poseMatrix;

double distance3(const std::vector<double>& a, const std::vector<double>& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// The sensor on a robot over a fillet fixed in the robot's base. A move is
// given in the joint's own frame (the work piece turned and shifted a little
// as the sensor sees it); the tool pose for it is slid along the seam so that
// the laser crosses the root at the taught point again, as an operator jogs
// the robot back onto the point.
class RobotCell {
public:
    const std::vector<double> handeye{12.0, -35.0, 110.0, 2.0, -3.0, 91.0};

    RobotCell() {
        // At the reference pose the sensor sees the default view of the joint.
        base_from_joint_ = multiply(multiply(poseMatrix({850.0, -120.0, 480.0, 180.0, 0.0, 0.0}), tool_from_sensor_),
                                    sensor_from_joint_);
        taught_ = rootInBase(unslidTcp({0, 0, 0, 0, 0, 0}));
    }

    const std::vector<double>& taught() const { return taught_; }

    json scene(const std::vector<double>& tcp) const {
        return {{"camera", vision_test::smallCamera()},
                {"joint", {{"frame", "base"}, {"pose", runtime_test::poseOfMatrix(base_from_joint_)}}},
                {"robot", {{"tcp", tcp}, {"handeye", handeye}}}};
    }

    json robotAt(const std::vector<double>& tcp) const { return {{"robot", {{"tcp", tcp}, {"handeye", handeye}}}}; }

    // Where the sensor sees the root with the tool at tcp.
    std::vector<double> rootInSensor(const std::vector<double>& tcp) const {
        const auto t = sim::render::groundTruth(vision_test::scene(scene(tcp)));
        EXPECT_TRUE(t.has_target);
        return {t.target[0], t.target[1], t.target[2]};
    }

    std::vector<double> tcpFor(const std::vector<double>& move) const {
        Mat4 tcp = poseMatrix(unslidTcp(move));
        const double along = [&] {
            const auto seen = rootInBase(runtime_test::poseOfMatrix(tcp));
            double s = 0.0;
            for (int k = 0; k < 3; ++k) {
                s += (taught_[static_cast<size_t>(k)] - seen[static_cast<size_t>(k)]) * base_from_joint_[k][1];
            }
            return s;
        }();
        for (int k = 0; k < 3; ++k) {
            tcp[k][3] += along * base_from_joint_[k][1];
        }
        return runtime_test::poseOfMatrix(tcp);
    }

private:
    std::vector<double> unslidTcp(const std::vector<double>& move) const {
        return runtime_test::poseOfMatrix(multiply(
            multiply(multiply(base_from_joint_, poseMatrix(move)), runtime_test::rigidInverse(sensor_from_joint_)),
            runtime_test::rigidInverse(tool_from_sensor_)));
    }

    std::vector<double> rootInBase(const std::vector<double>& tcp) const {
        return runtime_test::transformPoint(multiply(poseMatrix(tcp), tool_from_sensor_), rootInSensor(tcp));
    }

    Mat4 tool_from_sensor_ = poseMatrix(handeye);
    Mat4 sensor_from_joint_ = poseMatrix({0.0, 0.0, 150.0, 180.0, 0.0, 0.0});
    Mat4 base_from_joint_{};
    std::vector<double> taught_;
};

}  // namespace

// Fifteen board views through the runtime: the intrinsics match the scene's
// camera, go to camera_internal.json, are what the getters report and are
// what a new runtime on the same work space reports.
TEST(CalibrationRun, CameraViewsRecoverTheIntrinsics) {
    useHead();
    const auto t = truth();
    const std::string file = workspace() + "/config/camera_internal.json";
    std::vector<double> intrinsics, distortion;
    {
        VisionLineLaserInternal owner(workspace());
        VisionLineLaserImpl& rt = *owner.getImpl();
        rt.start();
        ASSERT_EQ(rt.openLaser(false), 0);
        ASSERT_EQ(rt.startCameraCalibrate(), 0);
        const auto views = vision_test::cameraCalibrationViews();
        for (size_t i = 0; i < views.size(); ++i) {
            ASSERT_TRUE(showBoard(views[i])) << "view " << i;
            ASSERT_EQ(rt.triggerCameraCalibrateSeq(static_cast<int>(i)), 0) << "view " << i;
            // The view is the board where it is now, not where it was.
            const auto found = foundCornerMean(rt, static_cast<int>(i));
            const auto expected = trueCornerMean(views[i]);
            EXPECT_LT(std::hypot(found[0] - expected[0], found[1] - expected[1]), 1.0) << "view " << i;
            EXPECT_TRUE(fs::exists(workspace() + "/data/camera/" + std::to_string(i) + "_corner.bmp"));
        }
        ASSERT_EQ(rt.execCameraCalibrate(), 0);

        intrinsics = rt.getCameraIntrinsics();
        distortion = rt.getCameraDistortion();
        ASSERT_EQ(intrinsics.size(), 9u);
        EXPECT_NEAR(intrinsics[0], t.intrinsics[0], t.intrinsics[0] * 0.005);
        EXPECT_NEAR(intrinsics[4], t.intrinsics[4], t.intrinsics[4] * 0.005);
        EXPECT_NEAR(intrinsics[2], t.intrinsics[2], 2.0);
        EXPECT_NEAR(intrinsics[5], t.intrinsics[5], 2.0);
        EXPECT_EQ(distortion.size(), 5u);
        EXPECT_GT(rt.getCameraCalibrateErrors(), 0.0);
        EXPECT_LT(rt.getCameraCalibrateErrors(), 0.3);

        const json stored = readJson(file);
        ASSERT_TRUE(stored.is_object());
        EXPECT_EQ(stored["intrinsics"].get<std::vector<double>>(), intrinsics);
        EXPECT_EQ(stored["distortionCoeffs"].get<std::vector<double>>(), distortion);
        EXPECT_EQ(stored["reprojection"].get<double>(), rt.getCameraCalibrateErrors());
        rt.stop();
    }
    VisionLineLaserInternal again(workspace());
    EXPECT_EQ(again.getImpl()->getCameraIntrinsics(), intrinsics);
    EXPECT_EQ(again.getImpl()->getCameraDistortion(), distortion);
}

// Six pairs through the runtime recover the laser plane; a later sequence of
// one pair fails and leaves the stored plane as it was; a restart reads the
// plane back.
TEST(CalibrationRun, LaserPlanePairsRecoverThePlane) {
    useHead();
    writeTrueIntrinsics();
    const std::string file = workspace() + "/config/light_plane.json";
    std::vector<double> plane;
    {
        VisionLineLaserInternal owner(workspace());
        VisionLineLaserImpl& rt = *owner.getImpl();
        rt.start();
        ASSERT_EQ(rt.setBrightness(1.0f), 0);
        const auto poses = vision_test::laserPlaneViews();
        runtime_test::LogCapture log;
        ASSERT_EQ(calibratePlane(rt, poses), 0);
        plane = rt.getLineStructureCalibrateResult();
        expectTruePlane(plane);
        EXPECT_LT(rt.getLineStructureCalibrateErrors(), 0.05);
        // The log says what was found, as the plane and its fit error.
        EXPECT_EQ(log.count(fmt::format("Laser-plane calibration: plane {} (a x + b y + c z + d = 0), fit error {} mm",
                                        plane, rt.getLineStructureCalibrateErrors())),
                  1);
        const json stored = readJson(file);
        ASSERT_TRUE(stored.is_object());
        EXPECT_EQ(stored["lineStructurePlane"].get<std::vector<double>>(), plane);
        for (const char* name : {"board_src.bmp", "board_corner.bmp", "light.bmp", "light_cross.bmp"}) {
            EXPECT_TRUE(fs::exists(workspace() + "/data/light_plane/5" + name)) << name;
        }
        // The trigger leaves the laser off at the board exposure.
        EXPECT_FALSE(rt.getLaserStatus());
        EXPECT_FLOAT_EQ(rt.getExposure(), static_cast<float>(kBoardExposure));

        // One pair fixes a line, not a plane.
        const std::string before = readFile(file);
        EXPECT_NE(calibratePlane(rt, {poses[2]}), 0);
        EXPECT_EQ(log.count("Laser-plane calibration failed, code "), 1);
        EXPECT_EQ(readFile(file), before);
        EXPECT_EQ(rt.getLineStructureCalibrateResult(), plane);
        rt.stop();
    }
    // Read back as stored, up to the calibrator's normalising of the normal.
    VisionLineLaserInternal again(workspace());
    const auto reloaded = again.getImpl()->getLineStructureCalibrateResult();
    ASSERT_EQ(reloaded.size(), plane.size());
    for (size_t k = 0; k < plane.size(); ++k) {
        EXPECT_NEAR(reloaded[k], plane[k], 1e-9) << k;
    }
}

// The detection thread is stuck in a frame of the board before while each
// pair is taken: the frames the runtime holds are from before the switches,
// and the pairs still come from frames captured after them, so the plane is
// right.
TEST(CalibrationRun, LaserPlaneWithAStalledDetectionThread) {
    useHead();
    writeTrueIntrinsics();
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.start();
    ASSERT_EQ(rt.setBrightness(1.0f), 0);
    ASSERT_EQ(calibratePlane(rt, vision_test::laserPlaneViews(), true), 0);
    expectTruePlane(rt.getLineStructureCalibrateResult());
    rt.stop();
}

// The robot jogs the laser onto a taught root point from four poses; the
// runtime pairs each pose with the root it detects in a frame taken there.
// The transform matches the sensor's mounting, a fifth pose carries the
// detection onto the taught point, and a new runtime on the work space
// reports all three calibrations from their files.
TEST(CalibrationRun, HandEyeFromDetectedRootsAndEveryResultSurvivesARestart) {
    const RobotCell cell;
    const std::vector<std::vector<double>> moves{
        {0, 0, 0, 0, 0, 0}, {2, 0, 4, 0, 10, 0}, {-2, 0, -3, 8, 0, 10}, {1, 0, 2, -6, -8, -12}};
    const std::vector<double> taught = cell.taught();
    useHead(cell.scene(cell.tcpFor(moves[0])));
    writeTrueIntrinsics();
    writeTruePlane();
    std::vector<double> hand_eye;
    {
        VisionLineLaserInternal owner(workspace());
        VisionLineLaserImpl& rt = *owner.getImpl();
        rt.start();
        ASSERT_EQ(rt.openLaser(true), 0);
        ASSERT_EQ(rt.startHandEyeCalibrate(), 0);
        ASSERT_EQ(rt.triggerHandeyeCalibrateSeq(1, {taught[0], taught[1], taught[2], 0.0, 0.0, 0.0}), 0);
        for (size_t i = 0; i < moves.size(); ++i) {
            const auto tcp = cell.tcpFor(moves[i]);
            ASSERT_TRUE(showScene(cell.robotAt(tcp)));
            ASSERT_EQ(rt.triggerHandeyeCalibrateSeq(static_cast<int>(i) + 2, tcp), 0) << "pose " << i;
        }
        ASSERT_EQ(rt.execHandEyeCalibrate(), 0);
        EXPECT_EQ(rt.getHandeyeCalibrateStatus(), 1);
        hand_eye = rt.getHandEyeCalibrateResult();
        ASSERT_EQ(hand_eye.size(), 6u);
        for (size_t k = 0; k < 6; ++k) {
            EXPECT_NEAR(hand_eye[k], cell.handeye[k], k < 3 ? 0.1 : 0.05) << k;
        }
        const json stored = readJson(workspace() + "/config/handeye.json");
        ASSERT_TRUE(stored.is_object());
        const auto matrix = stored["HandEye"].get<std::vector<double>>();
        const auto true_matrix = sim::render::groundTruth(vision_test::scene(cell.scene(cell.tcpFor(moves[0])))).handeye;
        ASSERT_EQ(matrix.size(), 16u);
        ASSERT_EQ(true_matrix.size(), 16u);
        for (size_t k = 0; k < 16; ++k) {
            EXPECT_NEAR(matrix[k], true_matrix[k], k >= 12 ? 0.1 : 1e-3) << k;  // column-major: the last column is in mm
        }

        // A fifth pose: once the detection has caught up with the move, its
        // root taken into the base is the taught point.
        const auto fifth = cell.tcpFor({-1, 0, 3, 4, 5, 6});
        ASSERT_TRUE(showScene(cell.robotAt(fifth)));
        const auto seen = cell.rootInSensor(fifth);
        ASSERT_TRUE(eventually([&] { return distance3(rt.getWeldTarget(), seen) < 0.1; }));
        EXPECT_LT(distance3(rt.getWeldTargetFromRobotBase(fifth), taught), 0.2);
        rt.openLaser(false);
        rt.stop();
    }
    VisionLineLaserInternal again(workspace());
    VisionLineLaserImpl& rt = *again.getImpl();
    const auto t = truth();
    EXPECT_EQ(rt.getCameraIntrinsics(), t.intrinsics);
    EXPECT_EQ(rt.getCameraDistortion(), t.distortion);
    const auto plane = rt.getLineStructureCalibrateResult();
    const auto reloaded = rt.getHandEyeCalibrateResult();
    ASSERT_EQ(plane.size(), 4u);
    ASSERT_EQ(reloaded.size(), 6u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(plane[k], t.plane[k], 1e-9) << k;
    }
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(reloaded[k], hand_eye[k], 1e-9) << k;
    }
}
