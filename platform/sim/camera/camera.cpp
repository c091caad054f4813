/*
 * Simulates a triggerable camera behind gxiapi-style feature codes. Each SimCamera owns a shared
 * Impl holding its feature table, its streaming flags and a capture thread. Feature getters and
 * setters check each code through lookup and writable under the Impl mutex, keep the last error
 * text and log every accepted write. streamOn subscribes to bus edges, which feed trigger() with
 * timed exposures, and starts captureLoop. The loop renders a frame from the chosen FrameSource
 * with the mutex released, encodes it into the shared transport buffer and hands it to the sink.
 * Every live camera sits in a process-wide registry that is snapshotted into cameras.json, so
 * publishStates must be called with no camera mutex held.
 */
#include "sim/camera.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "features.h"
#include "frame_encoding.h"
#include "frame_sources.h"
#include "gxiapi/gxiapi.h"
#include "sim/sim.h"

namespace sim {

namespace {

// Uses printf's %g, so 12.5 gives "12.5" and 1234567.0 gives "1.23457e+06"; this is the text
// logWrite records for float writes.
std::string formatNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

using Clock = std::chrono::steady_clock;

// Sensor read-out after the exposure, during which triggers are ignored too.
constexpr int64_t kReadoutUs = 2000;

// Never destroyed, like the cameras' library: cameras may close at exit.
std::mutex& registryMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Raw Impl pointers of the live cameras: the constructor inserts one, the destructor erases it,
// and cameraStates walks them under registryMutex.
std::set<SimCamera::Impl*>& registry() {
    static std::set<SimCamera::Impl*>* r = new std::set<SimCamera::Impl*>();
    return *r;
}

// Declared ahead of Impl because captureLoop calls it, while its body needs cameraStates, which is
// defined after Impl.
void publishStates();

}  // namespace

// Shared state of one camera. Fields marked "under mtx" and all SimCamera accessors use mtx; the
// sink fields go under sink_mtx instead. streamOn's edge callback holds only a weak_ptr to this,
// so an edge arriving after the camera is gone finds nothing to lock.
struct SimCamera::Impl : std::enable_shared_from_this<SimCamera::Impl> {
    CameraSpec spec;
    mutable std::mutex mtx;
    std::condition_variable cv;
    cam::FeatureTable features;
    // Each write a feature took goes to the event log as "<serial> <feature>
    // <value>" (an enumeration by its entry's code), so a test sees the order
    // in which the settings reached the camera.
    void logWrite(const cam::Feature& f, const std::string& value) const {
        logEvent("feature", spec.serial + " " + f.name + " " + value);
    }
    // Set by open() and cleared by close(); lookup and streamOn refuse to work while it is false.
    bool open = false;
    // streaming is the state callers see, while running tells captureLoop to go on. An unplug
    // clears only running, so streaming stays true until streamOff joins the thread.
    bool streaming = false;
    bool running = false;
    // Set with running = false by a stream-off: the frame being drawn is
    // given up instead of finished.
    std::atomic<bool> cancel_frame{false};
    // Set only in captureLoop once unplug_after_frames frames are out. From then on open, streamOn
    // and every feature lookup fail with GX_STATUS_OFFLINE, and trigger() drops edges.
    bool offline = false;
    // The sensor is busy from a trigger to the end of its exposure and
    // read-out (simulated time, not the time the simulation takes).
    Clock::time_point busy_until{};
    struct Trigger {
        int pattern;
        Clock::time_point exposure_start;
    };
    std::vector<Trigger> pending;  // accepted triggers not delivered yet
    // Count of frames delivered, which is also the id of the last one, so ids start at 1.
    uint64_t frames = 0;
    uint64_t incomplete = 0;
    // Counts every edge that matched the mode and source, busy-ignored ones included;
    // drop_trigger_every and extra_trigger_every are both taken against this count.
    uint64_t triggers = 0;
    uint64_t triggers_accepted = 0;
    uint64_t triggers_ignored = 0;
    std::string last_error;
    // Token from subscribeEdges, handed to unsubscribeTrigger by streamOff; 0 while not
    // subscribed.
    int trigger_token = 0;
    std::thread capture;
    // Written by the capture thread itself, so setSink and streamOff can tell they were called
    // from inside a sink; reset to the empty id after the join.
    std::atomic<std::thread::id> capture_id{};
    std::mutex sink_mtx;
    FrameSink sink;
    // A sink replaced from inside a sink call takes effect after that call.
    bool sink_deferred = false;
    FrameSink deferred_sink;
    std::shared_ptr<FrameSource> source;
    // The transport buffer; kept after the stream stops, so that a pointer
    // kept past its callback shows the overwritten bytes, not freed memory.
    std::vector<uint8_t> frame_buffer;
    // Zero point of frame timestamps: the time the Impl was built.
    Clock::time_point epoch = Clock::now();
    // Read and written only on the capture thread.
    Clock::time_point last_publish{};

