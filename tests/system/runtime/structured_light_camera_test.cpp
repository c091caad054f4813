// The structured-light runtime with its two cameras: start-up with one, two
// and three simulated cameras, the settings each camera receives and in what
// order, the camera aliases, the two live streams and the frame path's
// drops. Each case runs in a process and network namespace of its own,
// because a started runtime serves its streams until the process ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "camera_hub/camera_hub.h"
#include "structured_light_3D_weld_impl.h"
#include "sim/sim.h"
#include "support/net.h"
#include "support/runtime_test_support.h"
#include "structured_light_test_support.h"

using nlohmann::json;
using runtime_test::LogCapture;
using runtime_test::eventually;
using runtime_test::workspace;
using testing_support::portOpen;

using structlight_test::Peer;
using structlight_test::featureWrites;
using structlight_test::idOf;
using structlight_test::kNotFound;
using structlight_test::useCameras;

namespace {

// Entry codes of the camera library's enumerations used at start-up.
const char* const kOff = "0";
const char* const kOn = "1";

std::vector<std::string> startUpWrites(bool mirrored) {
    const std::string flag = mirrored ? "true" : "false";
    return {
        std::string("TriggerMode ") + kOff,
        std::string("ExposureAuto ") + kOff,
        std::string("GainAuto ") + kOff,
        std::string("AcquisitionFrameRateMode ") + kOn,
        "AcquisitionFrameRate 60",
        "ExposureTime 60000",
        "ReverseX " + flag,
        "ReverseY " + flag,
    };
}

uint8_t pixels[16 * 8] = {};

void deliver(VisionStructLightImpl& rt, int width, int height, uint8_t* data, uint64_t type) {
    FrameInfo info = runtime_test::frameOf(width, height, data, type);
    rt.callbackL(&info);
}

}  // namespace

// Fewer than two cameras: nothing starts, every per-camera call fails as for
// a camera that is not there, and stop() returns.
TEST(StructLightStart, OneCamera) {
    useCameras({"SN-1"});
    LogCapture log;
    VisionStructLightInternal owner(workspace());
    VisionStructLightImpl& rt = *owner.getImpl();
    rt.start();
    EXPECT_EQ(log.count(kNotFound), 1);
    EXPECT_EQ(log.count("Thread start: "), 0);
    EXPECT_FALSE(CameraHub::Instance().isOpened(idOf("SN-1")));
    EXPECT_FALSE(portOpen(8080));
    EXPECT_FALSE(portOpen(8081));
    EXPECT_EQ(rt.getCameraRealID("left"), "");
    EXPECT_EQ(rt.setExposure("left", 1000.0f), -1);
    EXPECT_EQ(rt.setGain("right", 1.0f), -1);
    EXPECT_EQ(rt.setFrameRate("left", 30.0f), -1);
    EXPECT_EQ(rt.getExposure("left"), 0.0f);
    EXPECT_EQ(rt.getGain("right"), 0.0f);
    EXPECT_EQ(rt.getFrameRate("left"), 0.0f);
    EXPECT_EQ(rt.getCameraMode("left"), Continuous);
    rt.stop();
    EXPECT_EQ(log.count("Thread exit: "), 0);
}

