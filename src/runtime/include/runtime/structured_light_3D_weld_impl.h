#pragma once
// The structured-light runtime: a left and a right camera looking at the seam
// and a projector that lights it with stripe patterns. In Continuous mode the
// cameras run free and the detection thread keeps each camera's current
// frame; a pattern shot switches both cameras to hardware trigger, and the
// projector's trigger output fires them once per pattern.
//
// Road of a frame. Each camera's capture thread runs its callback
// (callbackL, callbackR): a frame of a pixel format the runtime does not
// take, one without pixels or of zero size, and one that finds more than
// MaxBufferSize frames queued for its camera are dropped; otherwise it is
// copied once into a pooled buffer of that camera's queue, shown on the
// camera's stream while somebody watches (encoded before any lock), and then,
// under the camera's mutex, appended to the shot list in Trigger mode or
// queued in Continuous mode; each appended frame releases sem_ once. The
// detection thread (exec) waits on sem_ and makes the oldest queued frame of
// each camera its current one.
//
// Pattern shots. Only triggerPhoto (and recordPointCloud through it) arms a
// shot: with grabbing stopped, under mtx_l_ and mtx_r_, it gives the shot the
// next number, notes whether it is recorded and empties both shot lists and
// queues. The detection thread counts the frames in the lists of the armed
// shot, not its wake-ups, so frames that came before it looked are not lost
// and stale wake-ups count for nothing. The 24th frame ends the pass (12 and
// 12 are reconstructed, any other split is dropped silently); a shot still
// short of 24 frames at its deadline ends with a Warning, its recording kept
// for the next shot. Either way the lists are emptied under both mutexes and
// the cameras go back to Continuous, unless a newer shot was armed
// meanwhile; the reconstruction and the file follow, outside every lock.
// Switches of the camera mode are taken in turn (mode_switching_, under
// mtx_l_, its feature writes made holding no lock): an arming, openDlp and
// the end of a pass never interleave their writes, and one triggerPhoto runs
// at a time.
//
// Locks, from outer to inner: a thread that holds one takes only locks
// further down this list, and no thread waits for a camera mutex while it
// holds any other lock.
// - mtx_l_, then mtx_r_: each camera's shot list; mtx_l_ also guards the
//   shot's number, start and recording and the mode-switch turn (waited for
//   on mode_cv_, which releases mtx_l_).
// - the queues' own locks (inside image_buffer_l_, image_buffer_r_), the
//   frame pools' locks, sem_'s mutex and the stream slots' mutexes:
//   innermost, inside their owners; no call leaves a part holding its lock.
// Values one thread writes and others read whole are atomic.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_definitions.h"
#include "global/semaphore.h"
#include "parts/frame_queue.h"
#include "parts/free_space.h"
#include "parts/stream_feed.h"
#include "type_def.h"
#include "video_stream/output_http.h"
#include "vision_structlight.h"
#include "vorla/bitmap.h"
#include "vorla/stereo.h"
#include "vorla/vorla.h"

class VisionStructLightImpl;

// The daemon's owner of the runtime: the interface class whose implementation
// pointer holds the runtime for the work space it was made for.
class VisionStructLightInternal : public VisionStructLight {
public:
    explicit VisionStructLightInternal(const std::string& workspace);
    ~VisionStructLightInternal();
    VisionStructLightInternal(const VisionStructLightInternal&) = delete;
    VisionStructLightInternal& operator=(const VisionStructLightInternal&) = delete;

    VisionStructLightImpl* getImpl() const;
};