    explicit Impl(const CameraSpec& s) : spec(s), features(s) {}

    double value(uint32_t code) const { return features.value(code); }
    int64_t entry(uint32_t code) const { return features.entry(code); }

    // Frames per second the camera runs at now: the set rate when the rate
    // control is on, never above the read-out limit or 1 / exposure time.
    double effectiveRate() const {
        double rate = spec.max_frame_rate;
        if (entry(GX_ENUM_ACQUISITION_FRAME_RATE_MODE) == 1) {
            rate = std::min(rate, value(GX_FLOAT_ACQUISITION_FRAME_RATE));
        }
        return std::min(rate, 1e6 / value(GX_FLOAT_EXPOSURE_TIME));
    }

    // Stores the text for lastError and returns the code unchanged. A later success does not clear
    // it.
    int fail(int code, const std::string& text) {
        last_error = text;
        return code;
    }

    // Finds the feature for a call of kind `kind`; the status when there is none.
    int lookup(uint32_t code, uint32_t kind, cam::Feature*& out) {
        const uint32_t k = code & GX_FEATURE_TYPE_MASK;
        if (k < GX_FEATURE_INT || k > GX_FEATURE_COMMAND) {
            return fail(GX_STATUS_INVALID_PARAMETER, "Invalid feature code");
        }
        if (k != kind) {
            return fail(GX_STATUS_ERROR_TYPE, "Feature is of another type");
        }
        if (!open) {
            return fail(GX_STATUS_INVALID_HANDLE, "Device is not open");
        }
        if (offline) {
            return fail(GX_STATUS_OFFLINE, "Device is offline");
        }
        out = features.find(code);
        if (out == nullptr) {
            return fail(GX_STATUS_NOT_IMPLEMENTED, "Feature is not implemented");
        }
        return GX_STATUS_SUCCESS;
    }

    // Locked-while-grabbing features are refused only while streaming is true, so they can be
    // changed again after streamOff.
    int writable(cam::Feature& f) {
        if (f.read_only) {
            return fail(GX_STATUS_INVALID_ACCESS, std::string(f.name) + " is not writable");
        }
        if (f.locked_while_grabbing && streaming) {
            return fail(GX_STATUS_INVALID_CALL, std::string(f.name) + " is locked while grabbing");
        }
        return GX_STATUS_SUCCESS;
    }

    // Values computed from others; under mtx.
    void refresh() {
        const uint32_t f = static_cast<uint32_t>(entry(GX_ENUM_PIXEL_FORMAT));
        features.at(GX_INT_PAYLOAD_SIZE).number =
            value(GX_INT_WIDTH) * value(GX_INT_HEIGHT) * cam::bytesPerPixel(f);
        features.at(GX_FLOAT_CURRENT_ACQUISITION_FRAME_RATE).number = effectiveRate();
    }

    // Snapshot for the state file; cameraStates calls it with mtx held.
    nlohmann::json state() const {
        const nlohmann::json feats = features.values();
        return {{"open", open},
                {"grabbing", streaming},
                {"offline", offline},
                {"frames", frames},
                {"incomplete", incomplete},
                {"triggers_accepted", triggers_accepted},
                {"triggers_ignored", triggers_ignored},
                {"features", feats}};
    }

    // ---- triggers ---------------------------------------------------------

