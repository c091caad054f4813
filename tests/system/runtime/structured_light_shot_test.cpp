// Pattern shots of the structured-light runtime on simulated cameras: the
// feature writes of a shot and of openDlp, shots that miss or double a
// trigger, a stop in the middle of a shot, a detection thread that comes
// late, the free-space check and the point-cloud files. Each case runs in a
// process and network namespace of its own (a started runtime serves its
// streams until the process ends). The cameras are small: what they show
// does not matter here, only how many frames come.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "camera_hub/camera_hub.h"
#include "global/global.h"
#include "structured_light_3D_weld_impl.h"
#include "sim/sim.h"
#include "support/runtime_test_support.h"
#include "structured_light_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using runtime_test::eventually;
using runtime_test::workspace;
using structlight_test::featureWrites;
using structlight_test::idOf;
using structlight_test::Peer;
using structlight_test::TestRuntime;

namespace {

const char* const kReconstructing = "\xe5\xbc\x80\xe5\xa7\x8b\xe9\x87\x8d\xe5\xbb\xba";  // "开始重建"
const char* const kSaved = "\xe4\xbf\x9d\xe5\xad\x98\xe6\x88\x90\xe5\x8a\x9f";           // "保存成功"
const char* const kIncomplete = "Pattern shot incomplete at its deadline";
const char* const kIncompleteAny = "Pattern shot incomplete";
const char* const kStaysPending = "stays pending for the next complete shot";
const char* const kAnswers = "for the recording asked for at ";
const char* const kThreadExit = "Thread exit: 3D_VISION_DETECT";

json smallCamera(const std::string& serial, const json& faults = json::object()) {
    json c = structlight_test::camera(serial);
    c["width"] = 64;
    c["height"] = 48;
    if (!faults.empty()) {
        c["faults"] = faults;
    }
    return c;
}

void useSmallCameras(const json& left_faults = json::object(), const json& right_faults = json::object()) {
    sim::setDescription({{"cameras", json::array({smallCamera("SN-L", left_faults), smallCamera("SN-R", right_faults)})}});
}

// The second on the clock the runtime names its files by; time() reads a
// coarser clock that can lag it by a few milliseconds.
std::time_t nowSecond() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

std::string today() {
    char day[16];
    const std::time_t now = nowSecond();
    std::strftime(day, sizeof(day), "%Y%m%d", std::localtime(&now));
    return day;
}

// The point-cloud files written so far, by name.
std::vector<fs::path> cloudFiles() {
    std::vector<fs::path> files;
    const fs::path dir = fs::path(workspace()) / "data" / today();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().rfind("point_cloud", 0) == 0) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void removeCloudFiles() {
    for (const auto& f : cloudFiles()) {
        fs::remove_all(f);
    }
}

bool backToContinuous(VisionStructLightImpl& rt) {
    return eventually([&] {
        return Peer::cameraMode(rt) == Continuous && rt.getCameraMode("left") == Continuous &&
               rt.getCameraMode("right") == Continuous;
    });
}

uint8_t pixels[16 * 8] = {};

void deliver(VisionStructLightImpl& rt, bool left) {
    FrameInfo info = runtime_test::frameOf(16, 8, pixels, runtime_test::kMono8);
    if (left) {
        rt.callbackL(&info);
    } else {
        rt.callbackR(&info);
    }
}

}  // namespace

