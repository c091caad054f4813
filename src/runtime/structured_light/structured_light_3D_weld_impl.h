#pragma once
// The structured-light runtime: a left and a right camera looking at the seam
// and a projector that lights it with stripe patterns. Its shape, as the
// line-laser runtime's: source (the cameras' callbacks) -> queues
// (image_buffer_l_, image_buffer_r_) -> detection thread (detection_) -> the
// mode's core (the pattern shot and its reconstruction) -> result
// (point_cloud_); beside them the calibration sessions and the job table.
// In Continuous mode the cameras run free and the detection thread keeps
// each camera's current frame; a pattern shot switches both cameras to
// hardware trigger, and the projector's trigger output fires them once per
// pattern.
//
// Road of a frame. Each camera's capture thread runs its callback
// (callbackL, callbackR): a frame of a pixel format the runtime does not
// take, one without pixels or of zero size, and one that finds more than
// MaxBufferSize frames queued for its camera are dropped; otherwise it is
// copied once into a pooled buffer of that camera's queue, shown on the
// camera's stream while somebody watches (encoded before any lock), and then
// handed to the armed pattern shot while one collects frames, or else queued
// with its capture stamp and the camera's frame number; each kept frame
// wakes the detection thread once. The detection thread (exec) waits for
// that and makes the oldest queued frame of each camera its current one.
//
// Pattern shots (parts/pattern_shot.h). A request (triggerPhoto, and
// recordPointCloud through it) takes the mode-switch turn, which it gets
// only when no shot is in flight: a request during a shot waits for that
// shot's pass to end and then takes its own. With grabbing stopped it arms
// the shot, switches both cameras to hardware trigger and fires the
// projector; the shot holds the turn until its pass has switched the
// cameras back. The detection thread counts the frames of the armed shot
// (not its wake-ups); the 24th frame ends the pass (after a quiet time when
// a camera gives no exposure stamps), and so does a deadline without a
// frame of the shot. 12 and 12 frames, each camera's one per trigger by
// their stamps, are reconstructed; any other shot is a Warning with both
// counts, and its recording stays pending for the next shot. The reconstruction and the
// file follow, outside every lock; the pass marks itself running until
// the file is written, so a waiting request never takes the next shot over
// meanwhile.
//
// Calibration views (parts/stereo_calibration_sessions.h). A trigger takes
// the turn too, restarts grabbing and takes the newest frame of each camera
// captured after the restart: never a frame the detection thread has not
// got to yet or one from before the board moved. It holds the turn until
// it has its pair or its wait ends, so a shot asked for meanwhile waits.
//
// Locks, from outer to inner: a thread that holds one takes only locks
// further down this list.
// - the calibration sessions' own locks (a trigger holds its session's
//   lock while it waits for the turn and the pair);
// - the job table's lock (inside jobs_: the table and the job files);
// - the pattern shot's lock (the turn is a state under it, waited for on
//   its condition, never held as a lock across a call);
// - the queues' own locks (inside image_buffer_l_, image_buffer_r_), the
//   frame pools' locks, the detection thread's wake-up semaphore and the
//   stream slots' mutexes:
//   innermost, inside their owners; no call leaves a part holding its lock.
// Values one thread writes and others read whole are atomic.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_interface/camera_definitions.h"
#include "parts/detection_thread.h"
#include "parts/frame_queue.h"
#include "parts/free_space.h"
#include "parts/job_table.h"
#include "parts/pattern_shot.h"
#include "parts/stereo_calibration_sessions.h"
#include "parts/stream_feed.h"
#include "runtime/vision_structlight_internal.h"
#include "type_def.h"
#include "video_stream/output_http.h"
#include "vorla/bitmap.h"
#include "vorla/stereo.h"
#include "vorla/vorla.h"

// The runtime behind an interface object's implementation pointer: in the
// daemon every such object is a VisionStructLightInternal.
inline VisionStructLightImpl* structLightImpl(void* d) {
    return static_cast<VisionStructLightImpl*>(d);
}

