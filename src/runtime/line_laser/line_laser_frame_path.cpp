// The line-laser frame path: the camera callback queues each frame (and feeds
// the live stream), the detection thread turns queued frames into weld
// results, counts its rate and the laser's on-time.
#include <chrono>
#include <string>
#include <utility>

#include "core/core.h"
#include "global/global.h"
#include "detect_code_log.h"
#include "line_laser_weld_impl.h"

namespace {

constexpr double kWindowSeconds = 1.0;
constexpr double kMargin = 0.00001;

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

// The thread's name, pinning and opening and closing lines are the part's
// (parts/detection_thread.h); this is its body.
void VisionLineLaserImpl::exec() {
    DetectCodeLog code_log;
    double last_photo = 0.0;
    double window_start = 0.0;
    int frames = 0;
    while (detection_.running()) {
        const double now = clock_ != nullptr ? clock_() : monotonicSeconds();
        detection_.wake().acquire();
        if (!detection_.running()) {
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

        // A frame that arrived before the switch-on or after the switch-off
        // was asked for is no laser-on frame, also when the laser is on again
        // by now: exposed dark, it would replace the last target.
        if (!getLaserStatus() || !laser_switch_.lit(stamp)) {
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
}

bool VisionLineLaserImpl::processFrame(const tamo_vision::Bitmap& frame, double stamp, DetectCodeLog& code_log) {
    LineLaserPipeline::Detection d = pipeline_->run(frame, stamp);
    if (!d.hasTarget()) {
        weld_result_.publish(std::move(d.snapshot), false);
        return false;
    }
    const WeldSensorPoint t = d.snapshot.plane_target.target_point.front();
    weld_result_.publish(std::move(d.snapshot), d.code == 0);
    code_log.report(d.code, t.x, t.y, t.z);
    return true;
}
