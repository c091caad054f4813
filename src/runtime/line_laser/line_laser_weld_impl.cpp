// Construction, camera start-up and stop, settings, laser on-time counter and
// result getters of the line-laser runtime. The frame path and the detection
// thread are in line_laser_frame_path.cpp.
#include "line_laser_weld_impl.h"

#include <utility>

#include "camera_hub/camera_hub.h"
#include "camera_values.h"
#include "core/core.h"
#include "global/global.h"
#include "parts/vision_log_bridge.h"
#include "peripheral/peripheral.h"

namespace {

// Appended to the executable's directory at construction, so the leading "/.." climbs out of that
// directory.
constexpr const char* kModelFile = "/../ml/weights/20250421RK_official_c1.rknn";

}  // namespace

globals VisionLineLaserImpl::global_;

// ---------------------------------------------------------------------------
// Owner

VisionLineLaserInternal::VisionLineLaserInternal(const std::string& workspace) {
    // d_ is the interface's untyped pointer (the client library puts its own
    // object there); the owner alone creates and frees what it points to.
    auto impl = std::make_unique<VisionLineLaserImpl>(workspace);
    // release hands ownership to d_, and the destructor takes it back into a unique_ptr. Copying
    // is deleted, so no two owners ever free the same runtime.
    d_ = impl.release();
}

VisionLineLaserInternal::~VisionLineLaserInternal() {
    // The unique_ptr deletes the runtime at scope end. This runs its destructor, which stops a
    // running thread and shuts the camera hub down.
    std::unique_ptr<VisionLineLaserImpl> impl(static_cast<VisionLineLaserImpl*>(d_));
    d_ = nullptr;
}

// Non-owning. Valid only while this owner lives.
VisionLineLaserImpl* VisionLineLaserInternal::getImpl() const {
    return static_cast<VisionLineLaserImpl*>(d_);
}

// ---------------------------------------------------------------------------
// Construction and destruction

VisionLineLaserImpl::VisionLineLaserImpl(const std::string& workspace) : workspace_(workspace) {
    LOG_INFO(kMainLogger, "Start line laser sensor");
    // The hub is initialised before anything else is built and shut down last, in the destructor.
    CameraHub::Instance().safetyInitialize();
    installVisionLogBridge();

    pipeline_ = std::make_unique<LineLaserPipeline>(getExecutableDirectory() + kModelFile);
    auto hand_eye_calibrator = std::make_shared<tamo_vision::HandeyeCalibrator>();

    std::vector<double> intrinsics, distortion, plane, hand_eye;
    // If this file is missing, intrinsics and distortion stay empty vectors, and the plane step
    // below passes them on as they are.
    if (readCameraInternalParam(getWorkspace() + "/config/camera_internal.json", intrinsics, distortion)) {
        pipeline_->withCalibrator([&](LineStructureCameraCalibrator& calibrator) {
            // The cast calls the base class's initialize, which takes intrinsics and distortion
            // only.
            static_cast<CameraCalibrator&>(calibrator).initialize(intrinsics, distortion);
        });
    } else {
        LOG_ERROR(kMainLogger, "相机内参文件不存在,未给相机设置内参");
    }
    if (readLightPlaneParam(getWorkspace() + "/config/light_plane.json", plane)) {
        pipeline_->withCalibrator([&](LineStructureCameraCalibrator& calibrator) {
            calibrator.initialize(intrinsics, distortion, plane);
        });
    } else {
        LOG_ERROR(kMainLogger, "光平面参数文件不存在,未给相机设置光平面参数");
    }
    // The hand-eye calibrator is set up outside the pipeline and then moved into its session,
    // which holds it from then on.
    if (readHandEyeParam(getWorkspace() + "/config/handeye.json", hand_eye)) {
        hand_eye_calibrator->initialize(hand_eye, tamo_vision::EulerAnglesSeq::ZYX);
    } else {
        LOG_ERROR(kMainLogger, "手眼标定参数不存在,未给传感器设置手眼标定参数");
    }

    // Sessions are made after the files are read. They share the pipeline's line calibrator, and
    // the plane session also shares its centre extractor.
    camera_calibration_ = std::make_unique<CameraCalibrationSession>(pipeline_->lineCalibrator(), getWorkspace());
    plane_calibration_ = std::make_unique<PlaneCalibrationSession>(pipeline_->lineCalibrator(),
                                                                   pipeline_->centreExtractor(), getWorkspace());
    hand_eye_calibration_ = std::make_unique<HandEyeSession>(std::move(hand_eye_calibrator), getWorkspace());

    existDir(getWorkspace() + "/job");
    // Leftover partial saves are removed before the laser on-time counter is loaded.
    removeUnfinishedSaves(getWorkspace());
    loadDataBase();
}