    // A trigger edge on bus line `line` (-1: the software trigger) that rose
    // at `rose`: the sensor is busy, and exposes, by that time, not by when
    // the simulation got round to this camera. Under mtx.
    void trigger(int line, int pattern, Clock::time_point rose) {
        if (!streaming || offline || entry(GX_ENUM_TRIGGER_MODE) != 1) {
            return;
        }
        const int64_t source = entry(GX_ENUM_TRIGGER_SOURCE);
        if ((line < 0 && source != 0) || (line >= 0 && source != line + 1)) {
            return;
        }
        ++triggers;
        if (rose < busy_until) {
            ++triggers_ignored;
            logEvent("camera", spec.serial + " trigger ignored (busy)");
            return;
        }
        // With drop_trigger_every 4, the 4th, 8th, ... matched edges are lost even when the sensor
        // is idle; the sensor stays free for the next edge.
        if (spec.drop_trigger_every > 0 && triggers % static_cast<uint64_t>(spec.drop_trigger_every) == 0) {
            ++triggers_ignored;
            logEvent("camera", spec.serial + " trigger lost");
            return;
        }
        ++triggers_accepted;
        const Clock::time_point start = rose + std::chrono::microseconds(static_cast<int64_t>(value(GX_FLOAT_TRIGGER_DELAY)));
        busy_until = start + std::chrono::microseconds(static_cast<int64_t>(value(GX_FLOAT_EXPOSURE_TIME)) + kReadoutUs);
        pending.push_back({pattern, start});
        // The extra entry starts at busy_until, right after the first read-out, and busy_until is
        // not moved, so the next edge is checked against the first exposure only.
        if (spec.extra_trigger_every > 0 && triggers % static_cast<uint64_t>(spec.extra_trigger_every) == 0) {
            pending.push_back({pattern, busy_until});
            logEvent("camera", spec.serial + " trigger doubled");
        }
        cv.notify_all();
    }

    // ---- capture ----------------------------------------------------------

    cam::Shot settings() const {
        return {static_cast<int>(value(GX_INT_WIDTH)),
                static_cast<int>(value(GX_INT_HEIGHT)),
                static_cast<int>(value(GX_INT_OFFSET_X)),
                static_cast<int>(value(GX_INT_OFFSET_Y)),
                static_cast<uint32_t>(entry(GX_ENUM_PIXEL_FORMAT)),
                features.at(GX_BOOL_REVERSE_X).flag,
                features.at(GX_BOOL_REVERSE_Y).flag,
                value(GX_FLOAT_EXPOSURE_TIME),
                value(GX_FLOAT_GAIN),
                value(GX_FLOAT_TRIGGER_DELAY)};
    }

    // The predicate looks only at running, so notifications from setEnum, setFloat or trigger() do
    // not cut the wait short; it returns false only when the stream is stopping.
    bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point t) {
        cv.wait_until(lock, t, [this] { return !running; });
        return running;
    }

