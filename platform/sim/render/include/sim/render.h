#pragma once
// Renderer of the simulated line-laser head: a pinhole camera with lens
// distortion looking at a scene (an extruded weld joint, a chessboard, gauge
// spheres, a background wall) lit by a laser sheet. It is the cameras'
// frame source once linked: the scene comes from the "scene" of the camera's
// description, else from the "scene" of the BRONTAL_SIM description, else the
// default below; a "scene.json" in the BRONTAL_SIM directory, rewritten by a
// test while the daemon runs, is merged over it (scripted poses). A camera
// description with a "source" other than "render" keeps its own frames.
//
// Frames and units: millimetres and degrees; the sensor frame is the camera
// frame (x along columns, y along rows, z forward). A pose is
// {x, y, z, rx, ry, rz} with R = Rz(rz) * Ry(ry) * Rx(rx). A joint's own
// frame has X across the seam, Y along it and Z out of the work piece (the
// bisector of a fillet's or V-groove's faces, the plates' normal of a lap or
// butt); its root runs along Y through the origin: a fillet's corner, the
// middle of a V-groove's root gap at the top of its root faces (the walls'
// meeting point without them), the foot of a lap's edge face, the middle of
// a butt's gap at the plates' surface (half way up a high-low step).
// The target is the root, or with a bead on the joint the bead's crown: the
// next pass is laid on the previous one, so the torch goes where the cap is
// furthest out from the line joining its toes (the cap's middle).
//
// Scene JSON (every key optional):
//   camera:  {width, height, fx, fy, cx, cy, distortion: [k1, k2, p1, p2, k3]}
//   laser:   {origin: [x, y, z], plane: [a, b, c, d], sigma: mm, power: grey}
//   joint:   {type: "fillet"|"vgroove"|"lap"|"butt"|"none", pose, angle: deg,
//             depth: mm, thickness: mm, gap: mm, root_face: mm, high_low: mm,
//             bead: {width: mm, height: mm}}
//            gap: a butt's gap (default 1) or a V-groove's root gap
//            (default 0); root_face: the V-groove's land below the bevels;
//            high_low: how far a butt's right plate stands above the left;
//            bead: a previous pass (or a tack) over the root, `width` across
//            the joint (a lap's bead runs from the upper plate's edge over
//            `width` of the lower plate), its cap a parabola bulging
//            `height` square to the line joining its toes; the target is
//            then the cap's crown (above).
//   board:   {pose, rows, cols, spacing}       (pose of the first inner corner)
//   spheres: [{centre: [x, y, z], radius}]
//   background: z of a wall facing the camera
//   robot:   {tcp: pose, handeye: pose}  with "frame": "base" in joint, board
//            or spheres, their poses are in robot-base coordinates
//   ambient: grey of a white surface without laser; noise: grey sigma;
//   falloff: {from: [x, y, z], to: [x, y, z], ratio} the ambient light full
//   at `from`, 1 / ratio at `to`, linear between (sensor frame, mm);
//   spatter: droplets per frame, kept off the stripe; spatter_on_stripe:
//   droplets per frame on or touching the stripe (0 to 6 px from it);
//   reflection: 0..1 strength of a second stripe a few mm along the seam;
//   mirror: 0..1 reflectance of the joint's shiny left face (the lower plate
//   of a lap), which mirrors the laser sheet onto the faces it sees;
//   exposure_reference: exposure (us) at which the levels above hold (default
//   1000, the exposure the line-laser runtime sets when it starts).

#include <atomic>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/sim.h"