class VisionStructLightImpl {
public:
    // Frames queued beyond this bound, per camera, are dropped.
    static constexpr size_t MaxBufferSize = 100;
    // Frames of one camera in one pattern shot.
    static constexpr size_t ShotFrames = 12;
    // Buffers of each camera's frame copies: a whole shot's frames plus the
    // few that the queue, the current frame and a copy in the making hold
    // while detection keeps up. A longer stall takes buffers of its own that
    // are freed again.
    static constexpr size_t FramePoolSize = ShotFrames + 8;

    explicit VisionStructLightImpl(const std::string& workspace);
    ~VisionStructLightImpl();
    VisionStructLightImpl(const VisionStructLightImpl&) = delete;
    VisionStructLightImpl& operator=(const VisionStructLightImpl&) = delete;

    void start();
    // Requests that wait on the head (a shot's turn, a calibration's pair)
    // give up at once, and later ones are refused (-1 with an Error): the
    // threads that run them can be joined before stop(), which does this
    // first as well.
    void refuseWaits();
    void stop();

    std::string getWorkspace() const;
    // The camera identifier an alias stands for ("l", "L", "left", "Left",
    // "LEFT" and the same for the right camera, compared exactly); any other
    // string is taken as an identifier. An alias maps to "" before start().
    std::string getCameraRealID(const std::string& fake_id) const;

    // Per-camera settings, the camera named by alias or identifier: the
    // camera layer's status, a value read (0.0 when the read failed).
    CameraMode getCameraMode(const std::string& id);
    int setExposure(const std::string& id, float exp);
    float getExposure(const std::string& id);
    int setGain(const std::string& id, float gain);
    float getGain(const std::string& id);
    int setFrameRate(const std::string& id, float rate);
    float getFrameRate(const std::string& id);

    // Projector and pattern shots (structured_light_shot.cpp). A shot
    // requested while one is in flight waits until that one's pass has
    // ended, so each request that answers 0 gets a shot of its own.
    int openDlp(bool enable);
    int triggerPhoto();
    bool getDlpStatus();
    int setBrightness(float value);
    float getBrightness();

    // Point clouds (recorded in structured_light_shot.cpp) and the result
    // operations this mode answers with constants
    // (structured_light_results.cpp). A free-space query that fails throws
    // out of recordPointCloud. savePointCloud writes a temporary file beside
    // the final name and renames it once complete; 0, also when the day's
    // directory cannot be made (nothing written); -1 with an Error naming
    // the reason when the file cannot be written (nothing left behind).
    int recordPointCloud();
    int savePointCloud(const std::vector<tamo_vision::Point3_<float>>& cloud);
    std::vector<std::vector<double>> getPointCloud();
    std::vector<std::vector<double>> getCentralPointCloud();
    std::vector<std::vector<double>> getWeldTarget();
    int setWeldTemplate(int index);
    int getWeldTemplate();
    int getDetectIsOk();
    std::vector<std::string> getWeldDetectMethods();
    int setWeldDetectMethod(const std::string& method);
    std::string getWeldDetectMethod();

    // Camera, stereo and hand-eye calibration
    // (structured_light_calibration.cpp).
    int startCameraCalibrate();
    int startBinocularCalibrate();
    int startHandEyeCalibrate();
    int triggerCameraCalibrateSeq(int index);
    int triggerBinocularCalibrateSeq(int index);
    int triggerHandeyeCalibrateSeq(int index, const std::vector<double>& pose);
    int execCameraCalibrate();
    int execBinocularCalibrate();
    int execHandEyeCalibrate();
    int getCameraCalibrateStatus();
    int getBinocularCalibrateStatus();
    int getHandeyeCalibrateStatus();
    std::vector<double> getCameraIntrinsics();
    std::vector<double> getCameraDistortion();
    std::vector<double> getBinocularCalibrateResult();
    std::vector<double> getHandEyeCalibrateResult();
    double getCameraCalibrateErrors();
    double getBinocularCalibrateErrors();
    double getHandEyeCalibrateErrors();

    // Job parameter sets (structured_light_jobs.cpp).
    int addJobParameter(int id, const JobStructLightParam& param);
    int activeJobParameter(int id);
    int removeJobParameter(int id);
    std::map<int, JobStructLightParam> getJobParameters();
    JobStructLightParamRange getJobParametersRange();

