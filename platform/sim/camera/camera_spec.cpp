// The simulated cameras of the head description.
#include <algorithm>

#include "sim/camera.h"
#include "sim/sim.h"

namespace sim {

namespace {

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

}  // namespace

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

}  // namespace sim