// A recorded shot: both cameras switch to trigger at 18000 us, in order, and
// back to free run at 60 fps and 60000 us; the link-throughput limit, once
// off, stays off; a gain survives both switches and an exposure set before
// the shot does not. openDlp switches back to free run as well.
TEST(StructLightShot, FeatureWritesOfAShotAndOfOpenDlp) {
    useSmallCameras();
    TestRuntime t;
    auto& log = t.log;
    auto& rt = t.rt;
    ASSERT_TRUE(t.start());
    ASSERT_EQ(rt.setGain("left", 3.0f), 0);
    ASSERT_EQ(rt.setExposure("left", 30000.0f), 0);
    sim::clearEvents();

    ASSERT_EQ(rt.recordPointCloud(), 0);
    ASSERT_TRUE(log.waitFor(kSaved));
    ASSERT_TRUE(backToContinuous(rt));
    const std::vector<std::string> trigger{"DeviceLinkThroughputLimitMode 0", "AcquisitionFrameRateMode 0",
                                           "ExposureTime 18000", "TriggerMode 1", "TriggerSource 3"};
    const std::vector<std::string> continuous{"AcquisitionFrameRateMode 1", "AcquisitionFrameRate 60",
                                              "ExposureTime 60000", "TriggerMode 0"};
    std::vector<std::string> shot = trigger;
    shot.insert(shot.end(), continuous.begin(), continuous.end());
    for (const char* serial : {"SN-L", "SN-R"}) {
        EXPECT_EQ(featureWrites(serial), shot) << serial;
    }
    // Each step both cameras, the left one first.
    std::vector<std::string> both;
    for (const auto& line : sim::events()) {
        if (line.find(" feature SN-") != std::string::npos && line.find("TriggerSource") == std::string::npos) {
            both.push_back(line.substr(line.find(" feature ") + 9, 4));
        }
    }
    ASSERT_EQ(both.size(), 16u);
    for (size_t i = 0; i < both.size(); i += 2) {
        EXPECT_EQ(both[i], "SN-L");
        EXPECT_EQ(both[i + 1], "SN-R");
    }
    EXPECT_EQ(rt.getExposure("left"), 60000.0f);
    EXPECT_EQ(rt.getGain("left"), 3.0f);
    int64_t limit = -1;
    EXPECT_EQ(CameraHub::Instance().getEnumValue(idOf("SN-L"), "DeviceLinkThroughputLimitMode", limit), 0);
    EXPECT_EQ(limit, 0);
    EXPECT_EQ(cloudFiles().size(), 1u);
    EXPECT_TRUE(eventually([&] { return !Peer::recordPending(rt); }));  // cleared after the file

    ASSERT_EQ(rt.setFrameRate("right", 30.0f), 0);
    sim::clearEvents();
    EXPECT_EQ(rt.openDlp(true), 0);
    EXPECT_EQ(featureWrites("SN-R"), continuous);
    EXPECT_TRUE(rt.getDlpStatus());
    EXPECT_EQ(rt.setBrightness(0.5f), 0);
    EXPECT_FLOAT_EQ(rt.getBrightness(), 0.5f);
    EXPECT_EQ(rt.openDlp(false), 0);
    rt.stop();
}

// Requests during a shot wait until its pass has ended and take their own:
// three recordings in a row and three shots asked at once each give a
// reconstruction, every recording is saved and its file named in the log.
// Without a stereo calibration every cloud is empty, and each shot says why.
TEST(StructLightShot, EveryRequestGetsAShotOfItsOwn) {
    useSmallCameras();
    std::filesystem::remove(workspace() + "/config/stereo_camera_internl.json");
    TestRuntime t;
    auto& log = t.log;
    auto& rt = t.rt;
    ASSERT_TRUE(t.start());
    removeCloudFiles();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rt.recordPointCloud(), 0) << i;
    }
    ASSERT_TRUE(eventually([&] { return log.count(kSaved) == 3; }));
    EXPECT_EQ(log.count(kReconstructing), 3);
    EXPECT_EQ(log.count("Point cloud file written: " + workspace() + "/data/" + today() + "/point_cloud"), 3);
    EXPECT_FALSE(cloudFiles().empty());

    std::atomic<int> answered_zero{0};
    std::vector<std::thread> shooters;
    for (int i = 0; i < 3; ++i) {
        shooters.emplace_back([&] {
            if (rt.triggerPhoto() == 0) {
                ++answered_zero;
            }
        });
    }
    for (auto& th : shooters) {
        th.join();
    }
    EXPECT_EQ(answered_zero, 3);
    ASSERT_TRUE(eventually([&] { return log.count(kReconstructing) == 6; }));
    EXPECT_TRUE(backToContinuous(rt));
    EXPECT_EQ(log.count(kSaved), 3);
    EXPECT_EQ(log.count(kIncompleteAny), 0);
    EXPECT_EQ(log.count("The point cloud is empty: no stereo calibration was loaded"), 6);
    rt.stop();
}

