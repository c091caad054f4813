#pragma once
// What the runtime's tests share: a fresh work space per test process, a
// capture of the "Brontal" log, frames handed over as the camera layer does,
// and white-box access to the runtime.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "line_laser_weld_impl.h"
#include "pixel_format/gvsp_pixel_type.h"
#include "support/files.h"
#include "support/wait.h"

namespace runtime_test {

using Mat4 = std::array<std::array<double, 4>, 4>;

inline Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 c{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 4; ++k) {
                c[i][j] += a[i][k] * b[k][j];
            }
        }
    }
    return c;
}

// Pose {x, y, z, rx, ry, rz} in millimetres and degrees, R = Rz * Ry * Rx.
inline Mat4 poseMatrix(const std::vector<double>& p) {
    const double d = M_PI / 180.0;
    const double cx = std::cos(p[3] * d), sx = std::sin(p[3] * d);
    const double cy = std::cos(p[4] * d), sy = std::sin(p[4] * d);
    const double cz = std::cos(p[5] * d), sz = std::sin(p[5] * d);
    const Mat4 rx{{{1, 0, 0, 0}, {0, cx, -sx, 0}, {0, sx, cx, 0}, {0, 0, 0, 1}}};
    const Mat4 ry{{{cy, 0, sy, 0}, {0, 1, 0, 0}, {-sy, 0, cy, 0}, {0, 0, 0, 1}}};
    const Mat4 rz{{{cz, -sz, 0, 0}, {sz, cz, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    Mat4 m = multiply(rz, multiply(ry, rx));
    m[0][3] = p[0];
    m[1][3] = p[1];
    m[2][3] = p[2];
    return m;
}

inline Mat4 rigidInverse(const Mat4& m) {
    Mat4 r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i][j] = m[j][i];
        }
        for (int j = 0; j < 3; ++j) {
            r[i][3] -= m[j][i] * m[j][3];
        }
    }
    r[3][3] = 1.0;
    return r;
}

inline std::vector<double> transformPoint(const Mat4& m, const std::vector<double>& p) {
    std::vector<double> out(3);
    for (int i = 0; i < 3; ++i) {
        out[i] = m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2] + m[i][3];
    }
    return out;
}

// The pose list of a rigid transform, the inverse of poseMatrix.
inline std::vector<double> poseOfMatrix(const Mat4& m) {
    const double d = 180.0 / M_PI;
    return {m[0][3], m[1][3], m[2][3], std::atan2(m[2][1], m[2][2]) * d,
            std::asin(std::max(-1.0, std::min(1.0, -m[2][0]))) * d, std::atan2(m[1][0], m[0][0]) * d};
}

// Waits (without a timing claim) until the predicate holds; false after the
// watchdog's 30 s.
inline bool eventually(const std::function<bool()>& predicate) { return testing_support::waitFor(predicate); }

// The whole file, empty when it cannot be read; the text written, making the
// parent directories.
using testing_support::readFile;
using testing_support::writeFile;

// The work space of this test process (a new temporary directory, set as
// BRONTAL_WS before anything asks the core for it).
const std::string& workspace();

// Collects the formatted messages of the "Brontal" logger (text only) logged
// after the capture was made, whenever the logger's thread writes them.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Waits until a line containing `text` has been logged; false when the
    // watchdog ran out first.
    bool waitFor(const std::string& text);
    // Every line logged since the capture was made and before this call, in
    // order.
    std::vector<std::string> lines();
    int count(const std::string& text);

    class Sink;

private:
    static std::shared_ptr<Sink> processSink();
    std::shared_ptr<Sink> sink_;
    size_t start_;
};

}  // namespace runtime_test

// White-box access for the tests.
class VisionLineLaserImplPeer {
public:
    static size_t queued(VisionLineLaserImpl& rt) { return rt.image_buffer_.size(); }
    static void popFrame(VisionLineLaserImpl& rt) { rt.image_buffer_.dropOldest(); }
    static tamo_vision::Bitmap oldestQueued(VisionLineLaserImpl& rt) { return rt.image_buffer_.oldest(); }
    static tamo_vision::Bitmap imageNow(VisionLineLaserImpl& rt) { return rt.image_buffer_.current(); }
    static tamo_vision::BitmapPool::Stats framePool(VisionLineLaserImpl& rt) { return rt.image_buffer_.poolStats(); }
    static globals& streams() { return VisionLineLaserImpl::global_; }
    static void setClock(VisionLineLaserImpl& rt, double (*clock)()) { rt.clock_ = clock; }
    static void startThread(VisionLineLaserImpl& rt) { rt.detection_.start([&rt] { rt.exec(); }); }
    static void setResult(VisionLineLaserImpl& rt, const WeldPointInfo& info) {
        setResultStamped(rt, info, rt.weld_result_.snapshot()->stamp);
    }
    // A detection result as if published from a frame captured at `stamp`.
    static void setResultStamped(VisionLineLaserImpl& rt, const WeldPointInfo& info, double stamp) {
        WeldSnapshot next = *rt.weld_result_.snapshot();
        next.plane_target = info;
        next.stamp = stamp;
        rt.weld_result_.publish(std::move(next), rt.weld_result_.ok());
    }
    static std::vector<double> handEyeFeature(VisionLineLaserImpl& rt) {
        return rt.hand_eye_calibration_->featurePoint();
    }
    static size_t handEyePoses(VisionLineLaserImpl& rt) { return rt.hand_eye_calibration_->robotPoses().size(); }
    static size_t handEyeLaserPoints(VisionLineLaserImpl& rt) { return rt.hand_eye_calibration_->laserPoints().size(); }
    static std::mutex& pipelineLock(VisionLineLaserImpl& rt) { return rt.pipeline_->mtx_; }
    static LineStructureCameraCalibrator& lineCalibrator(VisionLineLaserImpl& rt) {
        return *rt.pipeline_->lineCalibrator();
    }
    static void setCameraId(VisionLineLaserImpl& rt, const std::string& id) { rt.used_camera_id_ = id; }
};

namespace runtime_test {

constexpr uint64_t kMono8 = gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono8);

// A frame as the camera layer describes it to a runtime's callback.
inline FrameInfo frameOf(int width, int height, uint8_t* pixels, uint64_t type = kMono8) {
    FrameInfo info{};
    info.width = static_cast<uint16_t>(width);
    info.height = static_cast<uint16_t>(height);
    info.pixelType = type;
    info.pdata = pixels;
    return info;
}

// Hands one frame to the runtime as the camera layer does.
inline void deliverFrame(VisionLineLaserImpl& rt, int width, int height, uint8_t* pixels, uint64_t type = kMono8) {
    FrameInfo info = frameOf(width, height, pixels, type);
    rt.callbackCamera(&info);
}

// Lets the detection thread take every queued frame, then stops it; after
// stop() returns the last frame taken has been processed completely.
inline void drainAndStop(VisionLineLaserImpl& rt) {
    while (VisionLineLaserImplPeer::queued(rt) > 0) {
        std::this_thread::yield();
    }
    rt.stop();
}

}  // namespace runtime_test