using VisionStructLightInternalPtr = std::shared_ptr<VisionStructLightInternal>;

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

    // Projector and pattern shots (structured_light_shot.cpp).
    int openDlp(bool enable);
    int triggerPhoto();
    bool getDlpStatus();
    int setBrightness(float value);
    float getBrightness();

    // Point clouds (recorded in structured_light_shot.cpp) and the result
    // operations this mode answers with constants
    // (structured_light_results.cpp). A free-space query that fails throws
    // out of recordPointCloud. savePointCloud: 0, also when the day's
    // directory cannot be made (nothing written); -1 with an Error when the
    // file cannot be written.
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
        std::mutex& mtx;
        FrameQueue& queue;
        std::vector<tamo_vision::Bitmap>& shot;
        const char* alias;
    };
    void acceptFrame(FrameInfo* info, const CameraPath& path);

    void initCamera(const std::string& id, bool reverse);
    void startUpCamera(const std::string& id);
    // Switches both cameras to the mode's settings; always 0.
    int setCameraMode(CameraMode camera_mode);

    // A member that uses another comes after it: sem_ before the queues,
    // which release it.
    std::thread th_exec_;
    counting_semaphore<1> sem_{2};
    std::atomic<bool> exec_loop_flag_{true};
    std::atomic<bool> record_{false};
    // Nothing in this mode detects a seam; kept for the result operations.
    const bool detect_ok_ = false;
    std::string workspace_;
    std::string camera_id_l_;
    std::string camera_id_r_;
    std::mutex mtx_l_;
    std::mutex mtx_r_;
    // Continuous frames of each camera with its current frame.
    FrameQueue image_buffer_l_{MaxBufferSize, FramePoolSize, sem_};
    FrameQueue image_buffer_r_{MaxBufferSize, FramePoolSize, sem_};
    // Stereo calibration, the board corners of hand-eye views and the
    // reconstruction of a shot; loaded from the work space's stereo file.
    std::shared_ptr<tamo_vision::StereoStripeCalibrator> alg_stereo_calibrator_;
    std::shared_ptr<tamo_vision::HandeyeCalibrator> alg_handeye_calibrator_;
    static globals global_;
    StreamFeed stream_{global_};
    std::atomic<CameraMode> camera_mode_{Continuous};
    // The frames of the shot in progress, each under its camera's mutex.
    std::vector<tamo_vision::Bitmap> image_left_;
    std::vector<tamo_vision::Bitmap> image_right_;
    // The cloud of the last complete shot; only the detection thread touches it.
    std::vector<tamo_vision::Point3_<float>> point_cloud_;

    // Pattern shots (structured_light_shot.cpp, structured_light_frame_path.cpp).
    // How long a shot may take from its arming to its 24th frame.
    static constexpr std::chrono::milliseconds DefaultShotDeadline{3000};
    // Arms a shot (recording it when `record`), fires the projector and
    // gives its status.
    int shoot(bool record);
    // Takes the turn to switch the camera mode, waiting (not holding mtx_l_)
    // until no other switch runs; the For form only while `shot` is still
    // the armed one (false, no turn, once a newer shot was armed).
    void beginModeSwitch();
    bool beginModeSwitchFor(uint64_t shot);
    void endModeSwitch();
    // The Trigger pass of the detection thread over the armed shot.
    void shotPass();
    // Reconstructs a complete shot into point_cloud_ and, when the shot was
    // recorded, saves it (detection thread, no lock held).
    void reconstructShot(uint64_t shot, bool recorded, const std::vector<tamo_vision::Bitmap>& left,
                         const std::vector<tamo_vision::Bitmap>& right);
    std::condition_variable mode_cv_;  // with mtx_l_
    bool mode_switching_ = false;      // under mtx_l_
    uint64_t shot_number_ = 0;         // under mtx_l_; 0 before the first shot
    std::chrono::steady_clock::time_point shot_start_;  // under mtx_l_
    bool shot_recorded_ = false;       // under mtx_l_: record_ when the shot was armed
    std::atomic<std::chrono::milliseconds::rep> shot_deadline_ms_{DefaultShotDeadline.count()};
    // Share of "/" open to ordinary users, asked before every recording;
    // replaceable for tests.
    FreeSpaceQuery free_space_percent_ = nullptr;

    // Calibrations
    // Both cameras' current frames, each copied under its own camera mutex
    // in turn, never both held; empty images before any frame.
    void copyCurrentFrames(tamo_vision::Bitmap& left, tamo_vision::Bitmap& right);
    // Creates the directory when missing and empties it (see
    // startBinocularCalibrate).
    static void prepareViewDirectory(const std::string& directory);
    // Invariant, under calib_mtx_: the three hand-eye lists belong to the
    // sequence begun by the last hand-eye start, a board view's corner set
    // and pose are appended together (same position in both lists), and the
    // view images in the two view directories belong to that sequence as
    // well; the stereo views' image files likewise. The calibrators guard
    // themselves, so no lock of the runtime is held across a computation.
    // calib_mtx_ is taken only after the frames are copied.
    std::mutex calib_mtx_;
    std::vector<std::vector<double>> hand_eye_tcp_point_;
    std::vector<std::vector<double>> hand_eye_robot_poses_;
    std::vector<std::vector<std::vector<double>>> hand_eye_concer_points_;

    // Job parameter sets
    // Invariant, under job_mtx_ for the whole of each operation (file I/O
    // included): every entry of job_ has its file in the job directory with
    // the same content, unless the file was changed on disk since.
    std::mutex job_mtx_;
    std::map<int, JobStructLightParam> job_;
    int act_job_ = 0;
};
