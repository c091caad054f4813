#include "sim/camera.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "gxiapi/gxiapi.h"
#include "sim/sim.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Sensor read-out after the exposure, during which triggers are ignored too.
constexpr int64_t kReadoutUs = 2000;

struct FormatName {
    const char* name;
    uint32_t code;
};

const FormatName kFormats[] = {
    {"Mono8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono8)},
    {"Mono10", gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono10)},
    {"Mono12", gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono12)},
    {"Mono16", gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono16)},
    {"BayerGR8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGR8)},
    {"BayerRG8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerRG8)},
    {"BayerGB8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGB8)},
    {"BayerBG8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerBG8)},
    {"BayerGR10", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGR10)},
    {"BayerRG10", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerRG10)},
    {"BayerGB10", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGB10)},
    {"BayerBG10", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerBG10)},
    {"BayerGR12", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGR12)},
    {"BayerRG12", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerRG12)},
    {"BayerGB12", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGB12)},
    {"BayerBG12", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerBG12)},
    {"BayerGR16", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGR16)},
    {"BayerRG16", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerRG16)},
    {"BayerGB16", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerGB16)},
    {"BayerBG16", gvsp::code(ICGvspPixelType::PixelType_Gvsp_BayerBG16)},
    {"RGB8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_RGB8_Packed)},
    {"YUV422_8", gvsp::code(ICGvspPixelType::PixelType_Gvsp_YUV422_YUYV_Packed)},
};

bool isBayer(uint32_t f) {
    return gvsp::isBayer(gvsp::pixelType(f));
}

int bitsOf(uint32_t f) { return gvsp::bitsPerPixel(gvsp::pixelType(f)); }

// Significant bits of a sample (the occupied bits are 8 or 16).
int depthOf(uint32_t f) {
    return gvsp::sampleBits(gvsp::pixelType(f));
}

// Red site of the 2x2 cell as (column, row) for each Bayer order.
void redSite(uint32_t f, int& rx, int& ry) {
    const gvsp::ColourSite red = gvsp::redSite(gvsp::pixelType(f));
    rx = red.column;
    ry = red.row;
}

int bytesPerPixel(uint32_t f) {
    if (f == gvsp::code(ICGvspPixelType::PixelType_Gvsp_RGB8_Packed)) {
        return 3;
    }
    if (f == gvsp::code(ICGvspPixelType::PixelType_Gvsp_YUV422_YUYV_Packed)) {
        return 2;
    }
    return bitsOf(f) > 8 ? 2 : 1;
}

// Sample of `depth` bits made from an 8-bit value; 16-bit samples repeat the
// byte so that every 8-bit window of them shows the image.
unsigned widen(uint8_t v, int depth) {
    if (depth >= 16) {
        return (static_cast<unsigned>(v) << 8) | v;
    }
    return static_cast<unsigned>(v) << (depth - 8);
}

