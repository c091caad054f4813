#pragma once
// Simulated industrial cameras of the sensor head.
//
// The description's "cameras" list describes them; without the key the
// default head of the device type is used (one line-laser camera, or a left
// and a right camera); an empty list means no camera. Keys of one camera, all
// optional: "serial", "vendor", "model", "user_id", "class" ("GEV", "U3V" or
// the class number), "access" (0..3), "ip", "mac", "nic_ip", "width_max",
// "height_max", "width", "height", "pixel_format" (a name of pixelFormatCode),
// "max_frame_rate" (read-out limit), "temperature", "frames" (image files
// (binary PGM/PPM) in the BRONTAL_SIM directory, played in turn), and
// "faults": "unplugged" (never found), "open_error" (status of every open),
// "incomplete_every" (every n-th frame incomplete), "drop_trigger_every",
// "extra_trigger_every" (every n-th trigger lost / doubled),
// "unplug_after_frames" (goes offline after n frames).
//
// Observation: "cameras.json" in the BRONTAL_SIM directory (and
// cameraStates() in-process) holds each camera's state and counters; the
// event log gets "camera" lines for opening, streaming and triggers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pixel_format/gvsp_pixel_type.h"

namespace sim {

struct CameraSpec {
    int index = 0;  // position in the description; 0 is the line-laser or left camera
    std::string serial;
    std::string vendor;
    std::string model;
    std::string user_id;
    int device_class = 2;
    int access = 1;
    std::string ip;
    std::string mac;
    std::string nic_ip;
    int width_max = 1280;
    int height_max = 1024;
    int width = 1280;
    int height = 1024;
    uint32_t pixel_format = gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono8);
    double max_frame_rate = 90.0;
    double temperature = 42.5;
    std::vector<std::string> frames;
    bool unplugged = false;
    int open_error = 0;
    int incomplete_every = 0;
    int drop_trigger_every = 0;
    int extra_trigger_every = 0;
    int unplug_after_frames = 0;
    nlohmann::json description = nlohmann::json::object();
};

// The cameras of the current description (unplugged ones included).
std::vector<CameraSpec> cameraSpecs();

// Pixel-format code by name ("Mono8", "BayerRG12", "RGB8", "YUV422_8", ...);
// 0 for an unknown name.
uint32_t pixelFormatCode(const std::string& name);

// One frame as the camera's transport delivers it; data is valid only during
// the sink call and is overwritten right after it.
struct RawFrame {
    int status = 0;  // 0 complete, -1 incomplete
    const uint8_t* data = nullptr;
    size_t size = 0;
    int width = 0;
    int height = 0;
    uint32_t pixel_format = 0;
    uint64_t frame_id = 0;
    uint64_t timestamp = 0;
    int offset_x = 0;
    int offset_y = 0;
};
using FrameSink = std::function<void(const RawFrame&)>;

// One camera device. Results are the camera library's status codes. Features
// are addressed by their library codes.
class SimCamera {
public:
    explicit SimCamera(const CameraSpec& spec);
    ~SimCamera();
    SimCamera(const SimCamera&) = delete;
    SimCamera& operator=(const SimCamera&) = delete;

    const CameraSpec& spec() const;
    int open();
    int close();
    bool isOpen() const;
    // Replaces the sink; waits for a sink call in flight unless called from it.
    void setSink(FrameSink sink);
    int streamOn();
    // Waits for a sink call in flight; refused on the capture thread.
    int streamOff();
    bool isStreaming() const;
    // Gone from the bus (an unplug fault struck).
    bool isOffline() const;

    int command(uint32_t feature);
    int getInt(uint32_t feature, int64_t& value);
    int setInt(uint32_t feature, int64_t value);
    int getFloat(uint32_t feature, double& value);
    int setFloat(uint32_t feature, double value);
    int getEnum(uint32_t feature, int64_t& value);
    int setEnum(uint32_t feature, int64_t value);
    int getBool(uint32_t feature, bool& value);
    int setBool(uint32_t feature, bool value);

    // Text of the reason for the last refused call of this camera.
    std::string lastError() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// States of the cameras that exist now, keyed by serial number.
nlohmann::json cameraStates();

}  // namespace sim
