// The line-laser frame path: the camera callback queues each frame (and feeds
// the live stream), the detection thread turns queued frames into weld
// results, counts its rate and the laser's on-time.
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "core/connection_limit.h"
#include "core/core.h"
#include "global/global.h"
#include "gvsp_pixel_type.h"
#include "detect_code_log.h"
#include "runtime/line_laser_weld_impl.h"

namespace {

constexpr const char* kLogger = "Brontal";
constexpr uint64_t kPixelMono8 = gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono8);
constexpr uint64_t kPixelRgb8 = gvsp::code(ICGvspPixelType::PixelType_Gvsp_RGB8_Packed);
constexpr int kJpegQuality = 90;
constexpr double kWindowSeconds = 1.0;
constexpr double kMargin = 0.00001;
constexpr int kDetectCpu = 4;

std::string currentThreadName() {
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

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
    int type;
    if (frame->pixelType == kPixelMono8) {
        type = tamo_vision::Bitmap::Gray;
    } else if (frame->pixelType == kPixelRgb8) {
        type = tamo_vision::Bitmap::BGR;
    } else {
        LOG_WARNING(kLogger, "Camera pixel type is not supported. Type:{}", frame->pixelType);
        return;
    }
    {
        // Only this thread appends, so a queue below the bound now is still
        // below it when the frame is appended.
        std::lock_guard<std::mutex> lock(mtx_);
        if (image_buffer_.size() > MaxBufferSize) {
            return;
        }
    }
    // The one copy of the frame: the camera reuses its buffer after the
    // callback. The copy goes into a buffer of the frame pool, which comes
    // back when the last image over it (queue, current frame, a pipeline
    // stage) is gone. RGB8 comes red first, the vision library's colour image
    // is blue first, so the copy swaps them.
    tamo_vision::Bitmap owned = frame_pool_.acquire(frame->height, frame->width, type);
    if (!owned.empty() && type == tamo_vision::Bitmap::Gray) {
        std::memcpy(owned.data(), frame->pdata, owned.byteSize());
    } else if (!owned.empty()) {
        const uint8_t* src = frame->pdata;
        uint8_t* dst = owned.data();
        const size_t pixels = static_cast<size_t>(frame->height) * frame->width;
        for (size_t i = 0; i < pixels; ++i, src += 3, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
    }
    if (enable_stream_) {
        sendStream(owned, 0);
    }
    {
        std::lock_guard<std::mutex> lock(mtx_);
        image_buffer_.push(std::move(owned));
        image_stamps_.push(monotonicSeconds());
    }
    sem_.release();
}

void VisionLineLaserImpl::sendStream(const tamo_vision::Bitmap& image, int index) {
    // Encoded outside every lock, and only while somebody watches: the slot's
    // readers and the detection thread never wait for the encoder.
    if (!input_wants_frame(&global_, index)) {
        return;
    }
    thread_local std::vector<uint8_t> jpeg;
    if (image.encodeJPEG2(kJpegQuality, jpeg) != 0) {
        return;
    }
    input_put_frame(&global_, index, jpeg.data(), jpeg.size());
}

void VisionLineLaserImpl::setStreamBuffer(int count, size_t bytes) {
    output_set_client_limit(static_cast<int>(serverConnectionLimit()));
    output_setup_streams(&global_, count, bytes);
}

// ---------------------------------------------------------------------------
// Detection thread

void VisionLineLaserImpl::exec() {
    // 24 characters: the system refuses the name and the thread keeps its own.
    pthread_setname_np(pthread_self(), "LINE_LASER_VISION_DETECT");
    if (set_cpu_affinity(kDetectCpu) == 0) {
        LOG_INFO(kLogger, "Vision detect thread set cpu 4 affinity successful!");
    } else {
        LOG_WARNING(kLogger, "Vision detect thread set cpu 4 affinity failed!");
    }
    const std::string thread_name = currentThreadName();
    LOG_INFO(kLogger, "Thread start: {}", thread_name);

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
        {
            std::lock_guard<std::mutex> lock(mtx_);
            if (image_buffer_.empty()) {
                frames = 0;
                system_rate_ = 0;
                continue;
            }
            image_now_ = std::move(image_buffer_.front());
            image_buffer_.pop();
            if (!image_stamps_.empty()) {
                image_now_stamp_ = image_stamps_.front();
                image_stamps_.pop();
            }
            frame = image_now_;
        }

        if (record_ && (now - last_photo) - 1.0 / record_rate_ > kMargin) {
            takePhoto();
            last_photo = now;
        }

        if (!getLaserStatus()) {
            detect_ok_ = false;
        } else {
            if (!processFrame(frame, code_log)) {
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
    LOG_INFO(kLogger, "Thread exit: {}", thread_name);
}

bool VisionLineLaserImpl::processFrame(const tamo_vision::Bitmap& frame, DetectCodeLog& code_log) {
    // Each stage writes into a fresh output, so a stage that fails leaves
    // nothing behind that a later stage could take for this frame's result.
    // Stages that change their input work on a copy: the current frame stays
    // as delivered for photos and calibrations.
    tamo_vision::Bitmap work = frame;
    std::vector<tamo_vision::Point2_<double>> pixel_points;
    std::vector<tamo_vision::Point3_<double>> plane_points;
    WeldPointInfo result;
    tamo_vision::Point2_<double> pixel_target{0.0, 0.0};
    int code = 0;
    double stamp;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        stamp = image_now_stamp_;
    }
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
        alg_center_extractor_->extract(work, pixel_points);
        if (enable_post_proc_) {
            std::vector<tamo_vision::Point2_<double>> smoothed;
            alg_filter_->smootherWhittaker(pixel_points, smoothed, 2000.0, 4);
            pixel_points = std::move(smoothed);
        }
        alg_line_calibrator_->toPlaneCoordinateSystem(pixel_points, plane_points);
        code = alg_weld_detector_->detect(plane_points, result);
        if (!result.target_point.empty()) {
            const WeldSensorPoint& t = result.target_point.front();
            alg_line_calibrator_->toPixelCoordinateSystem(tamo_vision::Point3_<double>(t.x, t.y, t.z), pixel_target);
        }
    }

    std::lock_guard<std::mutex> lock(plane_target_mtx_);
    pixel_center_points_ = std::move(pixel_points);
    plane_center_points_ = std::move(plane_points);
    plane_target_ = std::move(result);
    plane_target_stamp_ = stamp;
    if (plane_target_.target_point.empty()) {
        detect_ok_ = false;
        return false;
    }
    pixel_target_ = pixel_target;
    detect_ok_ = code == 0;
    const WeldSensorPoint& t = plane_target_.target_point.front();
    code_log.report(code, t.x, t.y, t.z);
    return true;
}

void DetectCodeLog::report(int code, double x, double y, double z) {
    if (code != last_code_) {
        if (code == 0) {
            BRONTAL_LOG(spdlog::level::debug, kLogger, "detect ok! target: {}, {}, {}", x, y, z);
        } else if (code == lvBadArg) {
            BRONTAL_LOG(spdlog::level::debug, kLogger,
                      "Detect ret:{} .Maybe the center line is not enough for the point cloud or the center line "
                      "second-order difference threshold is too low, resulting in the failure to identify the "
                      "weld point",
                      code);
        } else if (code == lvNoneDetected) {
            BRONTAL_LOG(spdlog::level::debug, kLogger, "Detect ret:{} .Weld parameter check does not meet the conditions", code);
        }
    }
    last_code_ = code;
}