std::string str(const nlohmann::json& j, const char* key, const std::string& fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

template <typename T>
T num(const nlohmann::json& j, const char* key, T fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<T>() : fallback;
}

CameraSpec defaultSpec(int index, const std::string& serial, const std::string& ip) {
    CameraSpec s;
    s.index = index;
    s.serial = serial;
    s.vendor = "Daheng Imaging";
    s.model = "SIM-1280M";
    s.ip = ip;
    s.mac = "00:21:49:00:00:0" + std::to_string(index + 1);
    s.nic_ip = "192.168.10.1";
    return s;
}

CameraSpec specFrom(int index, const nlohmann::json& j) {
    CameraSpec s = defaultSpec(index, "SIM" + std::to_string(100000 + index), "192.168.10." + std::to_string(20 + index));
    s.description = j;
    s.description["index"] = index;
    s.serial = str(j, "serial", s.serial);
    s.vendor = str(j, "vendor", s.vendor);
    s.model = str(j, "model", s.model);
    s.user_id = str(j, "user_id", s.user_id);
    auto cls = j.find("class");
    if (cls != j.end()) {
        if (cls->is_number_integer()) {
            s.device_class = cls->get<int>();
        } else if (cls->is_string()) {
            s.device_class = *cls == "U3V" ? 3 : (*cls == "GEV" ? 2 : 0);
        }
    }
    s.access = num<int>(j, "access", s.access);
    s.ip = str(j, "ip", s.ip);
    s.mac = str(j, "mac", s.mac);
    s.nic_ip = str(j, "nic_ip", s.nic_ip);
    s.width_max = std::max(2, num<int>(j, "width_max", num<int>(j, "width", s.width_max)));
    s.height_max = std::max(2, num<int>(j, "height_max", num<int>(j, "height", s.height_max)));
    s.width = std::clamp(num<int>(j, "width", s.width_max), 2, s.width_max);
    s.height = std::clamp(num<int>(j, "height", s.height_max), 2, s.height_max);
    const uint32_t f = pixelFormatCode(str(j, "pixel_format", "Mono8"));
    s.pixel_format = f != 0 ? f : s.pixel_format;
    s.max_frame_rate = num<double>(j, "max_frame_rate", s.max_frame_rate);
    s.temperature = num<double>(j, "temperature", s.temperature);
    auto frames = j.find("frames");
    if (frames != j.end() && frames->is_array()) {
        for (const auto& f : *frames) {
            if (f.is_string()) {
                s.frames.push_back(f.get<std::string>());
            }
        }
    }
    auto faults = j.find("faults");
    if (faults != j.end() && faults->is_object()) {
        auto unplugged = faults->find("unplugged");
        s.unplugged = unplugged != faults->end() && unplugged->is_boolean() && unplugged->get<bool>();
        s.open_error = num<int>(*faults, "open_error", 0);
        s.incomplete_every = num<int>(*faults, "incomplete_every", 0);
        s.drop_trigger_every = num<int>(*faults, "drop_trigger_every", 0);
        s.extra_trigger_every = num<int>(*faults, "extra_trigger_every", 0);
        s.unplug_after_frames = num<int>(*faults, "unplug_after_frames", 0);
    }
    return s;
}

// ---- frame sources --------------------------------------------------------

// A plain scene: a grey ramp, the laser stripe across a V-shaped joint while
// the laser is on, and bit-plane stripes while the projector shows a pattern.
class PatternSource : public FrameSource {
public:
    bool render(const FrameRequest& r, Image& image) override {
        image.width = r.width;
        image.height = r.height;
        image.channels = r.colour ? 3 : 1;
        image.data.assign(static_cast<size_t>(r.width) * r.height * image.channels, 0);
        const double duty = r.laser.enabled ? std::max(0.2, r.laser.duty) : 0.0;
        for (int y = 0; y < r.height; ++y) {
            for (int x = 0; x < r.width; ++x) {
                uint8_t base = static_cast<uint8_t>(30 + 50 * x / std::max(1, r.width));
                if (r.pattern_index >= 0) {
                    const int period = std::max(2, r.width >> (r.pattern_index % 8));
                    base = (x % period) < period / 2 ? 220 : 20;
                }
                double stripe = 0.0;
                if (duty > 0.0) {
                    const double centre = r.height / 2.0 + 0.25 * std::abs(x - r.width / 2.0);
                    const double d = y - centre;
                    stripe = 255.0 * duty * std::exp(-d * d / 4.5);
                }
                const uint8_t lit = static_cast<uint8_t>(std::max<double>(base, std::min(255.0, stripe)));
                uint8_t* px = &image.data[(static_cast<size_t>(y) * r.width + x) * image.channels];
                if (image.channels == 1) {
                    px[0] = lit;
                } else {
                    px[0] = lit;  // the laser is red
                    px[1] = base;
                    px[2] = base;
                }
            }
        }
        return true;
    }
};

bool readNetpbm(const std::string& path, Image& image) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0;
    int h = 0;
    int maxval = 0;
    if (!(in >> magic) || (magic != "P5" && magic != "P6")) {
        return false;
    }
    auto skip = [&in]() {
        in >> std::ws;
        while (in.peek() == '#') {
            std::string line;
            std::getline(in, line);
            in >> std::ws;
        }
    };
    skip();
    in >> w;
    skip();
    in >> h;
    skip();
    in >> maxval;
    in.get();
    if (!in || w <= 0 || h <= 0 || w > 16384 || h > 16384 || maxval != 255) {
        return false;
    }
    image.width = w;
    image.height = h;
    image.channels = magic == "P6" ? 3 : 1;
    image.data.resize(static_cast<size_t>(w) * h * image.channels);
    in.read(reinterpret_cast<char*>(image.data.data()), static_cast<std::streamsize>(image.data.size()));
    return static_cast<size_t>(in.gcount()) == image.data.size();
}

