#pragma once
// The line-laser runtime: one camera watching a laser line across the seam.
// Its shape, as the structured-light runtime's: source (the camera's
// callback) -> queue (image_buffer_) -> detection thread (detection_) -> the
// mode's core (pipeline_, parts/line_laser_pipeline.h) -> result
// (weld_result_); beside them the calibration sessions and the job table.
// Request threads of the remote interfaces read the results and change the
// settings at the same time.
//
// Road of a frame. The capture thread runs callbackCamera: a frame of a
// pixel format the runtime does not take, or one that finds more than
// MaxBufferSize frames queued, is dropped; otherwise it is copied once into a
// pooled buffer of image_buffer_, shown on stream 0 while streaming is on
// and somebody watches (encoded outside every lock), and queued with its
// capture stamp, which wakes the detection thread once. The detection
// thread (exec) waits for that, makes the oldest frame the current one,
// takes a photo when a recording is due and, for a frame that laser_switch_
// takes as lit (it arrived after the switch-on, and no switch-off has been
// asked for since), runs the pipeline and publishes the result as one
// snapshot to weld_result_; for any other frame it only clears the success
// flag, and the flag reads as set only while its result's frame is lit.
// Result getters read the snapshot; calibration triggers wait for a frame or
// a result captured after their switch (image_buffer_.waitFresh,
// weld_result_.waitFresh).
//
// Locks, from outer to inner: a thread that holds one takes only locks
// further down this list.
// - each calibration session's lock (inside camera_calibration_,
//   plane_calibration_, hand_eye_calibration_): its collected samples and the
//   files of its sequence. Held across a trigger's switches and waits, so
//   under it the camera hub, the board, the queue's lock (waiting for a fresh
//   frame) and the vision library's own locks are taken; the hand-eye
//   trigger waits for a fresh result before it takes its lock.
// - the job table's lock (inside jobs_): the table, the active number and
//   the job files; under it the activation takes the pipeline's lock and the
//   camera hub.
// - the laser switch's lock (inside laser_switch_): one switch at a time,
//   held across the board's laser calls (the board's own lock under it).
// - the pipeline's lock (inside pipeline_): its vision-library objects used
//   as one pipeline; taken alone or under the job table's, and let go before
//   the detection thread publishes. The hand-eye calibrator is no part of it.
// - the queue's lock (inside image_buffer_), the result's lock (inside
//   weld_result_), the laser switch's state (inside laser_switch_), the
//   laser counter's lock (inside laser_time_, with the database's lock
//   under it), the hand-eye result's lock (inside
//   hand_eye_calibration_: the calibrator's transform, changed by exec and
//   read by the result getters and robot-base transforms, so a Modbus poll
//   never waits behind a detection pass): innermost, never nested with each
//   other; no call leaves a part while holding its lock.
// - the detection thread's wake-up semaphore and the stream slots'
//   mutexes: innermost, inside their owners.
// Values one thread writes and others read whole are atomic.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_interface/camera_definitions.h"
#include "laser_switch.h"
#include "parts/calibration_sessions.h"
#include "parts/detection_thread.h"
#include "parts/frame_queue.h"
#include "parts/job_table.h"
#include "parts/laser_time.h"
#include "parts/line_laser_pipeline.h"
#include "parts/stream_feed.h"
#include "parts/weld_result.h"
#include "runtime/vision_linelaser_internal.h"
#include "type_def.h"
#include "video_stream/output_http.h"
#include "vorla/vorla.h"

class DetectCodeLog;

// The runtime behind an interface object's implementation pointer: in the
// daemon every such object is a VisionLineLaserInternal.
inline VisionLineLaserImpl* lineLaserImpl(void* d) {
    return static_cast<VisionLineLaserImpl*>(d);
}

class VisionLineLaserImpl {
public:
    // Frames queued beyond this bound are dropped.
    static constexpr size_t MaxBufferSize = 100;
    // Buffers of the frame copies. The queue holds 0 to 2 frames while
    // detection keeps up; a few more cover the current frame, a copy being
    // made and a short stall. A longer stall takes buffers of its own that are
    // freed again, so a burst never leaves a hundred frames of memory behind.
    static constexpr size_t FramePoolSize = 8;