VisionLineLaserImpl::~VisionLineLaserImpl() {
    // A runtime dropped without stop() must not leave a joinable thread behind.
    if (detection_.joinable()) {
        stop();
    }
    CameraHub::Instance().safetyShutdown();
}

std::string VisionLineLaserImpl::getWorkspace() const {
    return workspace_;
}

// ---------------------------------------------------------------------------
// Camera start-up and stop

void VisionLineLaserImpl::start() {
    auto& hub = CameraHub::Instance();
    // Re-enumerates on every start and uses the first identifier the hub lists.
    hub.reEnumerate();
    const auto ids = hub.identifiers();
    if (ids.empty()) {
        LOG_WARNING(kMainLogger, "The camera device was not found！");
        // Returns before the detection thread starts, so stop() and the destructor find nothing to
        // join.
        return;
    }
    used_camera_id_ = *ids.begin();
    // Registered before the camera opens. The callback stays registered even when opening fails
    // below.
    hub.registerCallBack(used_camera_id_, [this](FrameInfo* frame) { callbackCamera(frame); });
    hub.open(used_camera_id_);
    const std::string symbol = hub.displaySymbol(used_camera_id_);
    if (!hub.isOpened(used_camera_id_)) {
        LOG_WARNING(kMainLogger, "Camera {} loading failed.", symbol);
        return;
    }
    LOG_INFO(kMainLogger, "The camera {} was successfully loaded.", symbol);

    const std::string& id = used_camera_id_;
    // Free-running acquisition at a fixed 30 fps with auto exposure and gain off, so the values
    // set by jobs and calibration are not changed by the camera.
    hub.setEnumValueByString(id, "TriggerMode", "Off");
    hub.setEnumValueByString(id, "ExposureAuto", "Off");
    hub.setEnumValueByString(id, "GainAuto", "Off");
    hub.setEnumValueByString(id, "AcquisitionFrameRateMode", "On");
    const int rate_status = hub.setFloatValue(id, "AcquisitionFrameRate", 30.0f);
    if (rate_status != 0) {
        BRONTAL_LOG(spdlog::level::debug, kMainLogger, "Set Camera AcquisitionFrameRate failed! {}", hub.getLastErrorString(id, rate_status));
    }
    hub.setFloatValue(id, "ExposureTime", 1000.0f);
    // Output line Line2 is driven by UserOutput2, which is held low.
    hub.setEnumValueByString(id, "LineSelector", "Line2");
    hub.setEnumValueByString(id, "LineMode", "Output");
    hub.setBoolValue(id, "LineInverter", false);
    hub.setEnumValueByString(id, "LineSource", "UserOutput2");
    hub.setEnumValueByString(id, "UserOutputSelector", "UserOutput2");
    hub.setBoolValue(id, "UserOutputValue", false);

    // The stream buffer holds one frame of the largest image. Example: if the camera reports no
    // size, FallbackBufferBytes is used instead.
    size_t max_image = hub.getMaxImageSize(id);
    if (isImageSizeFailure(max_image)) {
        LOG_WARNING(kMainLogger, "Camera {} reports no image size; the stream buffer starts at {} bytes.", symbol,
                    StreamFeed::FallbackBufferBytes);
        max_image = StreamFeed::FallbackBufferBytes;
    }
    setStreamBuffer(1, max_image);

    // The thread starts before grabbing, so it is already waiting when the first frame is queued.
    // A grab failure is only logged and leaves the thread running.
    detection_.start([this] { exec(); });

    hub.startGrab(id);
    if (hub.isGrabbing(id)) {
        LOG_INFO(kMainLogger, "The camera {} was successfully acquisition.", symbol);
    } else {
        LOG_WARNING(kMainLogger, "Camera {} acquisition failed.", symbol);
    }
}