    // Runs on the capture thread with mtx held except while rendering and while inside the sink.
    // Each turn picks an exposure start, either from the first pending trigger or from the
    // free-run schedule, then renders, encodes, delivers and republishes.
    void captureLoop() {
        capture_id = std::this_thread::get_id();
        std::vector<uint8_t>& buffer = frame_buffer;
        Image rendered;
        Image fitted;
        Clock::time_point next = Clock::now();
        std::unique_lock<std::mutex> lock(mtx);
        while (running) {
            int pattern = -1;
            cam::Shot s = settings();
            Clock::time_point exposure_start;
            if (entry(GX_ENUM_TRIGGER_MODE) == 1) {
                // Trigger mode switched off while waiting: back to free run,
                // or the camera would stay silent until the next trigger.
                cv.wait(lock, [this] {
                    return !running || !pending.empty() || entry(GX_ENUM_TRIGGER_MODE) != 1;
                });
                if (!running) {
                    break;
                }
                if (pending.empty()) {
                    next = Clock::now();
                    continue;
                }
                // The trigger stays at the front of pending until after rendering and is erased
                // only once the frame is counted.
                pattern = pending.front().pattern;
                s = settings();
                exposure_start = pending.front().exposure_start;
                // The frame is there once exposed and read out.
                const auto exposure_end =
                    exposure_start + std::chrono::microseconds(static_cast<int64_t>(s.exposure) + kReadoutUs);
                if (!waitUntil(lock, exposure_end)) {
                    break;
                }
                next = Clock::now();
            } else {
                // At 25 fps each step is 40000 us; steps build on the last target rather than on
                // now, so the rate does not drift by the time spent rendering.
                next += std::chrono::microseconds(static_cast<int64_t>(1e6 / effectiveRate()));
                const auto now = Clock::now();
                if (next < now - std::chrono::milliseconds(200)) {
                    next = now;  // do not race to catch up after a stall
                }
                if (!waitUntil(lock, next)) {
                    break;
                }
                if (entry(GX_ENUM_TRIGGER_MODE) == 1) {
                    continue;  // switched to trigger mode while waiting
                }
                s = settings();
                exposure_start = next;
                // A pattern the projector holds shows in free run too.
                pattern = projectedPattern();
            }
            // frame_number is frames before the increment at delivery, so the request is 0-based
            // while frame_id is 1-based.
            FrameRequest req;
            req.camera_index = spec.index;
            req.serial = spec.serial;
            req.width = s.width;
            req.height = s.height;
            req.colour = cam::isBayer(s.format) || gvsp::isColourClass(gvsp::pixelType(s.format));
            req.exposure_us = s.exposure;
            req.gain = s.gain;
            req.laser = laserState();
            req.pattern_index = pattern;
            req.frame_number = frames;
            req.cancel = &cancel_frame;
            // The shared_ptr copy keeps the source alive while mtx is released. Releasing mtx lets
            // trigger() and feature calls run during rendering; req.cancel points at cancel_frame,
            // which streamOff sets.
            std::shared_ptr<FrameSource> src = source;
            lock.unlock();
            Image blank;
            // With no source, or a failed render, an empty Image goes on to fitImage.
            if (!src || !src->render(req, rendered)) {
                rendered = blank;
            }
            cam::fitImage(rendered, s.width, s.height, req.colour, fitted);
            cam::encode(s, fitted, buffer);
            lock.lock();
            // A stream-off during rendering discards the frame: it is neither counted nor
            // delivered.
            if (!running) {
                break;
            }
            if (!pending.empty()) {
                pending.erase(pending.begin());
            }
            const uint64_t id = ++frames;
            RawFrame frame;
            frame.status = 0;
            frame.data = buffer.data();
            frame.size = buffer.size();
            // With incomplete_every 3, frames 3, 6, 9, ... carry status -1 and only the first half
            // of the buffer.
            if (spec.incomplete_every > 0 && id % static_cast<uint64_t>(spec.incomplete_every) == 0) {
                frame.status = -1;
                frame.size = buffer.size() / 2;
                ++incomplete;
            }
            frame.width = s.width;
            frame.height = s.height;
            frame.pixel_format = s.format;
            frame.frame_id = id;
            // Nanoseconds from epoch to the exposure start: an exposure starting 1.5 s after
            // construction stamps 1500000000.
            frame.timestamp = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(exposure_start - epoch).count());
            frame.offset_x = s.offset_x;
            frame.offset_y = s.offset_y;
            // The frame that reaches the limit is still delivered, then the loop ends; streaming
            // stays true until streamOff.
            if (spec.unplug_after_frames > 0 && id >= static_cast<uint64_t>(spec.unplug_after_frames)) {
                offline = true;
                running = false;
                logEvent("camera", spec.serial + " unplugged");
            }
            // Decided under mtx, but publishStates runs only after mtx is released, because
            // cameraStates locks each camera's mtx.
            const bool publish = Clock::now() - last_publish > std::chrono::milliseconds(500);
            lock.unlock();
            {
                // The sink is called without mtx, so it may call the feature methods, which take
                // mtx; sink_mtx keeps setSink from replacing the sink mid-call.
                std::lock_guard<std::mutex> sink_lock(sink_mtx);
                if (sink) {
                    sink(frame);
                }
                if (sink_deferred) {
                    sink = std::move(deferred_sink);
                    deferred_sink = nullptr;
                    sink_deferred = false;
                }
            }
            // Whoever kept the pointer past the callback sees it change.
            std::fill(buffer.begin(), buffer.end(), static_cast<uint8_t>(0xA5));
            if (publish) {
                last_publish = Clock::now();
                publishStates();
            }
            lock.lock();
        }
    }

    // Compares against the id captureLoop stored, so it is false before the thread starts and
    // after streamOff resets the id.
    bool onCaptureThread() const { return capture_id.load() == std::this_thread::get_id(); }
};