// Plays the description's image files in turn.
class FileSource : public FrameSource {
public:
    explicit FileSource(const std::vector<std::string>& files) {
        for (const auto& f : files) {
            Image img;
            const std::string path = f.empty() || f[0] == '/' ? f : directory() + "/" + f;
            if (readNetpbm(path, img)) {
                images_.push_back(std::move(img));
            } else {
                logEvent("camera", "cannot read frame file " + path);
            }
        }
    }
    bool render(const FrameRequest& r, Image& image) override {
        if (images_.empty()) {
            return false;
        }
        image = images_[r.frame_number % images_.size()];
        return true;
    }

private:
    std::vector<Image> images_;
};

// Fits an image of any size and channel count to the requested geometry
// (crop or pad with black; grey to colour and back).
void fitImage(const Image& in, int width, int height, bool colour, Image& out) {
    out.width = width;
    out.height = height;
    out.channels = colour ? 3 : 1;
    out.data.assign(static_cast<size_t>(width) * height * out.channels, 0);
    const int w = std::min(width, in.width);
    const int h = std::min(height, in.height);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* s = &in.data[(static_cast<size_t>(y) * in.width + x) * in.channels];
            uint8_t* d = &out.data[(static_cast<size_t>(y) * width + x) * out.channels];
            if (out.channels == in.channels) {
                std::memcpy(d, s, static_cast<size_t>(out.channels));
            } else if (out.channels == 3) {
                d[0] = d[1] = d[2] = s[0];
            } else {
                d[0] = static_cast<uint8_t>((77 * s[0] + 150 * s[1] + 29 * s[2]) >> 8);
            }
        }
    }
}

// ---- features -------------------------------------------------------------

struct Feature {
    const char* name = "";
    uint32_t kind = 0;
    double min = 0;
    double max = 0;
    std::vector<int64_t> entries;
    bool read_only = false;
    bool locked_while_grabbing = false;
    double number = 0;  // integer and floating-point value
    int64_t entry = 0;
    bool flag = false;
};

// Never destroyed, like the cameras' library: cameras may close at exit.
std::mutex& registryMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::set<SimCamera::Impl*>& registry() {
    static std::set<SimCamera::Impl*>* r = new std::set<SimCamera::Impl*>();
    return *r;
}

void publishStates();

}  // namespace

uint32_t pixelFormatCode(const std::string& name) {
    for (const auto& f : kFormats) {
        if (name == f.name) {
            return f.code;
        }
    }
    return 0;
}

std::vector<CameraSpec> cameraSpecs() {
    std::vector<CameraSpec> specs;
    const nlohmann::json& d = description();
    auto cams = d.find("cameras");
    if (cams != d.end()) {
        if (cams->is_array()) {
            int index = 0;
            for (const auto& c : *cams) {
                if (c.is_object()) {
                    specs.push_back(specFrom(index++, c));
                }
            }
        }
        return specs;
    }
    if (deviceType() == "3D_StructLight") {
        specs.push_back(specFrom(0, {{"serial", "SR000001"}, {"ip", "192.168.10.21"}, {"pixel_format", "Mono8"}}));
        specs.push_back(specFrom(1, {{"serial", "SR000002"}, {"ip", "192.168.10.22"}, {"pixel_format", "Mono8"}}));
    } else {
        specs.push_back(specFrom(0, {{"serial", "LL000001"}, {"ip", "192.168.10.20"}, {"pixel_format", "Mono8"}}));
    }
    return specs;
}