    explicit VisionLineLaserImpl(const std::string& workspace);
    ~VisionLineLaserImpl();
    VisionLineLaserImpl(const VisionLineLaserImpl&) = delete;
    VisionLineLaserImpl& operator=(const VisionLineLaserImpl&) = delete;

    void start();
    void stop();

    std::string getWorkspace() const;

    // Laser, camera and pipeline settings.
    int openLaser(bool enable);
    bool getLaserStatus();
    int getLaserTime();
    int setBrightness(float value);
    float getBrightness();
    int setExposure(float exp);
    float getExposure();
    int setGain(float gain);
    float getGain();
    float getTemperature();
    int setFrameRate(float rate);
    float getFrameRate();
    int getSystemRate();
    int setMLEnable(bool enable);
    bool getMLEnable();
    int setFLEnable(bool enable);
    bool getFLEnable();
    int setSmoothEnable(bool enable);
    bool getSmoothEnable();
    int setStreamEnable(bool enable);
    bool getStreamStatus();

    // Weld results and robot-base transforms.
    int getDetectIsOk();
    std::vector<std::vector<double>> getCentralPointPixelcoordinate();
    std::vector<std::vector<double>> getCentralPointCloud();
    std::vector<double> getWeldTargetPixelcoordinate();
    std::vector<double> getWeldTarget();
    std::vector<std::vector<double>> getWeldFeature();
    std::vector<std::vector<double>> toRobotBase(const std::vector<std::vector<double>>& points,
                                                 const std::vector<double>& tcp_pose);
    std::vector<double> getWeldTargetFromRobotBase(const std::vector<double>& tcp_pose);
    double getWeldWidth();
    double getWeldDepth();
    double getWeldArea();
    DeviceStatus getDeviceStatus();

    // Frame path: the camera's callback, the detection thread's body and the
    // MJPEG feed.
    void callbackCamera(FrameInfo* frame);
    void exec();
    void sendStream(const tamo_vision::Bitmap& image, int index);
    void setStreamBuffer(int count, size_t bytes);

    // Laser on-time counter kept in the database.
    void loadDataBase();
    int updateLaserTime(int seconds);

    // Photos of the current frame; the detection thread takes one per
    // recording interval.
    int takePhoto();
    bool getRecordVedioStatus();
    int recordVedioEnable(int rate);
    int recordVedioDisable();

    // Calibration runs: collecting images or poses and computing the result.
    // Each start, trigger and exec holds its calibration's own lock while it
    // changes the collected data, never during the computation.
    int startCameraCalibrate();
    int startLineStructureCalibrate();
    int startHandEyeCalibrate();
    int triggerCameraCalibrateSeq(int index);
    int triggerLineStructureCalibrateSeq(int index, double exposure1, double exposure2);
    int triggerHandeyeCalibrateSeq(int index, const std::vector<double>& pose);
    int execCameraCalibrate();
    int execLineStructureCalibrate();
    int execHandEyeCalibrate();

    // Calibration read-outs and the two-sphere check of the laser plane.
    int getCameraCalibrateStatus();
    int getLineStructureCalibrateStatus();
    int getHandeyeCalibrateStatus();
    std::vector<double> getCameraIntrinsics();
    std::vector<double> getCameraDistortion();
    std::vector<double> getLineStructureCalibrateResult();
    std::vector<double> getHandEyeCalibrateResult();
    double getCameraCalibrateErrors();
    double getLineStructureCalibrateErrors();
    double getLineStructureSystemErrors(double threshold);
    double getHandEyeCalibrateErrors();

    // Detection methods by name, the weld template by position, the plane.
    int setWeldTemplate(int index);
    int getWeldTemplate();
    std::vector<std::vector<double>> getCloudPlane();
    std::vector<std::string> getCentralExtractionMethods();
    int setCentralExtractionMethod(const std::string& method);
    std::string getCentralExtractionMethod();
    std::vector<std::string> getWeldDetectMethods();
    int setWeldDetectMethod(const std::string& method);
    std::string getWeldDetectMethod();