// Healthy shots one after the other: both cameras take every edge of the
// projector's line at the time it rose, however late the simulation hands
// it to each camera on a busy machine, so no shot is refused. The count is
// kept small for the suite; STRUCTLIGHT_HEALTHY_SHOTS asks for more (the
// run on two loaded cores in bench/README.md).
TEST(StructLightShot, HealthyShotsAreNeverRefused) {
    const char* asked = std::getenv("STRUCTLIGHT_HEALTHY_SHOTS");
    const int shots = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 12;
    useSmallCameras();
    // No stereo calibration: each pass ends at once with an empty cloud.
    std::filesystem::remove(workspace() + "/config/stereo_camera_internl.json");
    TestRuntime t;
    auto& log = t.log;
    auto& rt = t.rt;
    // A frame lost shows within the case's time, not after minutes.
    Peer::setShotDeadline(rt, std::chrono::seconds(30));
    ASSERT_TRUE(t.start());
    sim::clearEvents();
    for (int i = 0; i < shots; ++i) {
        ASSERT_EQ(rt.triggerPhoto(), 0) << i;  // waits for the pass of the shot before
    }
    ASSERT_TRUE(eventually([&] { return log.count(kReconstructing) + log.count(kIncompleteAny) == shots; }));
    rt.stop();
    EXPECT_EQ(log.count(kIncompleteAny), 0);
    EXPECT_EQ(log.count(kReconstructing), shots);
    // A healthy head: no camera took a trigger twice, lost one or ignored one.
    int camera_faults = 0;
    for (const auto& line : sim::events()) {
        camera_faults += line.find(" trigger ") != std::string::npos && line.find(" camera ") != std::string::npos;
    }
    EXPECT_EQ(camera_faults, 0);
}

// A save slower than twice the shot deadline: the next shot, armed and
// complete while the detection thread still writes the file before, is
// its own pass's, not a request's to take over. Three recordings give three
// files, each in a second of its own.
TEST(StructLightShot, SlowSaveLosesNoShot) {
    using namespace std::chrono_literals;
    useSmallCameras();
    TestRuntime t;
    auto& log = t.log;
    auto& rt = t.rt;
    constexpr auto kDeadline = 3s;
    Peer::setShotDeadline(rt, kDeadline);
    ASSERT_TRUE(t.start());
    removeCloudFiles();
    int saves = 0;
    // A file takes its name from the second it is written in and replaces
    // one of that name; each save waits until its name is free, read on the
    // clock the name is read on (time() runs on a coarser clock that can
    // still show the second before).
    const auto name_free = [] {
        return !fs::exists(fs::path(workspace()) / "data" / today() /
                           ("point_cloud" + getSystemTimestamp("%H%M%S") + ".txt"));
    };
    Peer::setBeforeCloudWrite(rt, [&] {
        if (saves++ == 0) {
            // The first save lasts until the second shot holds all its
            // frames and then for more than twice the deadline.
            eventually([&] {
                return Peer::shotImages(rt) ==
                       std::make_pair(VisionStructLightImpl::ShotFrames, VisionStructLightImpl::ShotFrames);
            });
            std::this_thread::sleep_for(kDeadline * 5 / 2);
        }
        eventually(name_free);
    });
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rt.recordPointCloud(), 0) << i;
    }
    ASSERT_TRUE(eventually([&] { return log.count(kSaved) == 3; }));
    EXPECT_EQ(log.count("was never ended"), 0);
    EXPECT_EQ(log.count(kIncompleteAny), 0);
    EXPECT_EQ(log.count(kReconstructing), 3);
    EXPECT_EQ(cloudFiles().size(), 3u);
    EXPECT_TRUE(eventually([&] { return !Peer::recordPending(rt); }));
    rt.stop();
}

