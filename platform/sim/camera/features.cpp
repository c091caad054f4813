/*
 * Builds the table of features one simulated camera exposes, keyed by the camera library's feature
 * codes. The constructor registers every feature at its power-on value, taking sizes, pixel format
 * and temperature from the CameraSpec, and the private add helpers are its only writers. Integer
 * and float features are stored together as doubles, and add tells them apart by the type bits of
 * their code. Nothing here enforces read_only, the ranges, the enum entries or
 * locked_while_grabbing; they are kept as data for whoever reads or changes a Feature through find
 * or at.
 */
#include "features.h"

#include "frame_encoding.h"
#include "gxiapi/gxiapi.h"

namespace sim {
namespace cam {

// Sensor and maximum sizes are read-only, with min, max and value all equal to the spec's maximum.
FeatureTable::FeatureTable(const CameraSpec& spec) {
    const double wmax = spec.width_max;
    const double hmax = spec.height_max;
    add(GX_INT_SENSOR_WIDTH, "SensorWidth", wmax, wmax, wmax, true);
    add(GX_INT_SENSOR_HEIGHT, "SensorHeight", hmax, hmax, hmax, true);
    add(GX_INT_WIDTH_MAX, "WidthMax", wmax, wmax, wmax, true);
    add(GX_INT_HEIGHT_MAX, "HeightMax", hmax, hmax, hmax, true);
    // Width and Height run from 2 up to the maximum. They start at the spec's size and are locked
    // while grabbing, like the offsets and PixelFormat.
    add(GX_INT_WIDTH, "Width", 2, wmax, spec.width, false, true);
    add(GX_INT_HEIGHT, "Height", 2, hmax, spec.height, false, true);
    // The offset limit leaves room for the 2-pixel minimum size. For example, a width_max of 1280
    // gives OffsetX a range of 0..1278.
    add(GX_INT_OFFSET_X, "OffsetX", 0, wmax - 2, 0, false, true);
    add(GX_INT_OFFSET_Y, "OffsetY", 0, hmax - 2, 0, false, true);
    // PayloadSize starts with range and value 0. Nothing in this table computes it.
    add(GX_INT_PAYLOAD_SIZE, "PayloadSize", 0, 0, 0, true);
    // The entries are every code in kFormats, in that table's order, and the initial entry is the
    // spec's format.
    addEnum(GX_ENUM_PIXEL_FORMAT, "PixelFormat", pixelFormatCodes(), spec.pixel_format, true);
    add(GX_FLOAT_EXPOSURE_TIME, "ExposureTime", 20.0, 1000000.0, 10000.0);
    add(GX_FLOAT_GAIN, "Gain", 0.0, 24.0, 0.0);
    add(GX_FLOAT_ACQUISITION_FRAME_RATE, "AcquisitionFrameRate", 0.1, 1000.0, 30.0);
    // CurrentAcquisitionFrameRate starts at 0, while DeviceTemperature starts at the spec's
    // temperature. Both are read-only.
    add(GX_FLOAT_CURRENT_ACQUISITION_FRAME_RATE, "CurrentAcquisitionFrameRate", 0, 0, 0, true);
    add(GX_FLOAT_DEVICE_TEMPERATURE, "DeviceTemperature", 0, 0, spec.temperature, true);
    add(GX_FLOAT_TRIGGER_DELAY, "TriggerDelay", 0.0, 3000000.0, 0.0);
    addEnum(GX_ENUM_ACQUISITION_FRAME_RATE_MODE, "AcquisitionFrameRateMode", {0, 1}, 0);
    addEnum(GX_ENUM_TRIGGER_MODE, "TriggerMode", {0, 1}, 0);
    // TriggerSelector and ExposureMode list a single entry, which is also their initial value.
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

// A std::map lookup. The returned pointer stays valid as long as the table does, because map nodes
// do not move and the constructor is the only place entries are added.
Feature* FeatureTable::find(uint32_t code) {
    auto it = features_.find(code);
    return it == features_.end() ? nullptr : &it->second;
}

// Each enum gives its entry, each bool its flag, and integers and floats their double value, so
// Width 1280 is written as 1280.0. Commands are skipped. Keys are feature names.
nlohmann::json FeatureTable::values() const {
    nlohmann::json feats = nlohmann::json::object();
    for (const auto& entry : features_) {
        const Feature& f = entry.second;
        if (f.kind == GX_FEATURE_ENUM) {
            feats[f.name] = f.entry;
        } else if (f.kind == GX_FEATURE_BOOL) {
            feats[f.name] = f.flag;
        } else if (f.kind != GX_FEATURE_COMMAND) {
            feats[f.name] = f.number;
        }
    }
    return feats;
}

// The kind comes from the code's type bits, which lets one helper register both integer and float
// features. Registering the same code again replaces the earlier entry.
void FeatureTable::add(uint32_t code, const char* name, double min, double max, double value, bool ro,
                       bool locked) {
    Feature f;
    f.name = name;
    f.kind = code & GX_FEATURE_TYPE_MASK;
    f.min = min;
    f.max = max;
    f.number = value;
    f.read_only = ro;
    f.locked_while_grabbing = locked;
    features_[code] = f;
}

// The initial value is not checked against the entry list.
void FeatureTable::addEnum(uint32_t code, const char* name, std::vector<int64_t> entries, int64_t value, bool locked) {
    Feature f;
    f.name = name;
    f.kind = GX_FEATURE_ENUM;
    f.entries = std::move(entries);
    f.entry = value;
    f.locked_while_grabbing = locked;
    features_[code] = f;
}

void FeatureTable::addBool(uint32_t code, const char* name, bool value, bool ro) {
    Feature f;
    f.name = name;
    f.kind = GX_FEATURE_BOOL;
    f.flag = value;
    f.read_only = ro;
    features_[code] = f;
}

// Only the name and kind are set. values() leaves commands out.
void FeatureTable::addCommand(uint32_t code, const char* name) {
    Feature f;
    f.name = name;
    f.kind = GX_FEATURE_COMMAND;
    features_[code] = f;
}

}  // namespace cam
}  // namespace sim