    // Job parameter sets kept in <work space>/job.
    int addJobParameter(int id, const JobLineLaserParam& param);
    int activeJobParameter(int id);
    int getActiveJob();
    int removeJobParameter(int id);
    std::map<int, JobLineLaserParam> getJobParameters();
    JobLineLaserParamRange getJobParametersRange();

    // How long a calibration trigger lets a switch of laser or exposure
    // settle, and the longest wait for a frame captured after it.
    static constexpr int CalibrateSettleMicros = 500000;
    static constexpr int FreshFrameTimeoutMillis = 3000;
    // Code of a trigger that got no frame (or detection) captured after its
    // switch within the time-out.
    static constexpr int NoFreshFrame = kNoFreshFrame;
    static double monotonicSeconds();
    static Peripheral::Laser& boardLaser() { return Peripheral::Instance().laser(); }

private:
    friend class VisionLineLaserImplPeer;  // white-box access for the unit tests
    friend class VisionLineLaserIfacePeer;  // the interface tests

    // Runs the pipeline on one frame taken with the laser on and publishes
    // the result; false when the frame gave no target.
    bool processFrame(const tamo_vision::Bitmap& frame, double stamp, DetectCodeLog& code_log);
    // Puts a job to work: the camera's exposure and gain, the pipeline's
    // methods and attributes (under the job table's lock).
    void applyJob(int id, const JobLineLaserParam& job);
    // What the calibration sessions ask of the camera, the laser and the
    // detection.
    CalibrationRig calibrationRig();
    // A copy of the newest frame captured from now on, waiting up to the
    // time-out; an empty image (and an Error line) when none came.
    tamo_vision::Bitmap waitFreshFrame();

    // A member that uses another comes after it: the detection thread (whose
    // semaphore the queue releases) before image_buffer_; the pipeline before
    // the calibration sessions that share its calibrator and extractor.
    std::string workspace_;
    static globals global_;
    StreamFeed stream_{global_};
    std::atomic<bool> enable_stream_{true};
    std::string used_camera_id_;
    // Which frames were taken with the laser on; openLaser switches it.
    LaserSwitch laser_switch_{&VisionLineLaserImpl::boardLaser, &VisionLineLaserImpl::monotonicSeconds};

    // Source -> queue -> detection thread -> core -> result.
    DetectionThread detection_{"LINE_LASER_VISION_DETECT", 4, DetectionThread::LoggedName::Given, 1};
    // Frames waiting for the detection thread, with the current frame.
    FrameQueue image_buffer_{MaxBufferSize, FramePoolSize, detection_.wake()};
    // Made in the constructor, once the vision library's log is bridged.
    std::unique_ptr<LineLaserPipeline> pipeline_;
    // Centre lines, weld result and pixel target of one frame, and the
    // detection-success flag.
    WeldResult weld_result_;
    std::atomic<int32_t> system_rate_{1};
    LaserTimeCounter laser_time_{"LineLaser", "LaserTime"};
    std::atomic<bool> record_{false};
    std::atomic<int32_t> record_rate_{10};

    // Sessions and job table.
    std::unique_ptr<CameraCalibrationSession> camera_calibration_;
    std::unique_ptr<PlaneCalibrationSession> plane_calibration_;
    std::unique_ptr<HandEyeSession> hand_eye_calibration_;
    JobTable<JobLineLaserParam> jobs_{workspace_, [this](int id, const JobLineLaserParam& job) { applyJob(id, job); }};

    // Seconds on a clock that never jumps; the rate window and the laser-time
    // second are measured on it. Replaceable for tests.
    double (*clock_)() = nullptr;

    // Share of the file system holding data/ open to ordinary users, in
    // percent, asked before every photo. Replaceable for tests.
    double (*free_space_percent_)() = nullptr;
};