// Shots whose cameras lose or double a trigger. Each row names the cameras'
// faults and what the shot must come to.
enum class Outcome {
    DeadlineThenNextSaved,  // short of 24 frames: Warning at the deadline, next complete shot saved
    WarnedWithAllImages,    // 24 frames split 13/11: no reconstruction, a Warning with both counts
    StoppedMidShot,         // stop() while the shot waits: the thread ends
};

struct FaultRow {
    const char* name;
    json left_faults;
    json right_faults;
    Outcome outcome;
};

void PrintTo(const FaultRow& row, std::ostream* os) {
    *os << row.name;
}

class StructLightShotFaults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(StructLightShotFaults, CamerasComeBackAndRecordingIsKept) {
    const FaultRow& row = GetParam();
    useSmallCameras(row.left_faults, row.right_faults);
    TestRuntime t;
    auto& log = t.log;
    auto& rt = t.rt;
    if (row.outcome == Outcome::DeadlineThenNextSaved) {
        Peer::setShotDeadline(rt, std::chrono::seconds(8));
    }
    ASSERT_TRUE(t.start());

    if (row.outcome == Outcome::DeadlineThenNextSaved) {
        // The right camera loses every 13th trigger: one edge fired by hand
        // puts the lost one into the first shot (its 13th) and none into
        // the second (its 14th to 25th).
        auto& hub = CameraHub::Instance();
        const std::string right = idOf("SN-R");
        ASSERT_EQ(hub.setEnumValueByString(right, "TriggerMode", "On"), 0);
        ASSERT_EQ(hub.setEnumValueByString(right, "TriggerSource", "Line2"), 0);
        sim::emitTrigger(sim::kProjectorTriggerLine, -1);
        ASSERT_EQ(hub.setEnumValueByString(right, "TriggerMode", "Off"), 0);
    }

    ASSERT_EQ(rt.recordPointCloud(), 0);
    EXPECT_EQ(Peer::cameraMode(rt), Trigger);
    switch (row.outcome) {
        case Outcome::DeadlineThenNextSaved: {
            ASSERT_TRUE(log.waitFor(kIncomplete));
            EXPECT_EQ(log.count("12 left and 11 right images"), 1);
            EXPECT_EQ(log.count(kStaysPending), 1);
            EXPECT_TRUE(backToContinuous(rt));
            EXPECT_TRUE(Peer::recordPending(rt));
            EXPECT_EQ(Peer::shotImages(rt), std::make_pair(size_t{0}, size_t{0}));
            EXPECT_EQ(log.count(kReconstructing), 0);
            EXPECT_TRUE(cloudFiles().empty());
            // A plain shot now completes and is saved for the pending
            // recording, which its file names.
            ASSERT_EQ(rt.triggerPhoto(), 0);
            ASSERT_TRUE(log.waitFor(kSaved));
            EXPECT_EQ(log.count("image_left_.size(),12"), 1);
            EXPECT_EQ(log.count("image_right_.size(),12"), 1);
            EXPECT_EQ(cloudFiles().size(), 1u);
            EXPECT_TRUE(backToContinuous(rt));
            EXPECT_TRUE(eventually([&] { return !Peer::recordPending(rt); }));  // cleared after the file
            EXPECT_EQ(log.count(kIncomplete), 1);
            EXPECT_TRUE(log.waitFor(kAnswers));  // the line after the file's
            EXPECT_EQ(log.count(kAnswers), 1);
            break;
        }
        case Outcome::WarnedWithAllImages: {
            ASSERT_TRUE(log.waitFor(kIncompleteAny));
            EXPECT_EQ(log.count("13 left and 11 right images of 12 each"), 1);
            EXPECT_EQ(log.count(kStaysPending), 1);
            EXPECT_TRUE(backToContinuous(rt));
            EXPECT_TRUE(Peer::recordPending(rt));
            EXPECT_EQ(log.count(kIncompleteAny), 1);
            EXPECT_EQ(log.count(kReconstructing), 0);
            EXPECT_TRUE(cloudFiles().empty());
            break;
        }
        case Outcome::StoppedMidShot: {
            ASSERT_TRUE(eventually([&] { return Peer::shotImages(rt).first == VisionStructLightImpl::ShotFrames; }));
            rt.stop();
            EXPECT_EQ(log.count(kThreadExit), 1);
            EXPECT_EQ(log.count(kIncompleteAny), 0);
            EXPECT_EQ(log.count(kReconstructing), 0);
            return;
        }
    }
    rt.stop();
    EXPECT_EQ(log.count(kThreadExit), 1);
}