struct SimCamera::Impl : std::enable_shared_from_this<SimCamera::Impl> {
    CameraSpec spec;
    mutable std::mutex mtx;
    std::condition_variable cv;
    std::map<uint32_t, Feature> features;
    bool open = false;
    bool streaming = false;
    bool running = false;
    // Set with running = false by a stream-off: the frame being drawn is
    // given up instead of finished.
    std::atomic<bool> cancel_frame{false};
    bool offline = false;
    // The sensor is busy from a trigger to the end of its exposure and
    // read-out (simulated time, not the time the simulation takes).
    Clock::time_point busy_until{};
    struct Trigger {
        int pattern;
        Clock::time_point exposure_start;
    };
    std::vector<Trigger> pending;  // accepted triggers not delivered yet
    uint64_t frames = 0;
    uint64_t incomplete = 0;
    uint64_t triggers = 0;
    uint64_t triggers_accepted = 0;
    uint64_t triggers_ignored = 0;
    std::string last_error;
    int trigger_token = 0;
    std::thread capture;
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
    Clock::time_point epoch = Clock::now();
    Clock::time_point last_publish{};

    explicit Impl(const CameraSpec& s) : spec(s) { defineFeatures(); }

    void add(uint32_t code, const char* name, double min, double max, double value, bool ro = false,
             bool locked = false) {
        Feature f;
        f.name = name;
        f.kind = code & GX_FEATURE_TYPE_MASK;
        f.min = min;
        f.max = max;
        f.number = value;
        f.read_only = ro;
        f.locked_while_grabbing = locked;
        features[code] = f;
    }
    void addEnum(uint32_t code, const char* name, std::vector<int64_t> entries, int64_t value, bool locked = false) {
        Feature f;
        f.name = name;
        f.kind = GX_FEATURE_ENUM;
        f.entries = std::move(entries);
        f.entry = value;
        f.locked_while_grabbing = locked;
        features[code] = f;
    }
    void addBool(uint32_t code, const char* name, bool value, bool ro = false) {
        Feature f;
        f.name = name;
        f.kind = GX_FEATURE_BOOL;
        f.flag = value;
        f.read_only = ro;
        features[code] = f;
    }
    void addCommand(uint32_t code, const char* name) {
        Feature f;
        f.name = name;
        f.kind = GX_FEATURE_COMMAND;
        features[code] = f;
    }

