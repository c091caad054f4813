#pragma once

// Plain value types that cross the system's interfaces. The daemon and the
// client library compile this one declaration, so both sides share the
// layout and the defaults. Nothing here checks a value against its range:
// the range records are information for the client.

#include <set>
#include <string>
#include <vector>

// Camera settings of one job.
struct CameraParams {
    double exposure = 0;
    double gain = 0;
};

struct CameraParamsRange {
    double min_exposure = 0;
    double max_exposure = 100000;
    double min_gain = 0;
    double max_gain = 100000;
};

// Line-laser algorithm settings of one job; the numbers are the weld
// detector's attributes of the same names.
struct WeldDetectParams {
    std::string center_extract_method;
    std::string weld_detect_method;
    float l1 = 1;
    float l2 = 1;
    float l3 = 1;
    float l4 = 1;
    float high = 5;
    float w = 1;
    float angle_min = 1;
    float angle_max = 1;
};

struct WeldDetectParamsRange {
    // Filled by the runtime with the names its extractor and detector support.
    std::set<std::string> center_extract_methods;
    std::set<std::string> weld_detect_methods;
    float min_l1 = 0;
    float max_l1 = 10;
    float min_l2 = 0;
    float max_l2 = 10;
    float min_l3 = 0;
    float max_l3 = 10;
    float min_l4 = 0;
    float max_l4 = 10;
    float min_high = 0;
    float max_high = 50;
    float min_w = 0;
    float max_w = 10;
    float min_angle_min = 0;
    float max_angle_min = 180;
    float min_angle_max = 0;
    float max_angle_max = 180;
};

// Structured-light algorithm settings of one job. The spelling of
// plane_covergae is part of the wire format and must stay.
struct StereoWeldDetecParams {
    double plate_thickness = 5;
    double plane_thickness = 1;
    double weld_search_distance = 5;
    double grid_voxel_size = 0.3;
    double plane_covergae = 0.01;
    double limit_min = -1000;
    double limit_max = 1000;
    double sor_filter_number = 10;
    double sor_filter_threshold = 1;
    std::vector<double> sensor_origin_world{0, 0, 0};
};

// No defaults: whoever makes one sets every field. One pair of limits covers
// both limit_min and limit_max.
struct StereoWeldDetecParamsRange {
    double min_plate_thickness;
    double max_plate_thickness;
    double min_plane_thickness;
    double max_plane_thickness;
    double min_weld_search_distance;
    double max_weld_search_distance;
    double min_grid_voxel_size;
    double max_grid_voxel_size;
    double min_plane_covergae;
    double max_plane_covergae;
    double min_limit;
    double max_limit;
    double min_sor_filter_number;
    double max_sor_filter_number;
    double min_sor_filter_threshold;
    double max_sor_filter_threshold;
};

struct JobLineLaserParam {
    CameraParams camera;
    WeldDetectParams alg;
};

struct JobStructLightParam {
    CameraParams camera;
    StereoWeldDetecParams alg;
};

struct JobLineLaserParamRange {
    CameraParamsRange camera_range;
    WeldDetectParamsRange alg_range;
};

struct JobStructLightParamRange {
    CameraParamsRange camera_range;
    StereoWeldDetecParamsRange alg_range;
};

enum DeviceStatus : int { Ready = 0, Running = 1, Fault = 2 };

// Trigger while the camera's trigger mode is on, Continuous while it is off.
enum CameraMode : int { Trigger = 0, Continuous = 1 };
