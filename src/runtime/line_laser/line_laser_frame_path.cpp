// The line-laser frame path: the camera callback queues each frame (and feeds
// the live stream), the detection thread turns queued frames into weld
// results, counts its rate and the laser's on-time.
#include <chrono>
#include <string>
#include <utility>

#include "core/core.h"
#include "core/thread_name.h"
#include "global/global.h"
#include "detect_code_log.h"
#include "line_laser_weld_impl.h"

namespace {

constexpr double kWindowSeconds = 1.0;
constexpr double kMargin = 0.00001;
constexpr int kDetectCpu = 4;

constexpr const char* kDetectThreadName = "LINE_LASER_VISION_DETECT";

}  // namespace

// Intervals and capture stamps are measured on a clock that never jumps with
// the wall time.
double VisionLineLaserImpl::monotonicSeconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Camera callback and live stream

void VisionLineLaserImpl::callbackCamera(FrameInfo* frame) {
    if (frame == nullptr || frame->pdata == nullptr) {
        return;
    }
    const int type = frameImageType(frame->pixelType);
    if (type < 0) {
        LOG_WARNING(kMainLogger, "Camera pixel type is not supported. Type:{}", frame->pixelType);
        return;
    }
    if (!image_buffer_.hasRoom()) {
        return;
    }
    tamo_vision::Bitmap owned = image_buffer_.copyFrame(*frame, type);
    if (enable_stream_) {
        sendStream(owned, 0);
    }
    image_buffer_.push(std::move(owned), monotonicSeconds());
}

void VisionLineLaserImpl::sendStream(const tamo_vision::Bitmap& image, int index) {
    stream_.send(image, index);
}

void VisionLineLaserImpl::setStreamBuffer(int count, size_t bytes) {
    stream_.setUp(count, bytes);
}

// ---------------------------------------------------------------------------
// Detection thread

void VisionLineLaserImpl::exec() {
    // The log names the thread as ps and top show it.
    const std::string thread_name = setThreadName(kDetectThreadName);
    if (set_cpu_affinity(kDetectCpu) == 0) {
        LOG_INFO(kMainLogger, "Vision detect thread set cpu 4 affinity successful!");
    } else {
        LOG_WARNING(kMainLogger, "Vision detect thread set cpu 4 affinity failed!");
    }
    LOG_INFO(kMainLogger, "Thread start: {}", thread_name);

    // The loop flag is not set here: a stop() that comes before this thread
    // runs must still end it.
    DetectCodeLog code_log;
    double last_photo = 0.0;
    double window_start = 0.0;
    int frames = 0;
    while (exec_loop_flag_) {
        const double now = clock_ != nullptr ? clock_() : monotonicSeconds();
        sem_.acquire();
        if (!exec_loop_flag_) {
            frames = 0;
            system_rate_ = 0;
            break;
        }
        tamo_vision::Bitmap frame;
        double stamp = 0.0;
        if (!image_buffer_.takeOldest(frame, stamp)) {
            frames = 0;
            system_rate_ = 0;
            continue;
        }

        if (record_ && (now - last_photo) - 1.0 / record_rate_ > kMargin) {
            takePhoto();
            last_photo = now;
        }

        if (!getLaserStatus()) {
            weld_result_.clearOk();
        } else {
            if (!processFrame(frame, stamp, code_log)) {
                continue;  // no target: not counted, closes no window
            }
            if ((now - window_start) - kWindowSeconds > kMargin) {
                updateLaserTime(1);
            }
        }

        ++frames;
        if ((now - window_start) - kWindowSeconds > kMargin) {
            system_rate_ = frames;
            frames = 0;
            window_start = now;
        }
    }
    // Also when stop() came while a frame was in work and the loop ended at
    // its test: no rate is reported for a thread that has ended.
    system_rate_ = 0;
    LOG_INFO(kMainLogger, "Thread exit: {}", thread_name);
}

bool VisionLineLaserImpl::processFrame(const tamo_vision::Bitmap& frame, double stamp, DetectCodeLog& code_log) {
    // Each stage writes into a fresh output, so a stage that fails leaves
    // nothing behind that a later stage could take for this frame's result.
    // Stages that change their input work on a copy: the current frame stays
    // as delivered for photos and calibrations.
    tamo_vision::Bitmap work = frame;
    WeldSnapshot result;
    result.stamp = stamp;
    int code = 0;
    {
        std::lock_guard<std::mutex> lock(alg_mtx_);
        if (enable_ml_) {
            tamo_vision::Bitmap segmented;
            alg_ml_laser_segmentation_->segment(frame, segmented);
            work = segmented;
        }
        if (enable_fl_) {
            if (!enable_ml_) {
                work = frame.clone();
            }
            alg_filter_->spatter(work);
        }
        alg_center_extractor_->extract(work, result.pixel_center_points);
        if (enable_post_proc_) {
            std::vector<tamo_vision::Point2_<double>> smoothed;
            alg_filter_->smootherWhittaker(result.pixel_center_points, smoothed, 2000.0, 4);
            result.pixel_center_points = std::move(smoothed);
        }
        alg_line_calibrator_->toPlaneCoordinateSystem(result.pixel_center_points, result.plane_center_points);
        code = alg_weld_detector_->detect(result.plane_center_points, result.plane_target);
        if (!result.plane_target.target_point.empty()) {
            const WeldSensorPoint& t = result.plane_target.target_point.front();
            alg_line_calibrator_->toPixelCoordinateSystem(tamo_vision::Point3_<double>(t.x, t.y, t.z),
                                                          result.pixel_target);
        }
    }

    if (result.plane_target.target_point.empty()) {
        weld_result_.publish(std::move(result), false);
        return false;
    }
    const WeldSensorPoint t = result.plane_target.target_point.front();
    weld_result_.publish(std::move(result), code == 0);
    code_log.report(code, t.x, t.y, t.z);
    return true;
}
