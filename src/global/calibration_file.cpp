/*
 * Reads and writes camera, light-plane, hand-eye and stereo calibrations as JSON objects, each
 * public function naming its keys. readCalibration() parses the whole file and converts every key
 * present into staged values before assigning any output, so a failed read leaves the caller's
 * variables as they were. Keys that are absent or null leave their outputs untouched.
 * writeCalibration() hands the object to writeJsonFile() and logs the reason when that fails.
 */
#include "global/calibration_file.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "global/json_file.h"

namespace {

// A key and the caller's list it fills; the pointer is written only after every key has converted.
struct ListKey {
    const char* key;
    std::vector<double>* out;
};

struct SizeKey {
    const char* key;
    int* out;
};

// Truncates toward zero and refuses values outside int's range, including NaN, for which both
// comparisons are false; 1920.7 becomes 1920. get<double>() throws on a non-number, and
// readCalibration() catches it.
int sizeFromJson(const json& value) {
    const double number = std::trunc(value.get<double>());
    if (!(number >= -2147483648.0 && number <= 2147483647.0)) {
        throw json::out_of_range::create(406, "image size out of range: " + value.dump(), &value);
    }
    return static_cast<int>(number);
}

// Converts every key the file holds before it hands anything out, so a file
// that fails half way changes nothing.
bool readCalibration(const std::string& path, std::initializer_list<SizeKey> sizes,
                     std::initializer_list<ListKey> lists) {
    // Cleared so the reason logged is the stream's own. A missing file (ENOENT) returns false
    // without a log entry.
    errno = 0;
    std::ifstream in(path);
    if (!in.is_open() || !in.good()) {
        if (errno != ENOENT) {
            LOG_ERROR(kMainLogger, "Calibration file {} cannot be read: {}", path, std::strerror(errno));
        }
        return false;
    }
    // Staged values: the outputs are written only once all of them have converted.
    std::vector<std::pair<int*, int>> size_values;
    std::vector<std::pair<std::vector<double>*, std::vector<double>>> list_values;
    try {
        const json document = json::parse(in);
        if (!document.is_object()) {
            LOG_ERROR(kMainLogger, "Calibration file {} is not readable: not an object but {}", path,
                      document.type_name());
            return false;
        }
        for (const auto& s : sizes) {
            const auto it = document.find(s.key);
            // A null value counts as absent, so its output keeps its value.
            if (it != document.end() && !it->is_null()) {
                size_values.emplace_back(s.out, sizeFromJson(*it));
            }
        }
        for (const auto& l : lists) {
            const auto it = document.find(l.key);
            if (it != document.end() && !it->is_null()) {
                // Throws when the value is not an array of numbers, and the whole read then fails.
                list_values.emplace_back(l.out, it->get<std::vector<double>>());
            }
        }
    } catch (const std::exception& e) {
        // JSON errors, and the stream's own failure on a directory.
        LOG_ERROR(kMainLogger, "Calibration file {} is not readable: {}", path, e.what());
        return false;
    }
    // Reached only after every conversion succeeded, so the outputs change all together or not at
    // all.
    for (auto& [out, value] : size_values) {
        *out = value;
    }
    for (auto& [out, value] : list_values) {
        *out = std::move(value);
    }
    return true;
}

// A calibration that was not saved would be lost at the next start: the
// caller's result says so, and the log says why.
bool writeCalibration(const std::string& path, const json& document) {
    std::string reason;
    if (writeJsonFile(path, document, &reason)) {
        return true;
    }
    LOG_ERROR(kMainLogger, "Calibration file {} not saved: {}", path, reason);
    return false;
}

}  // namespace

bool writeCameraInternalParam(std::string file_path, std::vector<double> intrinsics, std::vector<double> discoeffs,
                              double reprojection) {
    // reprojection is written as a number; readCameraInternalParam does not read it back.
    return writeCalibration(
        file_path, json{{"intrinsics", intrinsics}, {"distortionCoeffs", discoeffs}, {"reprojection", reprojection}});
}

bool readCameraInternalParam(std::string file_path, std::vector<double>& intrinsics, std::vector<double>& discoeffs) {
    return readCalibration(file_path, {}, {{"intrinsics", &intrinsics}, {"distortionCoeffs", &discoeffs}});
}

bool writeLightPlaneParam(std::string file_path, std::vector<double> plane) {
    return writeCalibration(file_path, json{{"lineStructurePlane", plane}});
}

bool readLightPlaneParam(std::string file_path, std::vector<double>& plane) {
    return readCalibration(file_path, {}, {{"lineStructurePlane", &plane}});
}

bool writeHandEyeParam(const std::string& file_path, const std::vector<double>& mat) {
    return writeCalibration(file_path, json{{"HandEye", mat}});
}

bool readHandEyeParam(const std::string& file_path, std::vector<double>& mat) {
    return readCalibration(file_path, {}, {{"HandEye", &mat}});
}

bool writeStereoCameraInternalParam(const std::string& file_path, int width, int height,
                                    const std::vector<double>& intrinsics_left,
                                    const std::vector<double>& distortion_coeffs_left,
                                    const std::vector<double>& intrinsics_right,
                                    const std::vector<double>& distortion_coeffs_right,
                                    const std::vector<double>& rotation, const std::vector<double>& translation,
                                    const std::vector<double>& disparity_to_depth_mapping) {
    // The key names, spelling included, must match those readStereoCameraInternalParam looks up.
    return writeCalibration(file_path, json{{"width", width},
                                            {"height", height},
                                            {"cameraMatrixL", intrinsics_left},
                                            {"distCoeffL", distortion_coeffs_left},
                                            {"cameraMatrixR", intrinsics_right},
                                            {"distCoeffR", distortion_coeffs_right},
                                            {"steroRotation", rotation},
                                            {"steroTranslation", translation},
                                            {"disparity_to_depth_mapping", disparity_to_depth_mapping}});
}

bool readStereoCameraInternalParam(const std::string& file_path, int& width, int& height,
                                   std::vector<double>& intrinsics_left, std::vector<double>& distortion_coeffs_left,
                                   std::vector<double>& intrinsics_right, std::vector<double>& distortion_coeffs_right,
                                   std::vector<double>& rotation, std::vector<double>& translation,
                                   std::vector<double>& disparity_to_depth_mapping) {
    // width and height go through sizeFromJson(), so fractions are truncated and values beyond
    // int's range fail the read.
    return readCalibration(file_path, {{"width", &width}, {"height", &height}},
                           {{"cameraMatrixL", &intrinsics_left},
                            {"distCoeffL", &distortion_coeffs_left},
                            {"cameraMatrixR", &intrinsics_right},
                            {"distCoeffR", &distortion_coeffs_right},
                            {"steroRotation", &rotation},
                            {"steroTranslation", &translation},
                            {"disparity_to_depth_mapping", &disparity_to_depth_mapping}});
}