namespace {

void publishStates() { writeStateFile("cameras.json", cameraStates()); }

}  // namespace

// Locks the registry first, then each camera's mtx in turn; calling it while holding any camera's
// mtx would block on that mutex.
nlohmann::json cameraStates() {
    nlohmann::json all = nlohmann::json::object();
    std::lock_guard<std::mutex> reg(registryMutex());
    for (SimCamera::Impl* impl : registry()) {
        std::lock_guard<std::mutex> lock(impl->mtx);
        all[impl->spec.serial] = impl->state();
    }
    return all;
}

// Registers the camera, so it appears in cameras.json from its first publish.
SimCamera::SimCamera(const CameraSpec& spec) : impl_(std::make_shared<Impl>(spec)) {
    std::lock_guard<std::mutex> reg(registryMutex());
    registry().insert(impl_.get());
}

// close() stops and joins the capture thread, which holds a raw Impl pointer, while impl_ is still
// alive. The camera is erased from the registry before the publish, so the file no longer lists
// it.
SimCamera::~SimCamera() {
    close();
    {
        std::lock_guard<std::mutex> reg(registryMutex());
        registry().erase(impl_.get());
    }
    publishStates();
}

const CameraSpec& SimCamera::spec() const { return impl_->spec; }

// Checks run in this order: offline, then a configured open_error, returned on every attempt, then
// an already-open camera. The frame source is chosen on the first successful open and kept across
// close and open: listed frame files first, then one made from the description, then the pattern
// source.
int SimCamera::open() {
    {
        std::lock_guard<std::mutex> lock(impl_->mtx);
        if (impl_->offline) {
            return impl_->fail(GX_STATUS_OFFLINE, "Device is offline");
        }
        if (impl_->spec.open_error != 0) {
            logEvent("camera", impl_->spec.serial + " open failed");
            return impl_->fail(impl_->spec.open_error, "Device refused to open");
        }
        if (impl_->open) {
            return impl_->fail(GX_STATUS_INVALID_ACCESS, "Device is open already");
        }
        impl_->open = true;
        if (!impl_->source) {
            if (!impl_->spec.frames.empty()) {
                impl_->source = cam::fileSource(impl_->spec.frames);
            } else {
                impl_->source = makeFrameSource(impl_->spec.description);
                if (!impl_->source) {
                    impl_->source = cam::patternSource();
                }
            }
        }
    }
    logEvent("camera", impl_->spec.serial + " open");
    publishStates();
    return GX_STATUS_SUCCESS;
}

// Stops the stream first and, if that fails, returns the failure with the camera still open;
// closing a closed camera succeeds.
int SimCamera::close() {
    if (isStreaming()) {
        const int rc = streamOff();
        if (rc != GX_STATUS_SUCCESS) {
            return rc;
        }
    }
    {
        std::lock_guard<std::mutex> lock(impl_->mtx);
        if (!impl_->open) {
            return GX_STATUS_SUCCESS;
        }
        impl_->open = false;
    }
    logEvent("camera", impl_->spec.serial + " close");
    publishStates();
    return GX_STATUS_SUCCESS;
}

bool SimCamera::isOpen() const {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    return impl_->open;
}

// Called from outside a sink, it waits on sink_mtx until any delivery in progress has finished.
void SimCamera::setSink(FrameSink sink) {
    if (impl_->onCaptureThread()) {
        // The capture thread holds sink_mtx and is inside the current sink.
        impl_->deferred_sink = std::move(sink);
        impl_->sink_deferred = true;
        return;
    }
    std::lock_guard<std::mutex> lock(impl_->sink_mtx);
    impl_->sink = std::move(sink);
}

