#pragma once
// Shared set-up of the camera tests: an in-process description of simulated
// cameras and a frame collector with a deadline instead of a timing claim.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "camera_interface/abstract_camera.h"
#include "gxiapi/gxiapi.h"
#include "sim/sim.h"

namespace camtest {

// A camera object that does nothing and succeeds; tests override what they watch.
class StubCamera : public AbstractCamera {
public:
    int open() override { return 0; }
    int close() override { return 0; }
    int startGrab() override { return 0; }
    int stopGrab() override { return 0; }
    bool isOpened() override { return false; }
    bool isGrabbing() const override { return false; }
    size_t getMaxImageSize() override { return 0; }
    int setCommandValue(const char*) override { return 0; }
    int setEnumValue(const char*, int64_t) override { return 0; }
    int getEnumValue(const char*, int64_t&) override { return 0; }
    int setEnumValueByString(const char*, const char*) override { return 0; }
    int getBoolValue(const char*, bool&) override { return 0; }
    int setBoolValue(const char*, bool) override { return 0; }
    int getFloatValue(const char*, float&) override { return 0; }
    int setFloatValue(const char*, float) override { return 0; }
    int getIntValue(const char*, int&) override { return 0; }
    int setIntValue(const char*, int) override { return 0; }
    void deliver(FrameInfo* f) { doFrameCallback(f); }
};

// A small camera of the default vendor; `extra` overrides keys.
inline nlohmann::json camera(const std::string& serial, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json c = {{"serial", serial}, {"vendor", "Daheng Imaging"}, {"model", "SIM M"}, {"class", "GEV"},
                        {"width", 64}, {"height", 48}, {"max_frame_rate", 200.0},
                        {"source", "pattern"}};  // the plain ramp, not the rendered scene
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        c[it.key()] = it.value();
    }
    return c;
}

inline void useCameras(const std::vector<nlohmann::json>& cameras) {
    nlohmann::json d = nlohmann::json::object();
    d["cameras"] = nlohmann::json::array();
    for (const auto& c : cameras) {
        d["cameras"].push_back(c);
    }
    sim::setDescription(d);
    sim::setFrameSourceFactory(nullptr);
    sim::setLaserState({});
}

struct Captured {
    int status;
    int width;
    int height;
    int32_t format;
    uint64_t id;
    uint64_t timestamp;
    std::vector<uint8_t> bytes;
};

// Collects frames delivered to a capture callback.
class Collector {
public:
    static void onFrame(GX_FRAME_CALLBACK_PARAM* f) {
        auto* self = static_cast<Collector*>(f->pUserParam);
        Captured c{f->status, f->nWidth, f->nHeight, f->nPixelFormat, f->nFrameID, f->nTimestamp, {}};
        const auto* p = static_cast<const uint8_t*>(f->pImgBuf);
        c.bytes.assign(p, p + f->nImgSize);
        std::lock_guard<std::mutex> lock(self->mtx_);
        self->frames_.push_back(std::move(c));
        self->last_ptr_ = p;
        self->cv_.notify_all();
    }
    // Waits (at most a generous deadline) until n frames arrived.
    bool waitFor(size_t n, std::chrono::seconds deadline = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mtx_);
        return cv_.wait_for(lock, deadline, [&] { return frames_.size() >= n; });
    }
    std::vector<Captured> frames() {
        std::lock_guard<std::mutex> lock(mtx_);
        return frames_;
    }
    const uint8_t* lastPointer() {
        std::lock_guard<std::mutex> lock(mtx_);
        return last_ptr_;
    }

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    std::vector<Captured> frames_;
    const uint8_t* last_ptr_ = nullptr;
};

}  // namespace camtest