    void defineFeatures() {
        const double wmax = spec.width_max;
        const double hmax = spec.height_max;
        add(GX_INT_SENSOR_WIDTH, "SensorWidth", wmax, wmax, wmax, true);
        add(GX_INT_SENSOR_HEIGHT, "SensorHeight", hmax, hmax, hmax, true);
        add(GX_INT_WIDTH_MAX, "WidthMax", wmax, wmax, wmax, true);
        add(GX_INT_HEIGHT_MAX, "HeightMax", hmax, hmax, hmax, true);
        add(GX_INT_WIDTH, "Width", 2, wmax, spec.width, false, true);
        add(GX_INT_HEIGHT, "Height", 2, hmax, spec.height, false, true);
        add(GX_INT_OFFSET_X, "OffsetX", 0, wmax - 2, 0, false, true);
        add(GX_INT_OFFSET_Y, "OffsetY", 0, hmax - 2, 0, false, true);
        add(GX_INT_PAYLOAD_SIZE, "PayloadSize", 0, 0, 0, true);
        std::vector<int64_t> formats;
        for (const auto& f : kFormats) {
            formats.push_back(f.code);
        }
        addEnum(GX_ENUM_PIXEL_FORMAT, "PixelFormat", formats, spec.pixel_format, true);
        add(GX_FLOAT_EXPOSURE_TIME, "ExposureTime", 20.0, 1000000.0, 10000.0);
        add(GX_FLOAT_GAIN, "Gain", 0.0, 24.0, 0.0);
        add(GX_FLOAT_ACQUISITION_FRAME_RATE, "AcquisitionFrameRate", 0.1, 1000.0, 30.0);
        add(GX_FLOAT_CURRENT_ACQUISITION_FRAME_RATE, "CurrentAcquisitionFrameRate", 0, 0, 0, true);
        add(GX_FLOAT_DEVICE_TEMPERATURE, "DeviceTemperature", 0, 0, spec.temperature, true);
        add(GX_FLOAT_TRIGGER_DELAY, "TriggerDelay", 0.0, 3000000.0, 0.0);
        addEnum(GX_ENUM_ACQUISITION_FRAME_RATE_MODE, "AcquisitionFrameRateMode", {0, 1}, 0);
        addEnum(GX_ENUM_TRIGGER_MODE, "TriggerMode", {0, 1}, 0);
        addEnum(GX_ENUM_TRIGGER_SELECTOR, "TriggerSelector", {1}, 1);
        addEnum(GX_ENUM_TRIGGER_SOURCE, "TriggerSource", {0, 1, 2, 3, 4}, 0);
        addEnum(GX_ENUM_TRIGGER_ACTIVATION, "TriggerActivation", {0, 1}, 1);
        addEnum(GX_ENUM_EXPOSURE_AUTO, "ExposureAuto", {0, 1, 2}, 0);
        addEnum(GX_ENUM_GAIN_AUTO, "GainAuto", {0, 1, 2}, 0);
        addEnum(GX_ENUM_EXPOSURE_MODE, "ExposureMode", {1}, 1);
        addEnum(GX_ENUM_ACQUISITION_MODE, "AcquisitionMode", {0, 1, 2}, 2);
        addEnum(GX_ENUM_LINE_SELECTOR, "LineSelector", {0, 1, 2, 3}, 0);
        addEnum(GX_ENUM_LINE_MODE, "LineMode", {0, 1}, 0);
        addEnum(GX_ENUM_LINE_SOURCE, "LineSource", {0, 1, 2, 3, 4, 5}, 0);
        addEnum(GX_ENUM_USER_OUTPUT_SELECTOR, "UserOutputSelector", {1, 2, 4}, 1);
        addEnum(GX_ENUM_DEVICE_LINK_THROUGHPUT_LIMIT_MODE, "DeviceLinkThroughputLimitMode", {0, 1}, 1);
        addBool(GX_BOOL_REVERSE_X, "ReverseX", false);
        addBool(GX_BOOL_REVERSE_Y, "ReverseY", false);
        addBool(GX_BOOL_LINE_INVERTER, "LineInverter", false);
        addBool(GX_BOOL_USER_OUTPUT_VALUE, "UserOutputValue", false);
        addBool(GX_BOOL_LINE_STATUS, "LineStatus", false, true);
        addCommand(GX_COMMAND_TRIGGER_SOFTWARE, "TriggerSoftware");
        addCommand(GX_COMMAND_ACQUISITION_START, "AcquisitionStart");
        addCommand(GX_COMMAND_ACQUISITION_STOP, "AcquisitionStop");
    }

    double value(uint32_t code) const { return features.at(code).number; }
    int64_t entry(uint32_t code) const { return features.at(code).entry; }

    // Frames per second the camera runs at now: the set rate when the rate
    // control is on, never above the read-out limit or 1 / exposure time.
    double effectiveRate() const {
        double rate = spec.max_frame_rate;
        if (entry(GX_ENUM_ACQUISITION_FRAME_RATE_MODE) == 1) {
            rate = std::min(rate, value(GX_FLOAT_ACQUISITION_FRAME_RATE));
        }
        return std::min(rate, 1e6 / value(GX_FLOAT_EXPOSURE_TIME));
    }

    int fail(int code, const std::string& text) {
        last_error = text;
        return code;
    }

    // Finds the feature for a call of kind `kind`; the status when there is none.
    int lookup(uint32_t code, uint32_t kind, Feature*& out) {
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
        auto it = features.find(code);
        if (it == features.end()) {
            return fail(GX_STATUS_NOT_IMPLEMENTED, "Feature is not implemented");
        }
        out = &it->second;
        return GX_STATUS_SUCCESS;
    }