// Clears busy_until and pending, so no trigger or busy time carries over from an earlier stream.
int SimCamera::streamOn() {
    {
        std::lock_guard<std::mutex> lock(impl_->mtx);
        if (!impl_->open) {
            return impl_->fail(GX_STATUS_INVALID_HANDLE, "Device is not open");
        }
        if (impl_->offline) {
            return impl_->fail(GX_STATUS_OFFLINE, "Device is offline");
        }
        if (impl_->streaming) {
            return impl_->fail(GX_STATUS_INVALID_CALL, "Stream is on already");
        }
        if (impl_->capture.joinable()) {
            return impl_->fail(GX_STATUS_INVALID_CALL, "Stream is stopping");
        }
        impl_->streaming = true;
        impl_->running = true;
        impl_->cancel_frame = false;
        impl_->busy_until = Clock::time_point();
        impl_->pending.clear();
        std::weak_ptr<Impl> weak = impl_;
        impl_->trigger_token = subscribeEdges([weak](int line, int pattern, Clock::time_point rose) {
            if (auto impl = weak.lock()) {
                std::lock_guard<std::mutex> lock(impl->mtx);
                impl->trigger(line, pattern, rose);
            }
        });
        // The thread holds a raw pointer; it stays valid because streamOff, which close() calls
        // from the destructor, joins the thread first.
        impl_->capture = std::thread([impl = impl_.get()] { impl->captureLoop(); });
    }
    logEvent("camera", impl_->spec.serial + " stream on");
    publishStates();
    return GX_STATUS_SUCCESS;
}

// Joining the capture thread from itself would never return, hence the refusal from inside a sink.
// A second call, or a call on a stopped camera, succeeds.
int SimCamera::streamOff() {
    if (impl_->onCaptureThread()) {
        std::lock_guard<std::mutex> lock(impl_->mtx);
        return impl_->fail(GX_STATUS_INVALID_CALL, "Stream cannot stop from its own callback");
    }
    // The flags are set and the thread is moved out under mtx, but the unsubscribe and join happen
    // without mtx, since the loop needs mtx to leave its waits.
    std::thread capture;
    int token = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mtx);
        if (!impl_->streaming) {
            return GX_STATUS_SUCCESS;
        }
        impl_->running = false;
        impl_->cancel_frame = true;
        impl_->streaming = false;
        token = impl_->trigger_token;
        impl_->trigger_token = 0;
        capture = std::move(impl_->capture);
        impl_->cv.notify_all();
    }
    unsubscribeTrigger(token);
    if (capture.joinable()) {
        capture.join();
    }
    impl_->capture_id = std::thread::id();
    logEvent("camera", impl_->spec.serial + " stream off");
    publishStates();
    return GX_STATUS_SUCCESS;
}

bool SimCamera::isStreaming() const {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    return impl_->streaming;
}

bool SimCamera::isOffline() const {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    return impl_->offline;
}

// Only the software trigger has an effect; other command codes that lookup accepts succeed without
// doing anything. The software edge rises now with pattern -1 and matches only trigger source 0.
int SimCamera::command(uint32_t code) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    cam::Feature* f = nullptr;
    const int rc = impl_->lookup(code, GX_FEATURE_COMMAND, f);
    if (rc != GX_STATUS_SUCCESS) {
        return rc;
    }
    if (code == GX_COMMAND_TRIGGER_SOFTWARE) {
        impl_->trigger(-1, -1, Clock::now());
    }
    return GX_STATUS_SUCCESS;
}

// refresh runs first, so payload size and current frame rate reflect the latest settings.
int SimCamera::getInt(uint32_t code, int64_t& value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    cam::Feature* f = nullptr;
    const int rc = impl_->lookup(code, GX_FEATURE_INT, f);
    if (rc == GX_STATUS_SUCCESS) {
        impl_->refresh();
        value = static_cast<int64_t>(f->number);
    }
    return rc;
}

// Example: width max 1920 with offset X 100 allows widths up to 1820, and then offset X may go up
// to width_max minus 1820. The range check covers only the region features; other ints use min and
// max as they stand.
int SimCamera::setInt(uint32_t code, int64_t value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    cam::Feature* f = nullptr;
    int rc = impl_->lookup(code, GX_FEATURE_INT, f);
    if (rc == GX_STATUS_SUCCESS) {
        rc = impl_->writable(*f);
    }
    if (rc != GX_STATUS_SUCCESS) {
        return rc;
    }
    double max = f->max;
    // The region must stay on the sensor.
    if (code == GX_INT_WIDTH) {
        max -= impl_->value(GX_INT_OFFSET_X);
    } else if (code == GX_INT_HEIGHT) {
        max -= impl_->value(GX_INT_OFFSET_Y);
    } else if (code == GX_INT_OFFSET_X) {
        max = impl_->spec.width_max - impl_->value(GX_INT_WIDTH);
    } else if (code == GX_INT_OFFSET_Y) {
        max = impl_->spec.height_max - impl_->value(GX_INT_HEIGHT);
    }
    if (static_cast<double>(value) < f->min || static_cast<double>(value) > max) {
        return impl_->fail(GX_STATUS_OUT_OF_RANGE, std::string(f->name) + " out of range");
    }
    f->number = static_cast<double>(value);
    impl_->logWrite(*f, std::to_string(value));
    return GX_STATUS_SUCCESS;
}

