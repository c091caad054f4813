#pragma once
// The features of a simulated camera, addressed by the camera library's
// codes: their kinds, ranges, entries, access and values.

#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/camera.h"

namespace sim {
namespace cam {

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

// Every feature a camera of this description implements, at its power-on value.
class FeatureTable {
public:
    explicit FeatureTable(const CameraSpec& spec);
    // nullptr when the camera does not implement the code.
    Feature* find(uint32_t code);
    Feature& at(uint32_t code) { return features_.at(code); }
    const Feature& at(uint32_t code) const { return features_.at(code); }
    double value(uint32_t code) const { return at(code).number; }
    int64_t entry(uint32_t code) const { return at(code).entry; }
    // The value of each feature by name (commands have none).
    nlohmann::json values() const;

private:
    void add(uint32_t code, const char* name, double min, double max, double value, bool ro = false,
             bool locked = false);
    void addEnum(uint32_t code, const char* name, std::vector<int64_t> entries, int64_t value, bool locked = false);
    void addBool(uint32_t code, const char* name, bool value, bool ro = false);
    void addCommand(uint32_t code, const char* name);
    std::map<uint32_t, Feature> features_;
};

}  // namespace cam
}  // namespace sim