INSTANTIATE_TEST_SUITE_P(
    StructLight, StructLightShotFaults,
    ::testing::Values(FaultRow{"Lost12of11", json::object(), {{"drop_trigger_every", 13}},
                               Outcome::DeadlineThenNextSaved},
                      FaultRow{"Doubled13Lost11", {{"extra_trigger_every", 12}}, {{"drop_trigger_every", 12}},
                               Outcome::WarnedWithAllImages},
                      FaultRow{"StopWhileWaiting", json::object(), {{"drop_trigger_every", 1}},
                               Outcome::StoppedMidShot}),
    [](const ::testing::TestParamInfo<FaultRow>& i) { return std::string(i.param.name); });

// The detection thread looks at the shot only after all its frames came: it
// counts them rather than clearing them, and reconstructs. The runtime is
// not started (no camera): frames are handed over as the camera layer does.
// The calibration is missing, so the reconstruction fails and the pending
// recording writes an empty file, never the previous cloud.
TEST(StructLightShot, LateDetectionThreadLosesNoFrame) {
    structlight_test::useCameras({});
    std::filesystem::remove(workspace() + "/config/stereo_camera_internl.json");
    TestRuntime t;
    auto& log = t.log;
    auto& rt = t.rt;
    Peer::setCloud(rt, {{1.0f, 2.0f, 3.0f}});
    ASSERT_EQ(rt.recordPointCloud(), 0);
    for (size_t i = 0; i < VisionStructLightImpl::ShotFrames; ++i) {
        deliver(rt, true);
        deliver(rt, false);
    }
    EXPECT_EQ(Peer::shotImages(rt), std::make_pair(size_t{12}, size_t{12}));
    Peer::startThread(rt);
    ASSERT_TRUE(log.waitFor(kSaved));
    EXPECT_EQ(log.count("image_left_.size(),12"), 1);
    const auto files = cloudFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(runtime_test::readFile(files[0].string()), "");
    EXPECT_TRUE(Peer::cloud(rt).empty());
    EXPECT_TRUE(eventually([&] { return !Peer::recordPending(rt); }));  // cleared after the file
    EXPECT_EQ(Peer::cameraMode(rt), Continuous);
    rt.stop();
    EXPECT_EQ(log.count(kThreadExit), 1);
}

// The free-space check: below 10 % a Warning and -1 with no shot, at 10 %
// a shot; a query that fails is an error out of the call, nothing changed.
TEST(StructLightRecording, FreeSpaceThreshold) {
    structlight_test::useCameras({});
    TestRuntime t;
    auto& log = t.log;
    auto& rt = t.rt;
    Peer::setFreeSpace(rt, [] { return 9.9; });
    EXPECT_EQ(rt.recordPointCloud(), -1);
    EXPECT_EQ(log.count("Not enough Storage space,storage space availability is 9.9 %,less than 10 %"), 1);
    EXPECT_FALSE(Peer::recordPending(rt));
    EXPECT_EQ(Peer::cameraMode(rt), Continuous);

    Peer::setFreeSpace(rt, []() -> double { throw std::system_error(std::make_error_code(std::errc::io_error)); });
    EXPECT_THROW(rt.recordPointCloud(), std::system_error);
    EXPECT_FALSE(Peer::recordPending(rt));
    EXPECT_EQ(Peer::cameraMode(rt), Continuous);

    Peer::setFreeSpace(rt, [] { return 10.0; });
    EXPECT_EQ(rt.recordPointCloud(), 0);
    EXPECT_TRUE(Peer::recordPending(rt));
    EXPECT_EQ(Peer::cameraMode(rt), Trigger);
    EXPECT_EQ(log.count("Not enough Storage space"), 1);
}