// Three cameras: the two whose identifiers sort first become left and right,
// each brought up with its settings in order, the right one mirrored; the
// third is never opened. Both streams serve, frames reach the detection
// thread from both cameras, and stop() closes the cameras and ends it.
TEST(StructLightStart, ThreeCamerasFeatureSequence) {
    useCameras({"SN-C", "SN-B", "SN-A"});
    sim::clearEvents();
    LogCapture log;
    VisionStructLightInternal owner(workspace());
    VisionStructLightImpl& rt = *owner.getImpl();
    rt.start();
    auto& hub = CameraHub::Instance();
    const std::string left = idOf("SN-A");
    const std::string right = idOf("SN-B");
    const std::string third = idOf("SN-C");
    ASSERT_FALSE(left.empty());
    ASSERT_FALSE(right.empty());
    EXPECT_EQ(rt.getCameraRealID("left"), left);
    EXPECT_EQ(rt.getCameraRealID("right"), right);
    EXPECT_TRUE(hub.isGrabbing(left));
    EXPECT_TRUE(hub.isGrabbing(right));
    EXPECT_FALSE(hub.isOpened(third));

    for (const auto& [serial, mirrored] : {std::pair<std::string, bool>{"SN-A", false}, {"SN-B", true}}) {
        SCOPED_TRACE(serial);
        std::vector<std::string> expected = startUpWrites(mirrored);
        const std::vector<std::string> trigger_prepared{
            "TriggerSource ", "TriggerActivation ", "TriggerDelay 0", "LineSelector ", "LineMode ",
            "LineSource ", "UserOutputSelector ", "UserOutputValue false"};
        const auto writes = featureWrites(serial);
        ASSERT_EQ(writes.size(), expected.size() + trigger_prepared.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(writes[i], expected[i]);
        }
        for (size_t i = 0; i < trigger_prepared.size(); ++i) {
            EXPECT_EQ(writes[expected.size() + i].rfind(trigger_prepared[i], 0), 0u) << writes[expected.size() + i];
        }
    }
    EXPECT_TRUE(featureWrites("SN-C").empty());
    EXPECT_EQ(log.count("SIM SL (SN-A), ReverseX:false"), 1);
    EXPECT_EQ(log.count("SIM SL (SN-B), ReverseX:true"), 1);
    EXPECT_EQ(log.count("SIM SL (SN-B), ReverseY:true"), 1);
    EXPECT_EQ(rt.getExposure("left"), 60000.0f);
    EXPECT_EQ(rt.getCameraMode("right"), Continuous);

    EXPECT_TRUE(eventually([] { return portOpen(8080); }));  // the stream binds on its own thread
    EXPECT_TRUE(eventually([] { return portOpen(8081); }));  // the stream binds on its own thread
    ASSERT_TRUE(log.waitFor("Thread start: 3D_VISION_DETECT"));
    EXPECT_TRUE(eventually([&] { return !Peer::currentLeft(rt).empty() && !Peer::currentRight(rt).empty(); }));

    rt.stop();
    EXPECT_FALSE(hub.isOpened(left));
    EXPECT_FALSE(hub.isOpened(right));
    EXPECT_EQ(log.count("Thread exit: 3D_VISION_DETECT"), 1);
}

// A camera that does not open answers its largest image size with all ones:
// never a buffer size. Both streams take the other camera's size and serve.
TEST(StructLightStart, UnopenedCameraSizesNoStreamBuffer) {
    json d = json::object();
    json right = structlight_test::camera("SN-R");
    right["faults"] = {{"open_error", -8}};
    d["cameras"] = json::array({structlight_test::camera("SN-L"), right});
    sim::setDescription(d);
    LogCapture log;
    VisionStructLightInternal owner(workspace());
    VisionStructLightImpl& rt = *owner.getImpl();
    rt.start();
    EXPECT_EQ(log.count("Camera SIM SL (SN-R) loading failed."), 1);
    const size_t left_size = CameraHub::Instance().getMaxImageSize(idOf("SN-L"));
    EXPECT_EQ(left_size, 1280u * 1024u);
    for (int slot = 0; slot < 2; ++slot) {
        globals& g = Peer::streams();
        pthread_mutex_lock(&g.in[slot].db);
        EXPECT_EQ(g.in[slot].capacity, left_size) << slot;
        pthread_mutex_unlock(&g.in[slot].db);
    }
    EXPECT_TRUE(eventually([] { return portOpen(8080); }));  // the stream binds on its own thread
    EXPECT_TRUE(eventually([] { return portOpen(8081); }));  // the stream binds on its own thread
    rt.stop();
}

// The ten aliases name their camera; anything else is an identifier, and a
// near-alias names no camera.
TEST(StructLightStart, CameraAliases) {
    useCameras({"SN-L", "SN-R"});
    VisionStructLightInternal owner(workspace());
    VisionStructLightImpl& rt = *owner.getImpl();
    rt.start();
    const std::string left = idOf("SN-L");
    const std::string right = idOf("SN-R");
    for (const char* alias : {"l", "L", "left", "Left", "LEFT"}) {
        EXPECT_EQ(rt.getCameraRealID(alias), left) << alias;
    }
    for (const char* alias : {"r", "R", "right", "Right", "RIGHT"}) {
        EXPECT_EQ(rt.getCameraRealID(alias), right) << alias;
    }
    for (const std::string other : {"lEFT", " left", "left ", "Rright", ""}) {
        EXPECT_EQ(rt.getCameraRealID(other), other);
    }
    EXPECT_EQ(rt.getCameraRealID(left), left);

    EXPECT_EQ(rt.setExposure("LEFT", 5000.0f), 0);
    EXPECT_EQ(rt.getExposure(left), 5000.0f);
    EXPECT_EQ(rt.setExposure(left, 7000.0f), 0);
    EXPECT_EQ(rt.getExposure("l"), 7000.0f);
    EXPECT_EQ(rt.getExposure("right"), 60000.0f);  // the other camera untouched
    EXPECT_EQ(rt.setExposure("lEFT", 5000.0f), -1);
    EXPECT_EQ(rt.setGain(" left", 2.0f), -1);
    EXPECT_EQ(rt.setGain("r", 2.0f), 0);
    EXPECT_EQ(rt.getGain("RIGHT"), 2.0f);
    rt.stop();
}

