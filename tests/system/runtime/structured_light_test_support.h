#pragma once
// What the structured-light runtime's tests share: white-box access, the
// simulated cameras by description, the feature writes each camera took, and
// the comparison of a cloud with the simulated scene.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera_hub/camera_hub.h"
#include "global/calibration_file.h"
#include "structured_light_3D_weld_impl.h"
#include "sim/sim.h"
#include "sim/stereo_render.h"
#include "support/runtime_test_support.h"
#include "vorla/stereo.h"

// White-box access for the tests.
class VisionStructLightImplPeer {
public:
    static size_t queuedLeft(VisionStructLightImpl& rt) { return rt.image_buffer_l_.size(); }
    static tamo_vision::Bitmap currentLeft(VisionStructLightImpl& rt) { return rt.image_buffer_l_.current(); }
    static tamo_vision::Bitmap currentRight(VisionStructLightImpl& rt) { return rt.image_buffer_r_.current(); }
    static std::ptrdiff_t wakeUps(VisionStructLightImpl& rt) { return rt.detection_.wake().available(); }
    static globals& streams() { return VisionStructLightImpl::global_; }
    static void setFreeSpace(VisionStructLightImpl& rt, FreeSpaceQuery query) { rt.free_space_percent_ = query; }
    static void setShotDeadline(VisionStructLightImpl& rt, std::chrono::milliseconds deadline) {
        rt.shot_.setDeadline(deadline);
    }
    static bool recordPending(VisionStructLightImpl& rt) { return rt.shot_.recordPending(); }
    // Runs on the detection thread before each cloud file is written.
    static void setBeforeCloudWrite(VisionStructLightImpl& rt, std::function<void()> hook) {
        rt.before_cloud_write_ = std::move(hook);
    }
    static CameraMode cameraMode(VisionStructLightImpl& rt) { return rt.camera_mode_; }
    // The detection thread of a runtime that was not started.
    static void startThread(VisionStructLightImpl& rt) { rt.detection_.start([&rt] { rt.exec(); }); }
    // Images in the shot lists (left, right).
    static std::pair<size_t, size_t> shotImages(VisionStructLightImpl& rt) { return rt.shot_.counts(); }
    // The detection thread's cloud: read while it is idle, set before it runs.
    static std::vector<tamo_vision::Point3_<float>> cloud(VisionStructLightImpl& rt) { return rt.point_cloud_; }
    static void setCloud(VisionStructLightImpl& rt, std::vector<tamo_vision::Point3_<float>> cloud) {
        rt.point_cloud_ = std::move(cloud);
    }
};

