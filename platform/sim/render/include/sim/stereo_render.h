#pragma once
// Renderer of the simulated stereo head: two pinhole cameras with lens
// distortion and a projector between them casting the twelve patterns of
// vorla/stereo_patterns.h onto a scene of planes (optionally clipped to
// half-spaces, which makes grooves), joints, spheres, boxes (steps that cast
// a shadow), albedo patches and a chessboard.
//
// Frames: millimetres; everything is placed in the left camera's frame (x
// along its columns, y along its rows, z forward). A Pose maps its object's
// frame into the left frame: X_left = R * X_object + t; a pose list is
// {x, y, z, rx, ry, rz} with R = Rz(rz) * Ry(ry) * Rx(rx), degrees.
//
// The right camera's sensor is mounted rolled by 180 degrees: its raw frames
// (what StereoFrameSource delivers for camera 1) are upside down and mirrored,
// and the camera's ReverseX plus ReverseY make them upright. Everything else
// here (StereoRenderer::render, the truth, the right camera's intrinsics and
// pose) describes that upright image, the one the runtime sees.
//
// Each camera's view is traced once per scene (surface point, projector
// column, shadow); the noise-free frame of each pattern is kept once asked
// for, so a frame is a lookup plus exposure, gain and noise.
//
// Scene JSON of the stereo head (the "scene" of the description of a
// 3D_StructLight device, with "scene.json" of the BRONTAL_SIM directory
// merged over it while the daemon runs). Every key is optional and starts
// from defaultStereoHeadScene(); an unknown key or a bad value rejects the
// scene with an error naming it (the daemon then keeps the default head):
//   left:      {width, height, fx, fy, cx, cy, distortion: [k1, k2, p1, p2, k3]}
//   right:     the same keys plus pose: the upright right camera in the left frame
//   projector: {pose, fx, fy, cx, cy}   (pattern columns and rows)
//   planes:    [{point: [x, y, z], normal: [x, y, z], clip: [{point, dir}, ...]}]
//              a clip keeps the part with dot(p - point, dir) >= 0 (at most 2)
//   joints:    [{type: "fillet"|"vgroove", pose, angle: deg, depth: mm}]
//              frame: X across the seam, Y along it, Z out of the work piece
//              (towards the cameras), root along Y through the origin; a
//              fillet is two faces opening by `angle` (90), a V-groove two
//              bevels opening by `angle` (60) down to the root and the
//              plates' top surfaces `depth` (8) above it; pose defaults to
//              [0, 0, 380, 180, 0, 0]. They become clipped planes.
//   A list given (planes and joints together, spheres, boxes, patches)
//   replaces the default head's objects of that kind.
//   spheres:   [{centre: [x, y, z], radius}]
//   boxes:     [{min: [x, y, z], max: [x, y, z]}]   (a raised step)
//   patches:   [{x0, x1, y0, y1, albedo}]          (left-frame x, y ranges)
//   albedo:    of every surface outside patches and the board (0..1)
//   board:     {pose, rows, cols, spacing, frame: "base"?}  pose of the first
//              inner corner; x along the columns, y along the rows, z into
//              the board (inner corners, mm)
//   robot:     {tcp: pose, handeye: pose}  the tool in the robot base and the
//              left camera in the tool; with "frame": "base" the board's pose
//              is in robot-base coordinates, so moving "tcp" moves the view
//   falloff:   {from: [x, y, z], to: [x, y, z], ratio} the room light
//              (ambient) full at `from`, 1 / ratio at `to`, linear between
//              (left frame, mm)
//   ambient, power, noise: grey of albedo 1 without the projector, under
//              full white facing it, and the noise sigma, at the reference
//              exposure (18000 us, gain 0 dB)
//
// truth.json (written into the BRONTAL_SIM directory on every scene change,
// before the first frame of the new scene is drawn):
//   generation: counts the scenes drawn since the start (1 for the first)
//   left, right: {width, height, intrinsics: 9 row-major, distortion: 5}
//   rotation: 9 row-major, translation: 3    X_right = R X_left + T
//   projector: {pose: [x, y, z, rx, ry, rz], fx, fy, cx, cy}
//   board_corners: [[x, y, z], ...] left frame, in the vision layer's
//              corner order (rows of cols from the first inner corner)
//   handeye: 16 values column-major (left camera in the tool), tcp: the
//              robot pose list; both only with a robot
//   left_pixels: {file: "truth_left.bin", width, height}: per left pixel,
//              row-major, the surface point and whether it is lit by the
//              projector and seen by the right camera, in a little-endian
//              binary file: 16 bytes header ("STRT", uint32 width, uint32
//              height, uint32 generation), then width*height records of three
//              float32 (x, y, z; NaN where the pixel sees nothing) and one
//              uint8 (1 lit and seen twice, else 0) each, 13 bytes.
// The events log gets "render" lines "camera <i> frame <n> scene <g>" for the
// first frame of a camera after each scene change: a test that rewrote
// scene.json waits for them (or for truth.json's generation) before it takes
// frames of the new scene.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
        // clip_dir is not zero; the same for the second clip.
        Vec3 clip_point{0, 0, 0};
        Vec3 clip_dir{0, 0, 0};
        Vec3 clip2_point{0, 0, 0};
        Vec3 clip2_dir{0, 0, 0};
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

    bool has_robot = false;
    Pose tcp;      // the tool in the robot base
    Pose handeye;  // the left camera in the tool

    double ambient = 10.0;  // grey of albedo 1 without the projector
    LightFalloff falloff;   // of the ambient light, in the left frame
    double power = 180.0;   // grey of albedo 1 facing the projector at full white
    double noise = 0.0;     // grey sigma
    // Samples per pixel side. 1 is enough for boards too: their squares'
    // edges are smoothed over the pixel's footprint analytically.
    int supersample = 1;
};