// Frames handed over by hand, without the detection thread: an unsupported
// format is dropped with one Warning per frame, a frame without pixels or of
// zero size silently; past 100 queued frames a frame is dropped and wakes
// nobody.
TEST(StructLightFramePath, DropsAndQueueBound) {
    useCameras({});
    LogCapture log;  // before the first line: the capture joins the logger only then
    VisionStructLightInternal owner(workspace());
    VisionStructLightImpl& rt = *owner.getImpl();
    const uint64_t mono8 = runtime_test::kMono8;
    const std::ptrdiff_t wake_ups = Peer::wakeUps(rt);

    {
        deliver(rt, 16, 8, pixels, 0x01100003);  // Mono10
        deliver(rt, 16, 8, pixels, 0x01100003);
        deliver(rt, 16, 8, nullptr, mono8);
        deliver(rt, 0, 8, pixels, mono8);
        deliver(rt, 16, 0, pixels, mono8);
        EXPECT_EQ(log.count("Camera pixel type is not supported. Type:17825795"), 2);
        EXPECT_EQ(Peer::queuedLeft(rt), 0u);
        EXPECT_EQ(Peer::wakeUps(rt), wake_ups);
    }

    for (size_t i = 0; i <= VisionStructLightImpl::MaxBufferSize; ++i) {
        deliver(rt, 16, 8, pixels, mono8);
    }
    EXPECT_EQ(Peer::queuedLeft(rt), VisionStructLightImpl::MaxBufferSize + 1);
    EXPECT_EQ(Peer::wakeUps(rt), wake_ups + static_cast<std::ptrdiff_t>(VisionStructLightImpl::MaxBufferSize) + 1);
    deliver(rt, 16, 8, pixels, mono8);
    EXPECT_EQ(Peer::queuedLeft(rt), VisionStructLightImpl::MaxBufferSize + 1);
    EXPECT_EQ(Peer::wakeUps(rt), wake_ups + static_cast<std::ptrdiff_t>(VisionStructLightImpl::MaxBufferSize) + 1);
    rt.stop();
}

// A work space without the stereo calibration, or with one that is not JSON:
// the Error is logged and the runtime comes up all the same, and a recorded
// shot writes an empty file.
TEST(StructLightConstruction, StereoFileMissingOrNotJson) {
    useCameras({"SN-L", "SN-R"});
    LogCapture log;
    const std::string file = workspace() + "/config/stereo_camera_internl.json";
    const char* const missing = "\xe5\x8f\x8c\xe7\x9b\xae\xe7\x9b\xb8\xe6\x9c\xba\xe5\x86\x85\xe5\x8f\x82";  // "双目相机内参"
    std::filesystem::remove(file);
    {
        VisionStructLightInternal owner(workspace());
        EXPECT_EQ(owner.getImpl()->getWorkspace(), workspace());
    }
    EXPECT_EQ(log.count(missing), 1);
    runtime_test::writeFile(file, "{ not json");
    VisionStructLightInternal owner(workspace());
    VisionStructLightImpl& rt = *owner.getImpl();
    EXPECT_EQ(log.count(missing), 2);
    rt.start();
    ASSERT_TRUE(log.waitFor("Thread start: 3D_VISION_DETECT"));
    EXPECT_EQ(rt.setExposure("right", 20000.0f), 0);
    // A recorded shot without a calibration: an empty cloud, an empty file.
    Peer::setFreeSpace(rt, structlight_test::plentyOfSpace);
    Peer::setShotDeadline(rt, std::chrono::minutes(5));
    ASSERT_EQ(rt.recordPointCloud(), 0);
    ASSERT_TRUE(log.waitFor("\xe4\xbf\x9d\xe5\xad\x98\xe6\x88\x90\xe5\x8a\x9f"));  // "保存成功"
    rt.stop();
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(workspace() + "/data")) {
        if (e.path().filename().string().rfind("point_cloud", 0) == 0) {
            files.push_back(e.path().string());
        }
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(runtime_test::readFile(files[0]), "");
}