    int writable(Feature& f) {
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
        features[GX_INT_PAYLOAD_SIZE].number =
            value(GX_INT_WIDTH) * value(GX_INT_HEIGHT) * bytesPerPixel(f);
        features[GX_FLOAT_CURRENT_ACQUISITION_FRAME_RATE].number = effectiveRate();
    }

    nlohmann::json state() const {
        nlohmann::json feats = nlohmann::json::object();
        for (const auto& entry : features) {
            const Feature& f = entry.second;
            if (f.kind == GX_FEATURE_ENUM) {
                feats[f.name] = f.entry;
            } else if (f.kind == GX_FEATURE_BOOL) {
                feats[f.name] = f.flag;
            } else if (f.kind != GX_FEATURE_COMMAND) {
                feats[f.name] = f.number;
            }
        }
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

    // A trigger edge on bus line `line` (-1: the software trigger). Under mtx.
    void trigger(int line, int pattern) {
        if (!streaming || offline || entry(GX_ENUM_TRIGGER_MODE) != 1) {
            return;
        }
        const int64_t source = entry(GX_ENUM_TRIGGER_SOURCE);
        if ((line < 0 && source != 0) || (line >= 0 && source != line + 1)) {
            return;
        }
        ++triggers;
        const Clock::time_point now = Clock::now();
        if (now < busy_until) {
            ++triggers_ignored;
            logEvent("camera", spec.serial + " trigger ignored (busy)");
            return;
        }
        if (spec.drop_trigger_every > 0 && triggers % static_cast<uint64_t>(spec.drop_trigger_every) == 0) {
            ++triggers_ignored;
            logEvent("camera", spec.serial + " trigger lost");
            return;
        }
        ++triggers_accepted;
        const Clock::time_point start = now + std::chrono::microseconds(static_cast<int64_t>(value(GX_FLOAT_TRIGGER_DELAY)));
        busy_until = start + std::chrono::microseconds(static_cast<int64_t>(value(GX_FLOAT_EXPOSURE_TIME)) + kReadoutUs);
        pending.push_back({pattern, start});
        if (spec.extra_trigger_every > 0 && triggers % static_cast<uint64_t>(spec.extra_trigger_every) == 0) {
            pending.push_back({pattern, busy_until});
            logEvent("camera", spec.serial + " trigger doubled");
        }
        cv.notify_all();
    }

    // ---- capture ----------------------------------------------------------

    struct Shot {
        int width, height, offset_x, offset_y;
        uint32_t format;
        bool reverse_x, reverse_y;
        double exposure, gain, delay;
    };

    Shot settings() const {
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

    void encode(const Shot& s, const Image& img, std::vector<uint8_t>& out) const {
        const uint32_t f = s.format;
        const int bpp = bytesPerPixel(f);
        out.assign(static_cast<size_t>(s.width) * s.height * bpp, 0);
        const int depth = depthOf(f);
        int rx = 0;
        int ry = 0;
        if (isBayer(f)) {
            redSite(f, rx, ry);
        }
        for (int y = 0; y < s.height; ++y) {
            const int sy = s.reverse_y ? s.height - 1 - y : y;
            for (int x = 0; x < s.width; ++x) {
                const int sx = s.reverse_x ? s.width - 1 - x : x;
                const uint8_t* px = &img.data[(static_cast<size_t>(sy) * s.width + sx) * img.channels];
                const uint8_t r = px[0];
                const uint8_t g = img.channels == 3 ? px[1] : px[0];
                const uint8_t b = img.channels == 3 ? px[2] : px[0];
                const size_t i = static_cast<size_t>(y) * s.width + x;
                uint8_t v;
                if (f == gvsp::code(ICGvspPixelType::PixelType_Gvsp_RGB8_Packed)) {
                    out[3 * i] = r;
                    out[3 * i + 1] = g;
                    out[3 * i + 2] = b;
                    continue;
                }
                if (f == gvsp::code(ICGvspPixelType::PixelType_Gvsp_YUV422_YUYV_Packed)) {
                    out[2 * i] = static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
                    out[2 * i + 1] = 128;
                    continue;
                }
                if (isBayer(f)) {
                    const int lx = x & 1;
                    const int ly = y & 1;
                    v = (lx == rx && ly == ry) ? r : ((lx != rx && ly != ry) ? b : g);
                } else {
                    v = img.channels == 3 ? static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8) : r;
                }
                if (bpp == 1) {
                    out[i] = v;
                } else {
                    const unsigned w = widen(v, depth);
                    out[2 * i] = static_cast<uint8_t>(w & 0xFFu);
                    out[2 * i + 1] = static_cast<uint8_t>(w >> 8);
                }
            }
        }
    }

    bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point t) {
        cv.wait_until(lock, t, [this] { return !running; });
        return running;
    }

