#pragma once
// Renderer of the simulated stereo head: two pinhole cameras with lens
// distortion and a projector between them casting the twelve patterns of
// vorla/stereo_patterns.h onto a scene of planes (optionally clipped to a
// half-space, which makes grooves), spheres, boxes (steps that cast a
// shadow), albedo patches and a chessboard.
//
// Frames: millimetres; everything is placed in the left camera's frame (x
// along its columns, y along its rows, z forward). A Pose maps its object's
// frame into the left frame: X_left = R * X_object + t. The right camera is
// delivered upright (its own mirroring already undone), so its truth is that
// of an upright camera.
//
// Each camera's view is traced once per scene (surface point, projector
// column, shadow); a frame is then a lookup per pixel plus exposure, gain
// and noise.

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/render.h"

namespace sim {
namespace render {

struct StereoScene {
    CameraModel left;
    CameraModel right;
    Pose right_pose;      // the right camera's frame in the left frame
    Pose projector_pose;  // the projector's frame in the left frame
    double projector_fx = 1400.0;
    double projector_fy = 1400.0;
    double projector_cx = 512.0;  // in pattern columns (see stereo_patterns.h)
    double projector_cy = 384.0;

    struct Plane {
        Vec3 point;
        Vec3 normal;
        // Only the part with dot(p - clip_point, clip_dir) >= 0 exists when
        // clip_dir is not zero.
        Vec3 clip_point{0, 0, 0};
        Vec3 clip_dir{0, 0, 0};
    };
    struct Box {
        Vec3 min;
        Vec3 max;
    };
    struct Patch {  // albedo inside x0..x1, y0..y1 of the left frame
        double x0, x1, y0, y1, albedo;
    };
    std::vector<Plane> planes;
    std::vector<Scene::Sphere> spheres;
    std::vector<Box> boxes;
    std::vector<Patch> patches;
    double albedo = 0.8;

    bool has_board = false;
    Pose board_pose;  // first inner corner; x along the columns, y along the rows, z into the board
    int board_rows = 8;
    int board_cols = 11;
    double board_spacing = 10.0;

    double ambient = 10.0;  // grey of albedo 1 without the projector
    double power = 180.0;   // grey of albedo 1 facing the projector at full white
    double noise = 0.0;     // grey sigma
    int supersample = 1;    // samples per pixel side (boards want 3 or more)
};

// Two cameras 80 mm apart, the right one turned a little inwards, the
// projector in the middle; a plane 350 mm away.
StereoScene defaultStereoScene();
// What the default stereo head looks at: a floor 380 mm away with a sphere
// on it and a raised step that shades a band of the floor.
StereoScene defaultStereoHeadScene();

struct StereoTruth {
    std::vector<double> intrinsics_left, distortion_left, intrinsics_right, distortion_right;
    std::vector<double> rotation;     // 9 values row-major, X_r = R X_l + T
    std::vector<double> translation;  // 3 values
    std::vector<Vec3> board_corners;  // left frame, board order (rows of cols)
};
StereoTruth stereoTruth(const StereoScene& scene);

class StereoRenderer {
public:
    explicit StereoRenderer(const StereoScene& scene);
    ~StereoRenderer();
    const StereoScene& scene() const { return scene_; }

    // camera 0 left, 1 right; pattern 0..11, or -1 for the projector dark.
    // gain multiplies the light; frame_number seeds the noise.
    void render(int camera, int pattern, std::vector<uint8_t>& pixels, uint64_t frame_number = 0,
                double gain = 1.0) const;

    // Per left pixel (row-major): the surface point (NaN where none), whether
    // the projector lights it and whether the right camera sees it too.
    const std::vector<Vec3>& leftPoints() const;
    const std::vector<uint8_t>& leftLitAndSeen() const;
    // Projector column (pattern coordinate) per pixel of a camera; NaN where
    // the pixel sees no lit surface.
    const std::vector<float>& projectorColumns(int camera) const;

    // Nearest hit of a ray with the scene (distance along dir, a unit vector).
    bool castRay(const Vec3& origin, const Vec3& dir, double& t) const;

private:
    struct View;
    void trace(int camera);
    StereoScene scene_;
    std::unique_ptr<View> views_[2];
    std::vector<Vec3> left_points_;
    std::vector<uint8_t> left_lit_seen_;
};

// The frame source of both cameras of the simulated stereo head: camera 0
// is the left, 1 the right; a request's pattern_index picks the projector
// pattern (-1: projector dark). Exposure and gain scale the light from the
// reference exposure (the one the structured-light runtime shoots with).
class StereoFrameSource : public FrameSource {
public:
    explicit StereoFrameSource(std::shared_ptr<const StereoRenderer> renderer);
    bool render(const FrameRequest& request, Image& image) override;
    static constexpr double kReferenceExposureUs = 18000.0;

private:
    std::shared_ptr<const StereoRenderer> renderer_;
};

// One traced default head shared by every camera that asks (the trace is the
// expensive part).
std::shared_ptr<FrameSource> defaultStereoFrameSource();

}  // namespace render
}  // namespace sim
