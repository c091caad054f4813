/*
 * Gives each parameter record a JSON form by pairing every JSON key with one member in a
 * per-record table. One visitor-driven table serves both directions: write hands each member to
 * the visitor and copies it into a fresh object, while read fetches each key with at() and
 * converts it into the member. Job and range records list only their two nested records, so their
 * conversion recurses into the camera and algorithm tables through the same to_json and from_json
 * overloads the macro defines.
 */
#include "io/rpc/json_type.h"

#include <utility>

namespace {

// One key table per record, in the order the readers look the keys up; the
// writer and the reader both walk it, so the two directions cannot drift.

template <typename F>
void fields(CameraParams& p, F&& f) {
    f("exposure", p.exposure);
    f("gain", p.gain);
}

template <typename F>
void fields(CameraParamsRange& p, F&& f) {
    f("min_exposure", p.min_exposure);
    f("max_exposure", p.max_exposure);
    f("min_gain", p.min_gain);
    f("max_gain", p.max_gain);
}

template <typename F>
void fields(WeldDetectParams& p, F&& f) {
    f("center_extract_method", p.center_extract_method);
    f("weld_detect_method", p.weld_detect_method);
    f("l1", p.l1);
    f("l2", p.l2);
    f("l3", p.l3);
    f("l4", p.l4);
    f("high", p.high);
    f("w", p.w);
    f("angle_min", p.angle_min);
    f("angle_max", p.angle_max);
}

template <typename F>
void fields(WeldDetectParamsRange& p, F&& f) {
    // The JSON key is the table's string, not the member's name: this member is written and read
    // under "center_extract_method".
    f("center_extract_method", p.center_extract_methods);
    f("weld_detect_method", p.weld_detect_methods);
    f("min_l1", p.min_l1);
    f("max_l1", p.max_l1);
    f("min_l2", p.min_l2);
    f("max_l2", p.max_l2);
    f("min_l3", p.min_l3);
    f("max_l3", p.max_l3);
    f("min_l4", p.min_l4);
    f("max_l4", p.max_l4);
    f("min_high", p.min_high);
    f("max_high", p.max_high);
    f("min_w", p.min_w);
    f("max_w", p.max_w);
    f("min_angle_min", p.min_angle_min);
    f("max_angle_min", p.max_angle_min);
    f("min_angle_max", p.min_angle_max);
    f("max_angle_max", p.max_angle_max);
}

template <typename F>
void fields(StereoWeldDetecParams& p, F&& f) {
    f("plate_thickness", p.plate_thickness);
    f("plane_thickness", p.plane_thickness);
    f("weld_search_distance", p.weld_search_distance);
    f("grid_voxel_size", p.grid_voxel_size);
    f("plane_covergae", p.plane_covergae);
    f("limit_min", p.limit_min);
    f("limit_max", p.limit_max);
    f("sor_filter_number", p.sor_filter_number);
    f("sor_filter_threshold", p.sor_filter_threshold);
    f("sensor_origin_world", p.sensor_origin_world);
}

template <typename F>
void fields(StereoWeldDetecParamsRange& p, F&& f) {
    f("min_plate_thickness", p.min_plate_thickness);
    f("max_plate_thickness", p.max_plate_thickness);
    f("min_plane_thickness", p.min_plane_thickness);
    f("max_plane_thickness", p.max_plane_thickness);
    f("min_weld_search_distance", p.min_weld_search_distance);
    f("max_weld_search_distance", p.max_weld_search_distance);
    f("min_grid_voxel_size", p.min_grid_voxel_size);
    f("max_grid_voxel_size", p.max_grid_voxel_size);
    f("min_plane_covergae", p.min_plane_covergae);
    f("max_plane_covergae", p.max_plane_covergae);
    f("min_limit", p.min_limit);
    f("max_limit", p.max_limit);
    f("min_sor_filter_number", p.min_sor_filter_number);
    f("max_sor_filter_number", p.max_sor_filter_number);
    f("min_sor_filter_threshold", p.min_sor_filter_threshold);
    f("max_sor_filter_threshold", p.max_sor_filter_threshold);
}

// Shared by both job records; "camera" is looked up before "alg", so a job object lacking both
// keys fails on "camera".
template <typename Job, typename F>
void jobFields(Job& p, F&& f) {
    f("camera", p.camera);
    f("alg", p.alg);
}

// Gives both range records the same two-entry shape, nesting a camera range and an algorithm
// range.
template <typename Range, typename F>
void rangeFields(Range& p, F&& f) {
    f("camera_range", p.camera_range);
    f("alg_range", p.alg_range);
}

template <typename F>
void fields(JobLineLaserParam& p, F&& f) {
    jobFields(p, f);
}

template <typename F>
void fields(JobStructLightParam& p, F&& f) {
    jobFields(p, f);
}

template <typename F>
void fields(JobLineLaserParamRange& p, F&& f) {
    rangeFields(p, f);
}

template <typename F>
void fields(JobStructLightParamRange& p, F&& f) {
    rangeFields(p, f);
}

template <typename Record>
void write(json& j, const Record& p) {
    // Built apart from j and moved in only at the end, so a member whose conversion throws leaves
    // j as it was.
    json out = json::object();
    // The table walk needs a mutable record; the writer only reads the fields.
    fields(const_cast<Record&>(p), [&out](const char* key, const auto& value) { out[key] = value; });
    j = std::move(out);
}

template <typename Record>
void read(const json& j, Record& p) {
    // at() throws on a missing key, so no member is defaulted. Keys not in the table are ignored.
    // Members read before the failing key keep their new values.
    fields(p, [&j](const char* key, auto& value) { j.at(key).get_to(value); });
}

}  // namespace

// Gives each record the to_json and from_json pair that the nested members need: write's
// assignment and read's get_to call it, for example for a job's "camera".
#define BRONTAL_JSON_RECORD(Record)                              \
    void to_json(json& j, const Record& p) { write(j, p); }      \
    void from_json(const json& j, Record& p) { read(j, p); }

BRONTAL_JSON_RECORD(CameraParams)
BRONTAL_JSON_RECORD(CameraParamsRange)
BRONTAL_JSON_RECORD(WeldDetectParams)
BRONTAL_JSON_RECORD(WeldDetectParamsRange)
BRONTAL_JSON_RECORD(StereoWeldDetecParams)
BRONTAL_JSON_RECORD(StereoWeldDetecParamsRange)
BRONTAL_JSON_RECORD(JobLineLaserParam)
BRONTAL_JSON_RECORD(JobStructLightParam)
BRONTAL_JSON_RECORD(JobLineLaserParamRange)
BRONTAL_JSON_RECORD(JobStructLightParamRange)