    void captureLoop() {
        capture_id = std::this_thread::get_id();
        std::vector<uint8_t>& buffer = frame_buffer;
        Image rendered;
        Image fitted;
        Clock::time_point next = Clock::now();
        std::unique_lock<std::mutex> lock(mtx);
        while (running) {
            int pattern = -1;
            Shot s = settings();
            Clock::time_point exposure_start;
            if (entry(GX_ENUM_TRIGGER_MODE) == 1) {
                cv.wait(lock, [this] { return !running || !pending.empty(); });
                if (!running) {
                    break;
                }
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
            }
            FrameRequest req;
            req.camera_index = spec.index;
            req.serial = spec.serial;
            req.width = s.width;
            req.height = s.height;
            req.colour = isBayer(s.format) || gvsp::isColourClass(gvsp::pixelType(s.format));
            req.exposure_us = s.exposure;
            req.gain = s.gain;
            req.laser = laserState();
            req.pattern_index = pattern;
            req.frame_number = frames;
            req.cancel = &cancel_frame;
            std::shared_ptr<FrameSource> src = source;
            lock.unlock();
            Image blank;
            if (!src || !src->render(req, rendered)) {
                rendered = blank;
            }
            fitImage(rendered, s.width, s.height, req.colour, fitted);
            encode(s, fitted, buffer);
            lock.lock();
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
            if (spec.incomplete_every > 0 && id % static_cast<uint64_t>(spec.incomplete_every) == 0) {
                frame.status = -1;
                frame.size = buffer.size() / 2;
                ++incomplete;
            }
            frame.width = s.width;
            frame.height = s.height;
            frame.pixel_format = s.format;
            frame.frame_id = id;
            frame.timestamp = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(exposure_start - epoch).count());
            frame.offset_x = s.offset_x;
            frame.offset_y = s.offset_y;
            if (spec.unplug_after_frames > 0 && id >= static_cast<uint64_t>(spec.unplug_after_frames)) {
                offline = true;
                running = false;
                logEvent("camera", spec.serial + " unplugged");
            }
            const bool publish = Clock::now() - last_publish > std::chrono::milliseconds(500);
            lock.unlock();
            {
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

    bool onCaptureThread() const { return capture_id.load() == std::this_thread::get_id(); }
};

namespace {

void publishStates() { writeStateFile("cameras.json", cameraStates()); }

}  // namespace

nlohmann::json cameraStates() {
    nlohmann::json all = nlohmann::json::object();
    std::lock_guard<std::mutex> reg(registryMutex());
    for (SimCamera::Impl* impl : registry()) {
        std::lock_guard<std::mutex> lock(impl->mtx);
        all[impl->spec.serial] = impl->state();
    }
    return all;
}

SimCamera::SimCamera(const CameraSpec& spec) : impl_(std::make_shared<Impl>(spec)) {
    std::lock_guard<std::mutex> reg(registryMutex());
    registry().insert(impl_.get());
}

SimCamera::~SimCamera() {
    close();
    {
        std::lock_guard<std::mutex> reg(registryMutex());
        registry().erase(impl_.get());
    }
    publishStates();
}

const CameraSpec& SimCamera::spec() const { return impl_->spec; }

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
                impl_->source = std::make_shared<FileSource>(impl_->spec.frames);
            } else {
                impl_->source = makeFrameSource(impl_->spec.description);
                if (!impl_->source) {
                    impl_->source = std::make_shared<PatternSource>();
                }
            }
        }
    }
    logEvent("camera", impl_->spec.serial + " open");
    publishStates();
    return GX_STATUS_SUCCESS;
}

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
        impl_->trigger_token = subscribeTrigger([weak](int line, int pattern) {
            if (auto impl = weak.lock()) {
                std::lock_guard<std::mutex> lock(impl->mtx);
                impl->trigger(line, pattern);
            }
        });
        impl_->capture = std::thread([impl = impl_.get()] { impl->captureLoop(); });
    }
    logEvent("camera", impl_->spec.serial + " stream on");
    publishStates();
    return GX_STATUS_SUCCESS;
}

