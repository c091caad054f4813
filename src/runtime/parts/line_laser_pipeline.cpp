/*
 * Turns one laser frame into a weld snapshot through optional segmentation, optional spatter
 * filtering, centre extraction, optional Whittaker smoothing, projection onto the laser plane and
 * weld detection. run and every method setter share one mutex, so a frame is processed with one
 * extraction and detection method throughout. The on/off flags are read once per frame, before
 * that lock is taken. Named method changes are checked against the stage's supported names first,
 * and a template index is a position in the detector's set of names.
 */
#include "parts/line_laser_pipeline.h"

#include <iterator>
#include <vector>

#include "core/core.h"

namespace {

// Whittaker smoothing of the centre line.
constexpr double kSmoothLambda = 2000.0;
constexpr int kSmoothOrder = 4;

}  // namespace

LineLaserPipeline::LineLaserPipeline(const std::string& model_file)
    : segmentation_(std::make_shared<MLLaserSegmentation>(model_file)),
      extractor_(std::make_shared<CenterExtractor>()),
      filter_(std::make_shared<Filter>()),
      detector_(std::make_shared<WeldDetector>()),
      calibrator_(std::make_shared<LineStructureCameraCalibrator>()) {
    // The defaults are set only when the library offers any method for the stage.
    if (!extractor_->getSupportNames().empty()) {
        extractor_->setMethod("ContourCenter");
    }
    if (!detector_->getSupportNames().empty()) {
        detector_->setMethod("Fillet");
    }
}

LineLaserPipeline::Detection LineLaserPipeline::run(const tamo_vision::Bitmap& frame, double stamp) {
    // Each flag is read once, so a frame is processed with one setting for each stage from start
    // to end.
    const bool segment = segmentation_on_;
    const bool filter = filter_on_;
    const bool smooth = smoothing_on_;
    // Each stage writes into a fresh output, so a stage that fails leaves
    // nothing behind that a later stage could take for this frame's result.
    tamo_vision::Bitmap work = frame;
    Detection d;
    WeldSnapshot& result = d.snapshot;
    result.stamp = stamp;
    std::lock_guard<std::mutex> lock(mtx_);
    if (segment) {
        tamo_vision::Bitmap segmented;
        segmentation_->segment(frame, segmented);
        work = segmented;
    }
    if (filter) {
        // Without segmentation the spatter filter works on a clone of the frame, not on the image
        // taken from the caller.
        if (!segment) {
            work = frame.clone();
        }
        filter_->spatter(work);
    }
    extractor_->extract(work, result.pixel_center_points);
    if (smooth) {
        std::vector<tamo_vision::Point2_<double>> smoothed;
        filter_->smootherWhittaker(result.pixel_center_points, smoothed, kSmoothLambda, kSmoothOrder);
        result.pixel_center_points = std::move(smoothed);
    }
    calibrator_->toPlaneCoordinateSystem(result.pixel_center_points, result.plane_center_points);
    // The detector's code is kept in the result, and hasTarget decides whether a target is
    // converted back to pixels.
    d.code = detector_->detect(result.plane_center_points, result.plane_target);
    if (d.hasTarget()) {
        // Only the first target point is converted into the pixel target.
        const WeldSensorPoint& t = result.plane_target.target_point.front();
        calibrator_->toPixelCoordinateSystem(tamo_vision::Point3_<double>(t.x, t.y, t.z), result.pixel_target);
    }
    return d;
}

void LineLaserPipeline::apply(const WeldDetectParams& job) {
    WeldDetectAttr attr;
    attr.l1 = job.l1;
    attr.l2 = job.l2;
    attr.l3 = job.l3;
    attr.l4 = job.l4;
    attr.high = job.high;
    attr.w = job.w;
    // The gap attribute is always 1.0, whatever the job holds.
    attr.gap = 1.0F;
    attr.angle_min = job.angle_min;
    attr.angle_max = job.angle_max;
    // The attributes are built without the lock, which is held only while the stages change.
    std::lock_guard<std::mutex> lock(mtx_);
    extractor_->setMethod(job.center_extract_method);
    detector_->setMethod(job.weld_detect_method);
    detector_->setAttribute(attr);
}

// The lists of names are the library's constants: read without the lock.

namespace {

// What the log calls a stage, at the start of a line and within one.
struct StageName {
    const char* head;
    const char* inner;
};
constexpr StageName kCentreStage{"Central extraction", "central extraction"};
constexpr StageName kDetectStage{"Weld detect", "weld detect"};

// Sets a stage's method by name under the pipeline's lock; -1 with an
// Error for a name the stage lacks.
template <typename Stage>
int setMethodOf(std::mutex& mtx, Stage& stage, const StageName& name, const std::string& method) {
    // An unsupported name is rejected before the lock is taken, and the stage keeps its current
    // method.
    if (stage.getSupportNames().count(method) == 0) {
        LOG_ERROR(kMainLogger, "{} method {} not support", name.head, method);
        return -1;
    }
    LOG_INFO(kMainLogger, "Set {} method:  {}", name.inner, method);
    std::lock_guard<std::mutex> lock(mtx);
    stage.setMethod(method);
    return 0;
}

// The method is read under the lock, so it never sees a setter halfway through a change.
template <typename Stage>
std::string methodOf(std::mutex& mtx, Stage& stage) {
    std::lock_guard<std::mutex> lock(mtx);
    return stage.getMethod();
}

}  // namespace

std::set<std::string> LineLaserPipeline::centreMethods() const {
    return extractor_->getSupportNames();
}

int LineLaserPipeline::setCentreMethod(const std::string& method) {
    return setMethodOf(mtx_, *extractor_, kCentreStage, method);
}

std::string LineLaserPipeline::centreMethod() {
    return methodOf(mtx_, *extractor_);
}

std::set<std::string> LineLaserPipeline::detectMethods() const {
    return detector_->getSupportNames();
}

int LineLaserPipeline::setDetectMethod(const std::string& method) {
    return setMethodOf(mtx_, *detector_, kDetectStage, method);
}

std::string LineLaserPipeline::detectMethod() {
    return methodOf(mtx_, *detector_);
}

int LineLaserPipeline::setTemplate(int index) {
    const auto names = detectMethods();
    // The index counts through the std::set in its sorted order: for names {"A","B","C"}, index 1
    // selects "B".
    if (index < 0 || static_cast<size_t>(index) >= names.size()) {
        LOG_ERROR(kMainLogger, "所设焊缝号不在可用范围");
        return -1;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    detector_->setMethod(*std::next(names.begin(), index));
    return 0;
}

int LineLaserPipeline::templateIndex() {
    const std::string active = detectMethod();
    const auto names = detectMethods();
    const auto at = names.find(active);
    // An active method missing from the list is reported as 0, the same as the first name.
    return at == names.end() ? 0 : static_cast<int>(std::distance(names.begin(), at));
}