int SimCamera::getFloat(uint32_t code, double& value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    cam::Feature* f = nullptr;
    const int rc = impl_->lookup(code, GX_FEATURE_FLOAT, f);
    if (rc == GX_STATUS_SUCCESS) {
        impl_->refresh();
        value = f->number;
    }
    return rc;
}

int SimCamera::setFloat(uint32_t code, double value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    cam::Feature* f = nullptr;
    int rc = impl_->lookup(code, GX_FEATURE_FLOAT, f);
    if (rc == GX_STATUS_SUCCESS) {
        rc = impl_->writable(*f);
    }
    if (rc != GX_STATUS_SUCCESS) {
        return rc;
    }
    // NaN and infinities fail the isfinite test before the range check.
    if (!std::isfinite(value) || value < f->min || value > f->max) {
        return impl_->fail(GX_STATUS_OUT_OF_RANGE, std::string(f->name) + " out of range");
    }
    f->number = value;
    impl_->cv.notify_all();
    impl_->logWrite(*f, formatNumber(value));
    return GX_STATUS_SUCCESS;
}

int SimCamera::getEnum(uint32_t code, int64_t& value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    cam::Feature* f = nullptr;
    const int rc = impl_->lookup(code, GX_FEATURE_ENUM, f);
    if (rc == GX_STATUS_SUCCESS) {
        value = f->entry;
    }
    return rc;
}

// The value must be one of the feature's listed entries. Changing the trigger mode drops queued
// triggers and busy time, so triggers accepted under the old mode do not produce frames.
int SimCamera::setEnum(uint32_t code, int64_t value) {
    std::unique_lock<std::mutex> lock(impl_->mtx);
    cam::Feature* f = nullptr;
    int rc = impl_->lookup(code, GX_FEATURE_ENUM, f);
    if (rc == GX_STATUS_SUCCESS) {
        rc = impl_->writable(*f);
    }
    if (rc != GX_STATUS_SUCCESS) {
        return rc;
    }
    if (std::find(f->entries.begin(), f->entries.end(), value) == f->entries.end()) {
        return impl_->fail(GX_STATUS_INVALID_PARAMETER, std::string(f->name) + " has no such entry");
    }
    f->entry = value;
    if (code == GX_ENUM_TRIGGER_MODE) {
        impl_->pending.clear();
        impl_->busy_until = Clock::time_point();
    }
    impl_->cv.notify_all();
    impl_->logWrite(*f, std::to_string(value));
    lock.unlock();
    // Published after unlocking, because cameraStates takes this camera's mtx again.
    publishStates();
    return GX_STATUS_SUCCESS;
}

// Booleans have no range; any value is written once the feature is writable.
int SimCamera::getBool(uint32_t code, bool& value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    cam::Feature* f = nullptr;
    const int rc = impl_->lookup(code, GX_FEATURE_BOOL, f);
    if (rc == GX_STATUS_SUCCESS) {
        value = f->flag;
    }
    return rc;
}

int SimCamera::setBool(uint32_t code, bool value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    cam::Feature* f = nullptr;
    int rc = impl_->lookup(code, GX_FEATURE_BOOL, f);
    if (rc == GX_STATUS_SUCCESS) {
        rc = impl_->writable(*f);
    }
    if (rc == GX_STATUS_SUCCESS) {
        f->flag = value;
        impl_->logWrite(*f, value ? "true" : "false");
    }
    return rc;
}

// Holds the text of the most recent failure on this camera, even after later calls succeed.
std::string SimCamera::lastError() const {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    return impl_->last_error;
}

}  // namespace sim
