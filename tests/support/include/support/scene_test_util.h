#pragma once
// Rendered scenes for the vision tests: a small camera keeps them fast.

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/render.h"
#include "vorla/vorla.h"

namespace vision_test {

inline nlohmann::json smallCamera() {
    return {{"width", 640}, {"height", 512}, {"fx", 1200.0}, {"fy", 1210.0}, {"cx", 322.5}, {"cy", 251.0},
            {"distortion", {-0.08, 0.12, 0.0005, -0.0003, 0.0}}};
}

// Board pose list that puts the centre of the 8 x 11 board (5 mm squares) at
// centre, turned by the angles.
inline std::vector<double> boardPose(const sim::render::Vec3& centre, double rx, double ry, double rz) {
    const sim::render::Pose p = sim::render::poseFromList({0, 0, 0, rx, ry, rz});
    const sim::render::Vec3 half{25.0, 17.5, 0.0};
    std::vector<double> out{centre[0], centre[1], centre[2], rx, ry, rz};
    for (int r = 0; r < 3; ++r) {
        out[r] -= p.R[r * 3] * half[0] + p.R[r * 3 + 1] * half[1] + p.R[r * 3 + 2] * half[2];
    }
    return out;
}

// Fifteen varied board views that fix the intrinsics of the small camera.
inline std::vector<std::vector<double>> cameraCalibrationViews() {
    std::vector<std::vector<double>> views;
    for (int i = 0; i < 15; ++i) {
        const double rx = 25.0 * std::sin(i * 1.3);
        const double ry = 25.0 * std::cos(i * 0.9);
        const sim::render::Vec3 centre{6.0 * std::sin(i * 2.1), 5.0 * std::cos(i * 1.7), 140.0 + 3.0 * (i % 5)};
        views.push_back(boardPose(centre, rx, ry, 10.0 * std::sin(i)));
    }
    return views;
}

// Six tilted boards across the laser sheet's depth that fix its plane.
inline std::vector<std::vector<double>> laserPlaneViews() {
    return {boardPose({0, 2, 145}, 20, 0, 0),  boardPose({3, -2, 150}, -15, 10, 5), boardPose({-3, 0, 155}, 5, -20, -5),
            boardPose({0, 1, 160}, -25, 5, 0), boardPose({2, 0, 142}, 10, 15, 8),   boardPose({-2, -1, 152}, 28, -8, -3)};
}

inline sim::render::Scene scene(nlohmann::json doc) {
    doc["camera"] = smallCamera();
    sim::render::Scene s;
    std::string error;
    if (!sim::render::parseScene(doc, s, error)) {
        throw std::runtime_error(error);
    }
    return s;
}

// A frame of the scene `renderer` was made for: many frames of one scene
// share its trace.
inline tamo_vision::Bitmap draw(sim::render::Renderer& renderer, const sim::render::Scene& s, bool laser,
                                uint64_t frame = 1, double exposure = 0) {
    std::vector<uint8_t> pixels;
    sim::render::Exposure ex;
    ex.laser_on = laser;
    ex.frame_number = frame;
    ex.exposure_us = exposure;
    renderer.render(ex, pixels);
    tamo_vision::Bitmap image(s.camera.height, s.camera.width, tamo_vision::Gray);
    std::copy(pixels.begin(), pixels.end(), image.data());
    return image;
}

inline tamo_vision::Bitmap draw(const sim::render::Scene& s, bool laser, uint64_t frame = 1, double exposure = 0) {
    sim::render::Renderer renderer(s);
    return draw(renderer, s, laser, frame, exposure);
}

}  // namespace vision_test