int SimCamera::streamOff() {
    if (impl_->onCaptureThread()) {
        std::lock_guard<std::mutex> lock(impl_->mtx);
        return impl_->fail(GX_STATUS_INVALID_CALL, "Stream cannot stop from its own callback");
    }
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

int SimCamera::command(uint32_t code) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    Feature* f = nullptr;
    const int rc = impl_->lookup(code, GX_FEATURE_COMMAND, f);
    if (rc != GX_STATUS_SUCCESS) {
        return rc;
    }
    if (code == GX_COMMAND_TRIGGER_SOFTWARE) {
        impl_->trigger(-1, -1);
    }
    return GX_STATUS_SUCCESS;
}

int SimCamera::getInt(uint32_t code, int64_t& value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    Feature* f = nullptr;
    const int rc = impl_->lookup(code, GX_FEATURE_INT, f);
    if (rc == GX_STATUS_SUCCESS) {
        impl_->refresh();
        value = static_cast<int64_t>(f->number);
    }
    return rc;
}

int SimCamera::setInt(uint32_t code, int64_t value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    Feature* f = nullptr;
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
    return GX_STATUS_SUCCESS;
}

int SimCamera::getFloat(uint32_t code, double& value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    Feature* f = nullptr;
    const int rc = impl_->lookup(code, GX_FEATURE_FLOAT, f);
    if (rc == GX_STATUS_SUCCESS) {
        impl_->refresh();
        value = f->number;
    }
    return rc;
}

int SimCamera::setFloat(uint32_t code, double value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    Feature* f = nullptr;
    int rc = impl_->lookup(code, GX_FEATURE_FLOAT, f);
    if (rc == GX_STATUS_SUCCESS) {
        rc = impl_->writable(*f);
    }
    if (rc != GX_STATUS_SUCCESS) {
        return rc;
    }
    if (!std::isfinite(value) || value < f->min || value > f->max) {
        return impl_->fail(GX_STATUS_OUT_OF_RANGE, std::string(f->name) + " out of range");
    }
    f->number = value;
    impl_->cv.notify_all();
    return GX_STATUS_SUCCESS;
}

int SimCamera::getEnum(uint32_t code, int64_t& value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    Feature* f = nullptr;
    const int rc = impl_->lookup(code, GX_FEATURE_ENUM, f);
    if (rc == GX_STATUS_SUCCESS) {
        value = f->entry;
    }
    return rc;
}

int SimCamera::setEnum(uint32_t code, int64_t value) {
    std::unique_lock<std::mutex> lock(impl_->mtx);
    Feature* f = nullptr;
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
    lock.unlock();
    publishStates();
    return GX_STATUS_SUCCESS;
}

int SimCamera::getBool(uint32_t code, bool& value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    Feature* f = nullptr;
    const int rc = impl_->lookup(code, GX_FEATURE_BOOL, f);
    if (rc == GX_STATUS_SUCCESS) {
        value = f->flag;
    }
    return rc;
}

int SimCamera::setBool(uint32_t code, bool value) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    Feature* f = nullptr;
    int rc = impl_->lookup(code, GX_FEATURE_BOOL, f);
    if (rc == GX_STATUS_SUCCESS) {
        rc = impl_->writable(*f);
    }
    if (rc == GX_STATUS_SUCCESS) {
        f->flag = value;
    }
    return rc;
}

std::string SimCamera::lastError() const {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    return impl_->last_error;
}

}  // namespace sim