namespace sim {
namespace render {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row-major

struct Pose {
    Mat3 R{1, 0, 0, 0, 1, 0, 0, 0, 1};
    Vec3 t{0, 0, 0};
};

Pose poseFromList(const std::vector<double>& pose);  // {x, y, z, rx, ry, rz}

struct CameraModel {
    int width = 1280;
    int height = 1024;
    double fx = 2400.0;
    double fy = 2400.0;
    double cx = 640.0;
    double cy = 512.0;
    std::array<double, 5> distortion{-0.08, 0.12, 0.0005, -0.0003, 0.0};
    // Sensor-frame point to pixel; false behind the camera.
    bool project(const Vec3& p, double& u, double& v) const;
};

// Room light that falls off across the scene (a lamp from one side, a
// window, lens fall-off towards the corners): full at `from` and short of
// it, 1 / `ratio` at `to` and beyond it, linear in between along the line
// from one to the other. A ratio of 1 is even light.
struct LightFalloff {
    Vec3 from{0, 0, 0};
    Vec3 to{0, 0, 0};
    double ratio = 1.0;
    // The share of the room light that reaches p.
    double at(const Vec3& p) const;
};

// "falloff": {from: [x, y, z], to: [x, y, z], ratio} of a scene's JSON;
// false with an error text for a bad value.
bool parseFalloff(const nlohmann::json& j, LightFalloff& falloff, std::string& error);
nlohmann::json toJson(const LightFalloff& falloff);

enum class JointType { None, Fillet, VGroove, Lap, Butt };

struct Scene {
    CameraModel camera;
    Vec3 laser_origin{0.0, -60.0, 0.0};
    std::array<double, 4> laser_plane{0.0, 0.0, 0.0, 0.0};  // a, b, c, d; d <= 0
    double laser_sigma = 0.12;
    double laser_power = 220.0;
    bool has_joint = true;
    JointType joint = JointType::Fillet;
    Pose joint_pose;
    double joint_angle = 90.0;
    double joint_depth = 6.0;
    double joint_thickness = 3.0;
    double joint_gap = 1.0;
    double joint_root_face = 0.0;
    double joint_high_low = 0.0;
    double bead_width = 0.0;
    double bead_height = 0.0;
    bool has_board = false;
    Pose board_pose;
    int board_rows = 8;
    int board_cols = 11;
    double board_spacing = 5.0;
    struct Sphere {
        Vec3 centre;
        double radius;
    };
    std::vector<Sphere> spheres;
    bool has_background = false;
    double background_z = 0.0;
    bool has_handeye = false;
    Pose handeye;  // sensor frame in tool frame
    double ambient = 20.0;
    LightFalloff falloff;  // of the ambient light, in the sensor frame
    double noise = 1.5;
    int spatter = 0;
    int spatter_on_stripe = 0;
    double reflection = 0.0;
    double mirror = 0.0;
    double exposure_reference = 1000.0;
};

// The default line-laser scene (a 90 degree fillet under the laser), and a
// scene from JSON over that default. Bad values give an error text.
Scene defaultScene();
bool parseScene(const nlohmann::json& doc, Scene& scene, std::string& error);

// The joint as the laser sheet cuts it, in the sheet's plane (mm, degrees;
// NaN where the joint has no such measure): the angle between a fillet's
// faces or a V-groove's walls; a V-groove's width between its top edges,
// its root gap, its depth from the top edges' line down to the root, and
// its cross-section (the trapezoid of width, gap and depth); a lap's edge
// face height; a butt's gap along the plates (width and gap) and its
// high-low square to them (depth).
struct JointSection {
    double angle = std::numeric_limits<double>::quiet_NaN();
    double width = std::numeric_limits<double>::quiet_NaN();
    double depth = std::numeric_limits<double>::quiet_NaN();
    double gap = std::numeric_limits<double>::quiet_NaN();
    double area = std::numeric_limits<double>::quiet_NaN();
};

struct GroundTruth {
    std::vector<double> intrinsics;   // 9 values, row-major
    std::vector<double> distortion;   // k1, k2, p1, p2, k3
    std::vector<double> plane;        // a, b, c, d
    std::vector<double> handeye;      // 16 values column-major, empty without robot
    bool has_target = false;
    Vec3 target{0, 0, 0};             // joint root on the laser plane, sensor frame
    Mat3 joint_frame{};               // joint axes in the sensor frame (columns X, Y, Z)
    double target_u = 0;
    double target_v = 0;
    JointSection section;             // of the bare joint, a bead left out
    std::vector<Vec3> sphere_centres;
};
GroundTruth groundTruth(const Scene& scene);
nlohmann::json toJson(const GroundTruth& truth);

struct Exposure {
    bool laser_on = false;
    double duty = 1.0;
    double exposure_us = 0.0;  // 0: the scene's reference
    double gain_db = 0.0;
    uint64_t frame_number = 0;
};

// Draws one grey frame of the scene's camera size into pixels.
class Renderer {
public:
    explicit Renderer(const Scene& scene);
    ~Renderer();
    const Scene& scene() const { return scene_; }
    // False when `cancel` was set before the frame was complete (pixels are
    // then not a frame).
    bool render(const Exposure& exposure, std::vector<uint8_t>& pixels,
                const std::atomic<bool>* cancel = nullptr);

private:
    bool trace(double power, const std::atomic<bool>* cancel);
    struct Cache;
    Scene scene_;
    std::unique_ptr<Cache> cache_;
};

// The cameras' frame source over a Renderer (see the top of this file).
class RenderedFrameSource : public FrameSource {
public:
    // width, height: the camera's size when known (0: the scene's own).
    explicit RenderedFrameSource(const nlohmann::json& base_scene, int width = 0, int height = 0);
    bool render(const FrameRequest& request, Image& image) override;

private:
    void reloadOverride();
    void prepare(int width, int height);
    std::mutex mtx_;
    nlohmann::json base_;
    nlohmann::json override_ = nlohmann::json::object();
    long long override_stamp_ = -1;
    std::unique_ptr<Renderer> renderer_;
    std::vector<uint8_t> grey_;
};

// A camera's frame source as the simulated head draws it (see the top of
// this file; a 3D_StructLight head without a scene of the camera's own gets
// the shared stereo head): the default factory of sim::makeFrameSource once
// the program links sim_render_default.
std::shared_ptr<FrameSource> renderedFrameSource(const nlohmann::json& camera_description);

}  // namespace render
}  // namespace sim
