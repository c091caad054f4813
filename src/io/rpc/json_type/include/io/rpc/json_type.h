#pragma once

// The one JSON form of the shared records, used by the daemon's remote
// interfaces, the job files and the client library. The JSON library finds
// these functions by argument-dependent lookup; callers only convert values.
// Every reader looks each key up with at() in table order and assigns as it
// goes, so a failure leaves the earlier fields set and the later ones as
// they were; the library's exception goes to the caller.
//
// Maps keyed by job number need nothing here: the library writes a map with
// a non-string key as an array of [number, record] pairs and, reading it,
// keeps the first of two pairs with the same number.

#include <nlohmann/json.hpp>

#include "type_def.h"

using json = nlohmann::json;

void to_json(json& j, const CameraParams& p);
void from_json(const json& j, CameraParams& p);

void to_json(json& j, const CameraParamsRange& p);
void from_json(const json& j, CameraParamsRange& p);

void to_json(json& j, const WeldDetectParams& p);
void from_json(const json& j, WeldDetectParams& p);

// The method sets travel under the singular keys "center_extract_method"
// and "weld_detect_method", as sorted arrays of names.
void to_json(json& j, const WeldDetectParamsRange& p);
void from_json(const json& j, WeldDetectParamsRange& p);

void to_json(json& j, const StereoWeldDetecParams& p);
void from_json(const json& j, StereoWeldDetecParams& p);

void to_json(json& j, const StereoWeldDetecParamsRange& p);
void from_json(const json& j, StereoWeldDetecParamsRange& p);

void to_json(json& j, const JobLineLaserParam& p);
void from_json(const json& j, JobLineLaserParam& p);

void to_json(json& j, const JobStructLightParam& p);
void from_json(const json& j, JobStructLightParam& p);

void to_json(json& j, const JobLineLaserParamRange& p);
void from_json(const json& j, JobLineLaserParamRange& p);

void to_json(json& j, const JobStructLightParamRange& p);
void from_json(const json& j, JobStructLightParamRange& p);

// Enumerations travel by name. The first pair is the fallback both ways: an
// unknown value is written as its name, and any JSON value that is not
// exactly one of the names (other case, a number, null) reads as it.
NLOHMANN_JSON_SERIALIZE_ENUM(DeviceStatus, {
                                               {Ready, "Ready"},
                                               {Running, "Running"},
                                               {Fault, "Fault"},
                                           })

NLOHMANN_JSON_SERIALIZE_ENUM(CameraMode, {
                                             {Trigger, "Trigger"},
                                             {Continuous, "Continuous"},
                                         })