    // Frame path: the cameras' callbacks, the detection thread's body and the
    // MJPEG feed (stream 0 the left camera, 1 the right one).
    void callbackL(FrameInfo* info);
    void callbackR(FrameInfo* info);
    void exec();
    void sendStream(const tamo_vision::Bitmap& img, const std::string& fake_id);
    void setStreamBuffer(int count, size_t buffer_size);

private:
    friend class VisionStructLightImplPeer;  // white-box access for the tests

    // One camera's side of the frame path.
    struct CameraPath {
        FrameQueue& queue;
        PatternShot::Side side;
        const char* alias;
    };
    void acceptFrame(FrameInfo* info, const CameraPath& path);

    void initCamera(const std::string& id, bool reverse);
    void startUpCamera(const std::string& id);
    // Switches both cameras to the mode's settings; always 0.
    int setCameraMode(CameraMode camera_mode);
    // Switches both cameras to free run in turn with shots.
    void switchToContinuous();

    // A member that uses another comes after it: the detection thread
    // (whose semaphore the queues release) before the queues.
    std::string workspace_;
    static globals global_;
    StreamFeed stream_{global_};
    std::string camera_id_l_;
    std::string camera_id_r_;
    std::atomic<CameraMode> camera_mode_{Continuous};

    // Source -> queues -> detection thread -> core (the pattern shot below
    // and its reconstruction) -> result. The thread's log names it whole
    // (the system shows its first 15 characters).
    DetectionThread detection_{"3D_VISION_DETECT", 4, DetectionThread::LoggedName::Asked, 2};
    // Continuous frames of each camera with its current frame.
    FrameQueue image_buffer_l_{MaxBufferSize, FramePoolSize, detection_.wake()};
    FrameQueue image_buffer_r_{MaxBufferSize, FramePoolSize, detection_.wake()};
    // Stereo calibration, the board corners of hand-eye views and the
    // reconstruction of a shot; loaded from the work space's stereo file.
    // The calibrators guard themselves.
    std::shared_ptr<tamo_vision::StereoStripeCalibrator> alg_stereo_calibrator_;
    std::shared_ptr<tamo_vision::HandeyeCalibrator> alg_handeye_calibrator_;
    // The cloud of the last complete shot; only the detection thread touches it.
    std::vector<tamo_vision::Point3_<float>> point_cloud_;
    // Nothing in this mode detects a seam; kept for the result operations.
    const bool detect_ok_ = false;

    // Pattern shots (structured_light_shot.cpp, structured_light_frame_path.cpp).
    // How long a shot waits for its next frame (for its first one from its
    // arming) before it ends short.
    static constexpr std::chrono::milliseconds DefaultShotDeadline{3000};
    PatternShot shot_{ShotFrames, DefaultShotDeadline};
    // Waits for the turn, arms a shot (recording it when `record`), fires
    // the projector and gives its status.
    int shoot(bool record);
    // The Trigger pass of the detection thread over the armed shot.
    void shotPass();
    // The Warning of a shot that ended without 12 images of each camera.
    void warnIncomplete(const PatternShot::Taken& shot);
    // Reconstructs a complete shot into point_cloud_ and, when the shot was
    // recorded, saves it (detection thread, no lock held).
    void reconstructShot(const PatternShot::Taken& shot);
    // savePointCloud for the recording asked for at `asked` (local time, as
    // the file's Info line names it; empty: no recording named).
    int saveCloud(const std::vector<tamo_vision::Point3_<float>>& cloud, const std::string& asked);
    // Share of the file system holding data/ open to ordinary users, asked
    // before every recording; replaceable for tests.
    FreeSpaceQuery free_space_percent_ = nullptr;
    // Runs before each cloud file is written; tests make the save slow.
    std::function<void()> before_cloud_write_;

    // Calibrations (structured_light_calibration.cpp).
    // Frame periods a calibration trigger waits for its pair after the
    // restart of grabbing.
    static constexpr int FreshPairPeriods = 10;
    // A pair captured after the call: grabbing restarts in turn with shots,
    // and the newest frame of each camera captured after that is taken;
    // the turn is held until then.
    StereoPair freshPair();
    StereoRig calibrationRig();
    std::unique_ptr<StereoCalibrationSession> stereo_calibration_;
    std::unique_ptr<StereoHandEyeSession> hand_eye_calibration_;

    // Job parameter sets, kept and listed only.
    JobTable<JobStructLightParam> jobs_{workspace_};
};
