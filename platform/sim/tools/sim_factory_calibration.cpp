// sim_factory_calibration <work space>
// Gives the work space the true camera and laser-plane calibration of the
// default line-laser head and the true stereo calibration of the default
// stereo head. Files that exist are kept: a calibration made on
// the sensor is never replaced.
#include <cstdio>
#include <filesystem>
#include <string>

#include "global/calibration_file.h"
#include "sim/render.h"
#include "sim/stereo_render.h"
#include "vorla/stereo.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <work space>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path config = std::filesystem::path(argv[1]) / "config";
    std::error_code ec;
    std::filesystem::create_directories(config, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s: %s\n", config.c_str(), ec.message().c_str());
        return 1;
    }
    const auto truth = sim::render::groundTruth(sim::render::defaultScene());
    const std::string camera = (config / "camera_internal.json").string();
    const std::string plane = (config / "light_plane.json").string();
    bool ok = true;
    if (!std::filesystem::exists(camera)) {
        ok = writeCameraInternalParam(camera, truth.intrinsics, truth.distortion, 0.0) && ok;
    }
    if (!std::filesystem::exists(plane)) {
        ok = writeLightPlaneParam(plane, truth.plane) && ok;
    }
    const std::string stereo = (config / "stereo_camera_internl.json").string();
    if (!std::filesystem::exists(stereo)) {
        const auto head = sim::render::defaultStereoHeadScene();
        const auto t = sim::render::stereoTruth(head);
        const tamo_vision::Size2i size{head.left.width, head.left.height};
        const auto q = tamo_vision::disparityToDepthMapping(t.intrinsics_left, t.distortion_left, t.intrinsics_right,
                                                            t.distortion_right, t.rotation, t.translation, size);
        ok = !q.empty() &&
             writeStereoCameraInternalParam(stereo, size.width, size.height, t.intrinsics_left, t.distortion_left,
                                            t.intrinsics_right, t.distortion_right, t.rotation, t.translation, q) &&
             ok;
    }
    if (!ok) {
        std::fprintf(stderr, "cannot write the calibration files in %s\n", config.c_str());
        return 1;
    }
    return 0;
}
