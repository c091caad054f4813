#pragma once
// What the parts of the simulated sensor head share: the description read from
// the BRONTAL_SIM directory, the observation files written there, and the
// signals that cross parts (laser state, trigger edges, the frame source).
// Only code under platform/ includes this header.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

// The BRONTAL_SIM directory, or empty when the variable is unset.
std::string directory();

// The parsed "description.json" of that directory; an empty object when there
// is none. Tests may replace it in-process (unit tests without a directory).
const nlohmann::json& description();
void setDescription(const nlohmann::json& description);

// One line "<monotonic seconds> <category> <text>" appended to events.log in
// the BRONTAL_SIM directory (nothing without one), and kept in memory for
// in-process queries (the newest kMaxEventsKept, so a long run stays bounded).
// The process's first line there starts the file afresh: the log holds one
// run of the head. The file stays open; each line is flushed as it is logged.
constexpr std::size_t kMaxEventsKept = 100000;
void logEvent(const std::string& category, const std::string& text);
std::vector<std::string> events();
void clearEvents();

// Writes a JSON document (or its text, as dump(2) gives it) atomically
// (temporary file, rename) into the BRONTAL_SIM directory under the given
// name; nothing without a directory. True once the file is in place.
bool writeStateFile(const std::string& name, const nlohmann::json& state);
bool writeStateFile(const std::string& name, const std::string& text);

// Device type whose built-in default head is simulated when the description does
// not say ("device_type" in it): "LineLaser" (one camera under the laser) or
// "3D_StructLight" (a left and a right camera with the projector). Tests set
// it in-process; "LineLaser" until then.
void setDeviceType(const std::string& type);
std::string deviceType();

// Laser output of the board as the cameras see it.
struct LaserState {
    bool enabled = false;
    double duty = 0.0;  // 0..1
};
void setLaserState(const LaserState& state);
LaserState laserState();

// The pattern the projector casts now (-1: dark): what a free-running camera
// sees. A sequence started and paused at once holds its first pattern.
void setProjectedPattern(int pattern_index);
int projectedPattern();

// Hardware trigger lines to the cameras. A pattern index of -1 means a plain edge.
// The projector's Trigger Out 2 is wired to input line 2 ("Line2") of both cameras.
// An edge carries the time it rose: every camera on the line takes it at
// that time, however late the simulation hands it to each one.
constexpr int kProjectorTriggerLine = 2;
using TriggerHandler = std::function<void(int line, int pattern_index)>;
using EdgeHandler = std::function<void(int line, int pattern_index, std::chrono::steady_clock::time_point rose)>;
int subscribeTrigger(TriggerHandler handler);  // returns a token
int subscribeEdges(EdgeHandler handler);       // returns a token
void unsubscribeTrigger(int token);
void emitTrigger(int line, int pattern_index);  // an edge rising now
void emitTrigger(int line, int pattern_index, std::chrono::steady_clock::time_point rose);

// An image as a frame source renders it: 1 (grey) or 3 (R, G, B) channels, 8 bits.
struct Image {
    int width = 0;
    int height = 0;
    int channels = 1;
    std::vector<uint8_t> data;
};

// What a camera asks of its frame source for one frame.
struct FrameRequest {
    int camera_index = 0;        // 0 line-laser or left camera, 1 right camera
    std::string serial;
    int width = 0;
    int height = 0;
    bool colour = false;         // a colour sensor wants 3 channels
    double exposure_us = 0.0;
    double gain = 0.0;
    LaserState laser;
    int pattern_index = -1;      // projector pattern shown, -1 none
    uint64_t frame_number = 0;
    // Set when the stream stops: a frame still being drawn is given up, so a
    // stream-off returns promptly as a real camera's does.
    const std::atomic<bool>* cancel = nullptr;
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Fills image (size and channels as requested); false when it cannot or
    // the request was cancelled.
    virtual bool render(const FrameRequest& request, Image& image) = 0;
};

// Cameras ask makeFrameSource for their source: the factory set here if any,
// else the default one, which the renderer (platform/sim/render) registers
// when the program links it (every program with the simulated cameras does);
// it answers null for a camera whose description names a "source" other
// than "render". On null, or with neither factory, cameras fall back to their
// own simple pattern. Setting a null factory brings the default back.
using FrameSourceFactory = std::function<std::shared_ptr<FrameSource>(const nlohmann::json& camera_description)>;
void setFrameSourceFactory(FrameSourceFactory factory);
void setDefaultFrameSourceFactory(FrameSourceFactory factory);
std::shared_ptr<FrameSource> makeFrameSource(const nlohmann::json& camera_description);

}  // namespace sim