// Files: two saves in the same second leave the second cloud, with a
// Warning naming the file; a file that
// cannot be opened is an Error and -1 with nothing written; a data folder
// that cannot be made is an Error and no crash. A recorded shot whose file
// cannot be opened still ends the recording.
TEST(StructLightRecording, SameSecondReplacementAndUnwritableFiles) {
    structlight_test::useCameras({});
    TestRuntime t;
    auto& log = t.log;
    auto& rt = t.rt;
    for (;;) {
        removeCloudFiles();
        const std::time_t before = nowSecond();
        ASSERT_EQ(rt.savePointCloud({{1.5f, -2.25f, 300.0f}}), 0);
        ASSERT_EQ(rt.savePointCloud({{-1.0f, 0.5f, 2.0f}}), 0);
        if (nowSecond() == before) {
            break;  // both in one second: one name
        }
    }
    auto files = cloudFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(runtime_test::readFile(files[0].string()), "-1.000000 0.500000 2.000000\n");
    // The replacement is told, naming the file; a save of a new name is not.
    EXPECT_EQ(log.count("replaced the cloud an earlier save wrote in the same second"), 1);
    EXPECT_EQ(log.count("Point cloud file " + files[0].string() + " replaced the cloud"), 1);

    // Every name of the next minute taken by a folder: no file can be opened.
    removeCloudFiles();
    const fs::path dir = fs::path(workspace()) / "data" / today();
    const std::time_t now = nowSecond();
    for (int s = 0; s < 60; ++s) {
        const std::time_t t = now + s;
        char name[32];
        std::strftime(name, sizeof(name), "point_cloud%H%M%S.txt", std::localtime(&t));
        fs::create_directories(dir / name);
    }
    EXPECT_EQ(rt.savePointCloud({{1.0f, 2.0f, 3.0f}}), -1);
    EXPECT_EQ(log.count("Failed to write the point cloud file: "), 1);
    EXPECT_EQ(log.count(std::string(".txt: ") + std::strerror(EISDIR)), 1);
    ASSERT_EQ(rt.recordPointCloud(), 0);
    for (size_t i = 0; i < VisionStructLightImpl::ShotFrames; ++i) {
        deliver(rt, true);
        deliver(rt, false);
    }
    Peer::startThread(rt);
    ASSERT_TRUE(eventually([&] { return log.count("Failed to write the point cloud file: ") == 2; }));
    EXPECT_TRUE(eventually([&] { return !Peer::recordPending(rt); }));
    for (const auto& f : cloudFiles()) {
        EXPECT_TRUE(fs::is_directory(f)) << f;
    }
    rt.stop();

    fs::remove_all(fs::path(workspace()) / "data");
    runtime_test::writeFile(workspace() + "/data", "not a folder");
    EXPECT_EQ(rt.savePointCloud({{1.0f, 2.0f, 3.0f}}), 0);
    EXPECT_EQ(log.count("Failed to create directory: "), 1);
}

// A data folder on a file system of its own (a tmpfs mounted over it in
// this test's mount namespace). Each row: the mount's options, bytes that
// fill it, the error that stops the day's folder and the file, and whether
// a recording is refused for the free space.
struct DataMountRow {
    const char* name;
    const char* options;
    size_t fill_bytes;
    int folder_errno;  // 0: the day's folder is made
    int file_errno;    // 0: the file is written
    bool refused;
};

void PrintTo(const DataMountRow& row, std::ostream* os) {
    *os << row.name;
}

class StructLightDataMount : public ::testing::TestWithParam<DataMountRow> {};

