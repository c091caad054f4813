// The cameras' frame source over the line-laser head's renderer, and the
// renderer's answer to a camera asking for its frames.
#include "sim/render.h"
#include "sim/stereo_render.h"

#include <cstdio>

#include "render_pixels.h"

namespace sim {
namespace render {

// Without both sizes known, the scene is built on the first render instead. The warm-up frame uses
// a default Exposure (laser off), and its pixels are overwritten later.
RenderedFrameSource::RenderedFrameSource(const nlohmann::json& base_scene, int width, int height)
    : base_(base_scene) {
    // Ready before the first frame: a camera in trigger mode must not spend
    // its first exposure on building the scene (it would miss triggers).
    pixels::normalTable();
    if (width > 0 && height > 0) {
        std::lock_guard<std::mutex> lock(mtx_);
        prepare(width, height);
        renderer_->render(Exposure(), grey_);
    }
}

void RenderedFrameSource::reloadOverride() {
    // A true result drops the renderer, so the next prepare rebuilds with the new override.
    if (pixels::reloadSceneFile(override_stamp_, override_)) {
        renderer_.reset();
    }
}

void RenderedFrameSource::prepare(int width, int height) {
    reloadOverride();
    // The renderer is kept when the request gives no size or the size matches; otherwise it is
    // rebuilt.
    if (renderer_ && (width <= 0 || height <= 0 ||
                      (renderer_->scene().camera.width == width && renderer_->scene().camera.height == height))) {
        return;
    }
    // A non-object base counts as empty. The override is applied as a JSON merge patch, so a null
    // in scene.json removes a key.
    nlohmann::json doc = base_.is_object() ? base_ : nlohmann::json::object();
    doc.merge_patch(override_);
    Scene scene;
    std::string error;
    if (!parseScene(doc, scene, error)) {
        std::fprintf(stderr, "sim: scene rejected: %s\n", error.c_str());
        // A rejected scene falls back to the one parsed from an empty document, the default scene.
        parseScene(nlohmann::json(), scene, error);
    }
    // The camera's own size wins over the scene's; the principal point
    // follows.
    if (width > 0 && height > 0 && (width != scene.camera.width || height != scene.camera.height)) {
        // Only the principal point is scaled; focal lengths are kept. For example, a 1280 x 1024
        // scene with cx 640 and cy 512 on a 640 x 512 camera gets cx 320 and cy 256.
        scene.camera.cx *= static_cast<double>(width) / scene.camera.width;
        scene.camera.cy *= static_cast<double>(height) / scene.camera.height;
        scene.camera.width = width;
        scene.camera.height = height;
    }
    renderer_ = std::make_unique<Renderer>(scene);
    // Runs on every rebuild, so a size or scene change rewrites truth.json.
    writeStateFile("truth.json", toJson(groundTruth(scene)));
}

bool RenderedFrameSource::render(const FrameRequest& request, Image& image) {
    std::lock_guard<std::mutex> lock(mtx_);
    prepare(request.width, request.height);
    Exposure ex;
    ex.laser_on = request.laser.enabled;
    ex.duty = request.laser.duty;
    ex.exposure_us = request.exposure_us;
    ex.gain_db = request.gain;
    ex.frame_number = request.frame_number;
    // On cancel, image is left untouched.
    if (!renderer_->render(ex, grey_, request.cancel)) {
        return false;
    }
    const int W = renderer_->scene().camera.width;
    const int H = renderer_->scene().camera.height;
    image.width = W;
    image.height = H;
    // Colour repeats each grey value into three interleaved channels.
    image.channels = request.colour ? 3 : 1;
    if (!request.colour) {
        image.data = grey_;
        return true;
    }
    image.data.resize(grey_.size() * 3);
    for (size_t i = 0; i < grey_.size(); ++i) {
        image.data[i * 3] = grey_[i];
        image.data[i * 3 + 1] = grey_[i];
        image.data[i * 3 + 2] = grey_[i];
    }
    return true;
}

std::shared_ptr<FrameSource> renderedFrameSource(const nlohmann::json& camera) {
    // A non-object camera description is treated as one with no keys.
    if (camera.is_object() && camera.contains("source") && camera["source"] != "render") {
        return nullptr;
    }
    const int width = camera.is_object() ? camera.value("width", 0) : 0;
    const int height = camera.is_object() ? camera.value("height", 0) : 0;
    if (camera.is_object() && camera.contains("scene")) {
        return std::make_shared<RenderedFrameSource>(camera["scene"], width, height);
    }
    // Only reached when the camera has no scene of its own.
    if (deviceType() == "3D_StructLight") {
        return defaultStereoFrameSource();
    }
    const nlohmann::json& desc = description();
    // Without a "scene", a null document is passed, which parses to the default scene.
    return std::make_shared<RenderedFrameSource>(desc.contains("scene") ? desc["scene"] : nlohmann::json(), width,
                                                 height);
}

}  // namespace render
}  // namespace sim