void VisionLineLaserImpl::stop() {
    // Cameras first: no frame is queued for a thread that is ending.
    CameraHub::Instance().allClose();
    detection_.stop();
}

// ---------------------------------------------------------------------------
// Laser, camera and pipeline settings

int VisionLineLaserImpl::openLaser(bool enable) {
    if (enable) {
        // The return is 0 in both branches.
        laser_switch_.switchOn();
    } else {
        laser_switch_.switchOff();
    }
    return 0;
}

bool VisionLineLaserImpl::getLaserStatus() {
    // Reads the board itself, not the switch's marks. Around a switch it can differ from
    // laser_switch_.lit().
    return Peripheral::Instance().laser().status();
}

int VisionLineLaserImpl::getLaserTime() {
    return laser_time_.seconds();
}

int VisionLineLaserImpl::setBrightness(float value) {
    // Goes straight to the board, bypassing the switch. switchOn raises the duty only when it is
    // at or below the dim threshold.
    return Peripheral::Instance().laser().setBrightness(value);
}

float VisionLineLaserImpl::getBrightness() {
    return Peripheral::Instance().laser().getBrightness();
}

int VisionLineLaserImpl::setExposure(float exp) {
    // All camera settings use the id chosen by start(). The helper logs the given message with the
    // failed value.
    return setCameraFloat(used_camera_id_, "ExposureTime", exp, "Set Camera ExposureTime: {} failed! {}");
}

float VisionLineLaserImpl::getExposure() {
    return getCameraFloat(used_camera_id_, "ExposureTime", "get Camera ExposureTime failed! {}");
}

int VisionLineLaserImpl::setGain(float gain) {
    return setCameraFloat(used_camera_id_, "Gain", gain, "Set Camera Gain: {} failed! {}");
}

float VisionLineLaserImpl::getGain() {
    return getCameraFloat(used_camera_id_, "Gain", "get Camera Gain failed! {}");
}

float VisionLineLaserImpl::getTemperature() {
    return getCameraFloat(used_camera_id_, "DeviceTemperature", "get Camera Temperature failed! {}");
}

int VisionLineLaserImpl::setFrameRate(float rate) {
    return setCameraFloat(used_camera_id_, "AcquisitionFrameRate", rate,
                          "Set Camera AcquisitionFrameRate: {} failed! {}");
}

float VisionLineLaserImpl::getFrameRate() {
    // Reads the camera's measured rate, not the AcquisitionFrameRate setting written by
    // setFrameRate.
    return getCameraFloat(used_camera_id_, "CurrentAcquisitionFrameRate",
                          "Set Camera CurrentAcquisitionFrameRate failed! {}");
}

int VisionLineLaserImpl::getSystemRate() {
    // Frames counted in the detection thread's last closed one-second window. It is 0 after an
    // empty buffer take or once the thread has ended.
    return system_rate_;
}

int VisionLineLaserImpl::setMLEnable(bool enable) {
    // The pipeline guards its own switches, so this may be called while detection runs.
    pipeline_->setSegmentation(enable);
    return 0;
}

bool VisionLineLaserImpl::getMLEnable() {
    return pipeline_->segmentation();
}

int VisionLineLaserImpl::setFLEnable(bool enable) {
    pipeline_->setSpatterFilter(enable);
    return 0;
}

bool VisionLineLaserImpl::getFLEnable() {
    return pipeline_->spatterFilter();
}

int VisionLineLaserImpl::setSmoothEnable(bool enable) {
    pipeline_->setSmoothing(enable);
    return 0;
}

bool VisionLineLaserImpl::getSmoothEnable() {
    return pipeline_->smoothing();
}

int VisionLineLaserImpl::setStreamEnable(bool enable) {
    enable_stream_ = enable;
    return 0;
}

bool VisionLineLaserImpl::getStreamStatus() {
    return enable_stream_;
}

// ---------------------------------------------------------------------------
// Laser on-time counter

void VisionLineLaserImpl::loadDataBase() {
    // Called once, at the end of construction.
    laser_time_.load();
}