namespace structlight_test {

using Peer = VisionStructLightImplPeer;

inline const char* const kNotFound = "The camera device was not found\xef\xbc\x81";

inline nlohmann::json camera(const std::string& serial) {
    return {{"serial", serial}, {"vendor", "Daheng Imaging"}, {"model", "SIM SL"}, {"class", "GEV"}};
}

inline void useCameras(const std::vector<std::string>& serials) {
    nlohmann::json d = nlohmann::json::object();
    d["cameras"] = nlohmann::json::array();
    for (const auto& s : serials) {
        d["cameras"].push_back(camera(s));
    }
    sim::setDescription(d);
}

inline std::string idOf(const std::string& serial) {
    for (const auto& id : CameraHub::Instance().identifiers()) {
        if (id.find(serial) != std::string::npos) {
            return id;
        }
    }
    return "";
}

// The feature writes one camera took, as "<feature> <value>", in order.
inline std::vector<std::string> featureWrites(const std::string& serial) {
    std::vector<std::string> writes;
    for (const auto& line : sim::events()) {
        std::istringstream in(line);
        std::string stamp, category, who;
        in >> stamp >> category >> who;
        if (category != "feature" || who != serial) {
            continue;
        }
        std::string rest;
        std::getline(in, rest);
        writes.push_back(rest.substr(1));
    }
    return writes;
}

// How a cloud in the left camera's frame fits the scene's surfaces.
struct CloudScore {
    size_t points = 0;
    double rms = 0.0;       // mm, of the points within 1 mm of the surface
    double outliers = 0.0;  // share of points further away (or not finite)
    double coverage = 0.0;  // points per left pixel that is lit and seen by both cameras
};

// The comparison with the scene's truth, in one place: the truth of the
// simulated head's scene, each point's distance along its viewing ray.
inline CloudScore scoreAgainstScene(const sim::render::StereoScene& scene,
                                    const std::vector<std::array<double, 3>>& cloud) {
    const sim::render::StereoRenderer renderer(scene);
    size_t wanted = 0;
    for (uint8_t v : renderer.leftLitAndSeen()) {
        wanted += v;
    }
    CloudScore score;
    score.points = cloud.size();
    double sum2 = 0.0;
    size_t near = 0;
    for (const auto& p : cloud) {
        const double len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        double t = 0.0;
        if (!std::isfinite(len) || len == 0.0 || !renderer.castRay({0, 0, 0}, {p[0] / len, p[1] / len, p[2] / len}, t) ||
            std::fabs(len - t) > 1.0) {
            continue;
        }
        sum2 += (len - t) * (len - t);
        ++near;
    }
    score.rms = near > 0 ? std::sqrt(sum2 / static_cast<double>(near)) : 0.0;
    score.outliers = cloud.empty() ? 0.0 : 1.0 - static_cast<double>(near) / static_cast<double>(cloud.size());
    score.coverage = wanted > 0 ? static_cast<double>(cloud.size()) / static_cast<double>(wanted) : 0.0;
    return score;
}

// The true calibration of the simulated head, stored where the runtime reads it.
inline void writeTrueStereoCalibration(const sim::render::StereoScene& head) {
    const auto t = sim::render::stereoTruth(head);
    const tamo_vision::Size2i size{head.left.width, head.left.height};
    const auto q = tamo_vision::disparityToDepthMapping(t.intrinsics_left, t.distortion_left, t.intrinsics_right,
                                                        t.distortion_right, t.rotation, t.translation, size);
    ASSERT_FALSE(q.empty());
    const std::string ws = runtime_test::workspace();
    std::filesystem::create_directories(ws + "/config");
    ASSERT_TRUE(writeStereoCameraInternalParam(ws + "/config/stereo_camera_internl.json", size.width, size.height,
                                               t.intrinsics_left, t.distortion_left, t.intrinsics_right,
                                               t.distortion_right, t.rotation, t.translation, q));
}

// Every line of a point-cloud file as three numbers; a line that does not
// print back the same way from its numbers fails the test.
inline std::vector<std::array<double, 3>> readCloud(const std::filesystem::path& file) {
    std::vector<std::array<double, 3>> cloud;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::array<double, 3> p{};
        char again[256];
        if (std::sscanf(line.c_str(), "%lf %lf %lf", &p[0], &p[1], &p[2]) != 3 ||
            std::snprintf(again, sizeof(again), "%f %f %f", p[0], p[1], p[2]) < 0 || line != again) {
            ADD_FAILURE() << "line " << cloud.size() + 1 << ": " << line;
            break;
        }
        cloud.push_back(p);
    }
    return cloud;
}

inline double plentyOfSpace() { return 50.0; }

// A runtime for the test's work space, its log captured from before its
// first line, recordings never refused for the machine's free space, and a
// shot deadline that a loaded machine does not reach (the cases about the
// deadline set their own).
struct TestRuntime {
    runtime_test::LogCapture log;
    VisionStructLightInternal owner{runtime_test::workspace()};
    VisionStructLightImpl& rt = *owner.getImpl();

    TestRuntime() {
        Peer::setFreeSpace(rt, plentyOfSpace);
        Peer::setShotDeadline(rt, std::chrono::minutes(5));
    }
    // Starts it; false when the detection thread did not come up.
    bool start() {
        rt.start();
        return log.waitFor("Thread start: 3D_VISION_DETECT");
    }
};

}  // namespace structlight_test
