/*
 * Builds rendered scenes for the vision tests on a 640 by 512 camera. scene() writes that camera
 * into the JSON, replacing any camera given, and throws std::runtime_error with the parser's
 * message on failure. draw() renders one exposure of a parsed scene into a grey bitmap of the
 * camera's size.
 */
#pragma once
// Rendered scenes for the vision tests: a small camera keeps them fast.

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

inline sim::render::Scene scene(nlohmann::json doc) {
    doc["camera"] = smallCamera();
    sim::render::Scene s;
    std::string error;
    if (!sim::render::parseScene(doc, s, error)) {
        throw std::runtime_error(error);
    }
    return s;
}

inline tamo_vision::Bitmap draw(const sim::render::Scene& s, bool laser, uint64_t frame = 1, double exposure = 0) {
    sim::render::Renderer renderer(s);
    std::vector<uint8_t> pixels;
    sim::render::Exposure ex;
    ex.laser_on = laser;
    ex.frame_number = frame;
    ex.exposure_us = exposure;
    renderer.render(ex, pixels);
    tamo_vision::Bitmap image(s.camera.height, s.camera.width, tamo_vision::Gray);
    // The render's bytes are copied unchecked, so they must number no more than height times width
    // and follow the bitmap's row order.
    std::copy(pixels.begin(), pixels.end(), image.data());
    return image;
}

}  // namespace vision_test
