// Construction, start and stop of the structured-light runtime, its owner and
// the camera aliases. The camera settings are in structured_light_cameras.cpp,
// the frame path and the detection thread in structured_light_frame_path.cpp.
#include "structured_light_3D_weld_impl.h"

#include <utility>

#include "camera_hub/camera_hub.h"
#include "core/core.h"
#include "global/global.h"
#include "parts/vision_log_bridge.h"
#include "structured_light_point_cloud.h"
#include "vorla/workers.h"

namespace {

bool isleft(const std::string& id) {
    return id == "l" || id == "L" || id == "left" || id == "Left" || id == "LEFT";
}

bool isright(const std::string& id) {
    return id == "r" || id == "R" || id == "right" || id == "Right" || id == "RIGHT";
}

}  // namespace

globals VisionStructLightImpl::global_;

// ---------------------------------------------------------------------------
// Owner

VisionStructLightInternal::VisionStructLightInternal(const std::string& workspace) {
    // d_ is the interface's untyped pointer (the client library puts its own
    // object there); the owner alone creates and frees what it points to.
    auto impl = std::make_unique<VisionStructLightImpl>(workspace);
    d_ = impl.release();
}

VisionStructLightInternal::~VisionStructLightInternal() {
    std::unique_ptr<VisionStructLightImpl> impl(static_cast<VisionStructLightImpl*>(d_));
    d_ = nullptr;
}

VisionStructLightImpl* VisionStructLightInternal::getImpl() const {
    return static_cast<VisionStructLightImpl*>(d_);
}

// ---------------------------------------------------------------------------
// Construction and destruction

VisionStructLightImpl::VisionStructLightImpl(const std::string& workspace) : workspace_(workspace) {
    LOG_INFO(kMainLogger, "Start structured light sensor");
    CameraHub::Instance().safetyInitialize();
    installVisionLogBridge();
    // Job files are saved there; a missing directory would fail every save.
    existDir(getWorkspace() + "/job");
    // Saves that a kill cut short: no later read may take one for a result.
    removeUnfinishedSaves(getWorkspace());
    removeUnfinishedPointClouds(getWorkspace() + "/data");

    // The detection thread pins itself to one processor and reconstructs on
    // the library's workers: they are created here, where they inherit the
    // constructing thread's processors, not that one.
    tamo_vision::startWorkers();
    alg_stereo_calibrator_ = std::make_shared<tamo_vision::StereoStripeCalibrator>();
    alg_handeye_calibrator_ = std::make_shared<tamo_vision::HandeyeCalibrator>();

    int width = 0;
    int height = 0;
    std::vector<double> intrinsics_l, distortion_l, intrinsics_r, distortion_r, rotation, translation, mapping;
    if (!readStereoCameraInternalParam(getWorkspace() + "/config/stereo_camera_internl.json", width, height,
                                       intrinsics_l, distortion_l, intrinsics_r, distortion_r, rotation,
                                       translation, mapping)) {
        LOG_ERROR(kMainLogger, "双目相机内参文件不存在,未给双目相机设置内参");
    } else {
        // A file the calibrator refuses leaves it uncalibrated: shots then
        // give empty clouds rather than clouds from half-set parameters.
        alg_stereo_calibrator_->initialize(intrinsics_l, distortion_l, intrinsics_r, distortion_r, rotation,
                                           translation, tamo_vision::Size2_<int>{width, height}, mapping);
    }
    stereo_calibration_ = std::make_unique<StereoCalibrationSession>(alg_stereo_calibrator_, getWorkspace());
    hand_eye_calibration_ =
        std::make_unique<StereoHandEyeSession>(alg_stereo_calibrator_, alg_handeye_calibrator_, getWorkspace());
}

VisionStructLightImpl::~VisionStructLightImpl() {
    // A runtime dropped without stop() must not leave a joinable thread behind.
    if (detection_.joinable()) {
        stop();
    }
    CameraHub::Instance().safetyShutdown();
}

std::string VisionStructLightImpl::getWorkspace() const {
    return workspace_;
}

std::string VisionStructLightImpl::getCameraRealID(const std::string& fake_id) const {
    if (isleft(fake_id)) {
        return camera_id_l_;
    }
    if (isright(fake_id)) {
        return camera_id_r_;
    }
    return fake_id;
}

// ---------------------------------------------------------------------------
// Start and stop

void VisionStructLightImpl::start() {
    auto& hub = CameraHub::Instance();
    hub.reEnumerate();
    const auto ids = hub.identifiers();
    if (ids.size() < 2) {
        LOG_WARNING(kMainLogger, "The camera device was not found！");
        return;
    }
    camera_id_l_ = *ids.begin();
    camera_id_r_ = *std::next(ids.begin());

    // The hub attaches a callback when it opens the camera.
    hub.registerCallBack(camera_id_l_, [this](FrameInfo* info) { callbackL(info); });
    hub.registerCallBack(camera_id_r_, [this](FrameInfo* info) { callbackR(info); });
    initCamera(camera_id_l_, false);
    initCamera(camera_id_r_, true);

    // Both streams take either camera's JPEG: sized for the larger camera.
    setStreamBuffer(2, StreamFeed::bufferBytes({hub.getMaxImageSize(camera_id_l_), hub.getMaxImageSize(camera_id_r_)}));

    detection_.start([this] { exec(); });

    startUpCamera(camera_id_l_);
    startUpCamera(camera_id_r_);
}

void VisionStructLightImpl::refuseWaits() {
    // Requests waiting for their turn give up; none switches the cameras.
    shot_.close();
    // Calibration triggers waiting for their pair give up.
    image_buffer_l_.endWaits();
    image_buffer_r_.endWaits();
}

void VisionStructLightImpl::stop() {
    refuseWaits();
    // Cameras first: no frame arrives for a thread that is ending.
    CameraHub::Instance().allClose();
    detection_.stop();
}