// Two cameras 80 mm apart, the right one turned a little inwards, the
// projector in the middle; a plane 350 mm away.
StereoScene defaultStereoScene();
// What the default stereo head looks at: a floor 380 mm away with a sphere
// on it and a raised step that shades a band of the floor.
StereoScene defaultStereoHeadScene();

// The stereo head's scene from JSON (keys at the top of this file) over
// defaultStereoHeadScene(); false with an error text for a bad key or value.
// Joints and board poses in the robot base come back as planes and
// left-frame poses, so toJson(scene) parses back into the same scene.
bool parseStereoScene(const nlohmann::json& doc, StereoScene& scene, std::string& error);
nlohmann::json toJson(const StereoScene& scene);

struct StereoTruth {
    std::vector<double> intrinsics_left, distortion_left, intrinsics_right, distortion_right;
    std::vector<double> rotation;     // 9 values row-major, X_r = R X_l + T
    std::vector<double> translation;  // 3 values
    std::vector<Vec3> board_corners;  // left frame, board order (rows of cols)
    std::vector<double> handeye;      // 16 values column-major, empty without robot
};
StereoTruth stereoTruth(const StereoScene& scene);
// truth.json's document without its per-pixel part (see the top of this file).
nlohmann::json toJson(const StereoTruth& truth, const StereoScene& scene);

class StereoRenderer {
public:
    explicit StereoRenderer(const StereoScene& scene);
    ~StereoRenderer();
    const StereoScene& scene() const { return scene_; }

    // camera 0 left, 1 right (upright); pattern 0..11, or -1 for the
    // projector dark. gain multiplies the light; frame_number seeds the noise.
    // Safe to call from several threads.
    void render(int camera, int pattern, std::vector<uint8_t>& pixels, uint64_t frame_number = 0,
                double gain = 1.0) const;
    // The same frame computed pixel by pixel from the trace, without the
    // pattern cache: what render() must agree with.
    void renderReference(int camera, int pattern, std::vector<uint8_t>& pixels, uint64_t frame_number = 0,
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
    struct PatternCache;
    void trace(int camera);
    std::shared_ptr<const std::vector<uint8_t>> cleanFrame(int camera, int pattern, double gain) const;
    StereoScene scene_;
    std::unique_ptr<View> views_[2];
    void traceTruth() const;
    mutable std::once_flag truth_once_;
    mutable std::vector<Vec3> left_points_;
    mutable std::vector<uint8_t> left_lit_seen_;
    std::unique_ptr<PatternCache> cache_;
};

// Writes truth.json and its per-pixel file for the renderer's scene into the
// BRONTAL_SIM directory (nothing without one).
void writeStereoTruth(const StereoRenderer& renderer, uint64_t generation);

// The scene both cameras of the head look at: a base scene with scene.json
// of the BRONTAL_SIM directory merged over it, traced again (and the truth
// written) when that file changes.
class StereoHead {
public:
    explicit StereoHead(const nlohmann::json& base_scene);
    explicit StereoHead(std::shared_ptr<const StereoRenderer> fixed);
    // The renderer of the current scene and its generation.
    std::shared_ptr<const StereoRenderer> current(uint64_t* generation = nullptr);

private:
    std::mutex mtx_;
    bool fixed_ = false;
    nlohmann::json base_;
    nlohmann::json override_ = nlohmann::json::object();
    long long override_stamp_ = -1;
    uint64_t generation_ = 0;
    std::shared_ptr<const StereoRenderer> renderer_;
};

// The frame source of both cameras of the simulated stereo head: camera 0
// is the left, 1 the right (raw, rolled by 180 degrees); a request's
// pattern_index picks the projector pattern (-1: projector dark). Exposure
// and gain scale the light from the reference exposure (the one the
// structured-light runtime shoots with).
class StereoFrameSource : public FrameSource {
public:
    explicit StereoFrameSource(std::shared_ptr<const StereoRenderer> renderer);
    explicit StereoFrameSource(std::shared_ptr<StereoHead> head);
    bool render(const FrameRequest& request, Image& image) override;
    static constexpr double kReferenceExposureUs = 18000.0;

private:
    std::shared_ptr<StereoHead> head_;
    std::atomic<uint64_t> shown_generation_[2] = {{0}, {0}};
};

// The head of the description's "scene" (the default head without one),
// shared by every camera that asks (the trace is the expensive part).
std::shared_ptr<FrameSource> defaultStereoFrameSource();

}  // namespace render
}  // namespace sim