int VisionLineLaserImpl::updateLaserTime(int seconds) {
    // The detection thread adds one second per window closed on a lit frame that had a target.
    return laser_time_.add(seconds);
}

// ---------------------------------------------------------------------------
// Weld results and robot-base transforms

int VisionLineLaserImpl::getDetectIsOk() {
    // The result is current only while the laser that lit its frame is on:
    // from a switch-off on it is an old one, also when the detection thread
    // finishes a frame after the switch. The snapshot is read before the
    // flag: a result published in between comes from a later frame, lit
    // whenever the one looked at is.
    const double stamp = weld_result_.snapshot()->stamp;
    return weld_result_.ok() && laser_switch_.lit(stamp) ? 1 : 0;
}

std::vector<std::vector<double>> VisionLineLaserImpl::getCentralPointPixelcoordinate() {
    // One snapshot per getter, so all returned points come from the same frame even while the
    // detection thread publishes the next.
    const auto result = weld_result_.snapshot();
    std::vector<std::vector<double>> points;
    points.reserve(result->pixel_center_points.size());
    for (const auto& p : result->pixel_center_points) {
        points.push_back({p.x, p.y});
    }
    return points;
}

std::vector<std::vector<double>> VisionLineLaserImpl::getCentralPointCloud() {
    const auto result = weld_result_.snapshot();
    std::vector<std::vector<double>> points;
    points.reserve(result->plane_center_points.size());
    for (const auto& p : result->plane_center_points) {
        points.push_back({p.x, p.y, p.z});
    }
    return points;
}

std::vector<double> VisionLineLaserImpl::getWeldTargetPixelcoordinate() {
    const auto result = weld_result_.snapshot();
    return {result->pixel_target.x, result->pixel_target.y};
}

namespace {

std::vector<double> poseOf(const WeldSensorPoint& p) {
    return {p.x, p.y, p.z, p.rx, p.ry, p.rz};
}

}  // namespace

std::vector<double> VisionLineLaserImpl::getWeldTarget() {
    WeldSensorPoint target{};
    // Six zeros stand for no target. Unlike the snapshot getters, a missing target here also
    // clears the ok flag.
    if (!weld_result_.firstTargetOrClearOk(target)) {
        return std::vector<double>(6, 0.0);
    }
    return poseOf(target);
}

std::vector<std::vector<double>> VisionLineLaserImpl::getWeldFeature() {
    const auto result = weld_result_.snapshot();
    std::vector<std::vector<double>> points;
    points.reserve(result->plane_target.feature_point.size());
    for (const auto& p : result->plane_target.feature_point) {
        points.push_back({p.x, p.y, p.z});
    }
    return points;
}

std::vector<std::vector<double>> VisionLineLaserImpl::toRobotBase(const std::vector<std::vector<double>>& points,
                                                                  const std::vector<double>& tcp_pose) {
    std::vector<std::vector<double>> result;
    result.reserve(points.size());
    for (const auto& point : points) {
        std::vector<double> out(6, 0.0);
        // Every point goes through the hand-eye session with the same tcp pose. Each output starts
        // as six zeros.
        hand_eye_calibration_->toBase(point, tcp_pose, out);
        result.push_back(std::move(out));
    }
    return result;
}

std::vector<double> VisionLineLaserImpl::getWeldTargetFromRobotBase(const std::vector<double>& tcp_pose) {
    const auto snapshot = weld_result_.snapshot();
    // No target gives six zeros, and the ok flag is left untouched.
    if (snapshot->plane_target.target_point.empty()) {
        return std::vector<double>(6, 0.0);
    }
    const std::vector<double> target = poseOf(snapshot->plane_target.target_point.front());
    std::vector<double> result(6, 0.0);
    // The target's full pose, position and rotation, goes through the hand-eye transform.
    hand_eye_calibration_->toBase(target, tcp_pose, result);
    return result;
}

double VisionLineLaserImpl::getWeldWidth() {
    return 0.0;
}

double VisionLineLaserImpl::getWeldDepth() {
    return 0.0;
}

double VisionLineLaserImpl::getWeldArea() {
    return 0.0;
}

DeviceStatus VisionLineLaserImpl::getDeviceStatus() {
    return DeviceStatus::Ready;
}