TEST_P(StructLightDataMount, SaveSaysWhyAndSpaceIsThatOfData) {
    const DataMountRow& row = GetParam();
    structlight_test::useCameras({});
    TestRuntime t;
    auto& log = t.log;
    auto& rt = t.rt;
    const std::string data = workspace() + "/data";
    fs::remove_all(data);
    fs::create_directories(data);
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, row.options) != 0) {
        GTEST_SKIP() << "no tmpfs over " << data << ": " << std::strerror(errno);
    }
    if (row.fill_bytes > 0) {
        std::FILE* f = std::fopen((data + "/fill").c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::vector<char> bytes(row.fill_bytes, 'x');
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    const std::string day_dir = data + "/" + today();
    const std::string failed = "Failed to write the point cloud file: " + day_dir + "/point_cloud";
    const int saved = rt.savePointCloud({{1.0f, 2.0f, 3.0f}});
    if (row.file_errno == 0) {
        EXPECT_EQ(saved, 0);
        EXPECT_EQ(cloudFiles().size(), 1u);
        EXPECT_EQ(log.count("Failed to "), 0);
    } else {
        const std::string why = std::strerror(row.file_errno);
        EXPECT_EQ(log.count(failed), 1);
        EXPECT_EQ(log.count(".txt: " + why), 1);
        EXPECT_EQ(log.count("Failed to create directory: " + day_dir + ": " + why), row.folder_errno != 0 ? 1 : 0);
        EXPECT_TRUE(cloudFiles().empty());
        EXPECT_EQ(fs::exists(day_dir), row.folder_errno == 0);
    }

    // The free space asked is that of data/, not of "/".
    Peer::setFreeSpace(rt, nullptr);
    const int recorded = rt.recordPointCloud();
    EXPECT_EQ(recorded, row.refused ? -1 : 0);
    EXPECT_EQ(log.count("Not enough Storage space,storage space availability is "), row.refused ? 1 : 0);
    EXPECT_EQ(Peer::recordPending(rt), !row.refused);
    ::umount2(data.c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(
    StructLight, StructLightDataMount,
    ::testing::Values(DataMountRow{"ReadOnly", "ro,size=1m", 0, EROFS, EROFS, false},
                      DataMountRow{"NoInodeLeft", "size=1m,nr_inodes=1", 0, ENOSPC, ENOSPC, false},
                      DataMountRow{"Full", "size=64k", 64 * 1024, 0, ENOSPC, true},
                      DataMountRow{"NinetyFivePercentFull", "size=1m", 950 * 1024, 0, 0, true},
                      DataMountRow{"Roomy", "size=1m", 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<DataMountRow>& i) { return std::string(i.param.name); });

// Shots, recordings, openDlp, per-camera setters and stop() at once (run
// under the thread sanitizer as well): passes complete while the others
// run, nothing hangs, and the thread ends.
TEST(StructLightConcurrency, ShotsSettersAndStopAtOnce) {
    useSmallCameras();
    TestRuntime t;
    auto& log = t.log;
    auto& rt = t.rt;
    // Two shooters re-arm each other's shots: a shot cut short ends at its
    // deadline rather than after the test.
    Peer::setShotDeadline(rt, std::chrono::seconds(2));
    ASSERT_TRUE(t.start());
    std::atomic<bool> go{true};
    auto settled = [&] {
        while (go && Peer::cameraMode(rt) == Trigger) {
            std::this_thread::yield();
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (go) {
            rt.triggerPhoto();
            settled();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; go; ++i) {
            rt.recordPointCloud();
            settled();
            if (i % 4 == 3) {
                rt.openDlp(true);
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; go; ++i) {
            rt.setExposure(i % 2 ? "left" : "right", 20000.0f + static_cast<float>(i % 7));
            rt.setGain("l", 1.0f);
            rt.getFrameRate("R");
            rt.getCameraMode("left");
        }
    });
    EXPECT_TRUE(eventually([&] { return log.count(kReconstructing) >= 3; }));
    rt.stop();
    go = false;
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(log.count(kThreadExit), 1);
}
