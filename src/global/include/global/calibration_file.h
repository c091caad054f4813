#pragma once

// Calibration results as small JSON files in the work space's "config"
// directory: named lists of numbers, nothing more.
//
// A writer replaces the whole file (see writeJsonFile); when it could not,
// it logs an Error on "Brontal" with the cause and returns false. A reader
// returns false, changing nothing, when the file is missing; a file that
// exists but cannot be read, is not JSON, or holds a value of the wrong kind
// is reported as an Error on "Brontal" and also gives false with nothing
// changed. Otherwise every list whose key the file holds (and is not null)
// replaces the caller's; the others stay.

#include <string>
#include <vector>

// "camera_internal.json": "intrinsics", "distortionCoeffs" and the
// reprojection error, which is written but never read back.
bool writeCameraInternalParam(std::string file_path, std::vector<double> intrinsics, std::vector<double> discoeffs,
                              double reprojection);
bool readCameraInternalParam(std::string file_path, std::vector<double>& intrinsics, std::vector<double>& discoeffs);

// "light_plane.json": "lineStructurePlane".
bool writeLightPlaneParam(std::string file_path, std::vector<double> plane);
bool readLightPlaneParam(std::string file_path, std::vector<double>& plane);

// "handeye.json" and "stereo_handeye.json": "HandEye".
bool writeHandEyeParam(const std::string& file_path, const std::vector<double>& mat);
bool readHandEyeParam(const std::string& file_path, std::vector<double>& mat);

// "stereo_camera_internl.json": the image size as "width" and "height" and
// the stereo pair's seven lists.
bool writeStereoCameraInternalParam(const std::string& file_path, int width, int height,
                                    const std::vector<double>& intrinsics_left,
                                    const std::vector<double>& distortion_coeffs_left,
                                    const std::vector<double>& intrinsics_right,
                                    const std::vector<double>& distortion_coeffs_right,
                                    const std::vector<double>& rotation, const std::vector<double>& translation,
                                    const std::vector<double>& disparity_to_depth_mapping);
bool readStereoCameraInternalParam(const std::string& file_path, int& width, int& height,
                                   std::vector<double>& intrinsics_left, std::vector<double>& distortion_coeffs_left,
                                   std::vector<double>& intrinsics_right, std::vector<double>& distortion_coeffs_right,
                                   std::vector<double>& rotation, std::vector<double>& translation,
                                   std::vector<double>& disparity_to_depth_mapping);

// The same over any image-size type with int fields `width` and `height`
// (the vision library's size).
template <typename Size>
bool writeStereoCameraInternalParam(std::string file_path, Size image_size, std::vector<double> intrinsics_left,
                                    std::vector<double> distortion_coeffs_left, std::vector<double> intrinsics_right,
                                    std::vector<double> distortion_coeffs_right, std::vector<double> rotation,
                                    std::vector<double> translation, std::vector<double> disparity_to_depth_mapping) {
    return writeStereoCameraInternalParam(file_path, image_size.width, image_size.height, intrinsics_left,
                                          distortion_coeffs_left, intrinsics_right, distortion_coeffs_right, rotation,
                                          translation, disparity_to_depth_mapping);
}

template <typename Size>
bool readStereoCameraInternalParam(std::string file_path, Size& image_size, std::vector<double>& intrinsics_left,
                                   std::vector<double>& distortion_coeffs_left, std::vector<double>& intrinsics_right,
                                   std::vector<double>& distortion_coeffs_right, std::vector<double>& rotation,
                                   std::vector<double>& translation, std::vector<double>& disparity_to_depth_mapping) {
    return readStereoCameraInternalParam(file_path, image_size.width, image_size.height, intrinsics_left,
                                         distortion_coeffs_left, intrinsics_right, distortion_coeffs_right, rotation,
                                         translation, disparity_to_depth_mapping);
}
