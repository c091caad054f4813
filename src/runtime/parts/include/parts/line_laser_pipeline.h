#pragma once
// The line laser's vision pipeline: from a frame with the laser on to the
// centre line, the weld target and its pixel. Optional stages come first:
// segmentation, then the spatter filter, then (after the centre extraction)
// smoothing of the centre line; each is switched on its own.
//
// Invariant, under the part's own mutex: the five vision-library objects
// (segmentation, filter, centre extractor, weld detector, line calibrator)
// are used as one pipeline. A run holds the lock from the first stage to the
// target's pixel, so a method, an attribute or a calibration changed by a
// request applies to whole frames, never from the middle of one; every
// request use of the objects takes it too. A run reads each switch once, so
// a switch that flips meanwhile takes effect from the next frame. The
// calibration sessions share the extractor and the calibrator, which guard
// their own state; the hand-eye calibrator is no part of the pipeline (a
// register poll must never wait behind a frame). Nothing waits under the
// lock.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "parts/weld_result.h"
#include "type_def.h"
#include "vorla/vorla.h"

class LineLaserPipeline {
public:
    // What one run left behind: the snapshot to publish and the detector's
    // code (0 when the target was found as the method expects).
    struct Detection {
        WeldSnapshot snapshot;
        int code = 0;
        bool hasTarget() const { return !snapshot.plane_target.target_point.empty(); }
    };

    // `model_file`: the segmentation model. The extractor starts with
    // "ContourCenter" and the detector with "Fillet" where they have methods.
    explicit LineLaserPipeline(const std::string& model_file);
    LineLaserPipeline(const LineLaserPipeline&) = delete;
    LineLaserPipeline& operator=(const LineLaserPipeline&) = delete;

    // Runs every stage on `frame` (captured at `stamp`), which stays as it
    // was delivered: stages that change their input work on a copy.
    Detection run(const tamo_vision::Bitmap& frame, double stamp);

    // A job's methods and detector attributes.
    void apply(const WeldDetectParams& job);

    // The optional stages.
    void setSegmentation(bool on) { segmentation_on_ = on; }
    bool segmentation() const { return segmentation_on_; }
    void setSpatterFilter(bool on) { filter_on_ = on; }
    bool spatterFilter() const { return filter_on_; }
    void setSmoothing(bool on) { smoothing_on_ = on; }
    bool smoothing() const { return smoothing_on_; }

    // Methods by name (-1 with an Error for a name the library lacks) and
    // the weld template, the detector's method by its place in the sorted
    // list of names.
    std::set<std::string> centreMethods() const;
    int setCentreMethod(const std::string& method);
    std::string centreMethod();
    std::set<std::string> detectMethods() const;
    int setDetectMethod(const std::string& method);
    std::string detectMethod();
    int setTemplate(int index);
    int templateIndex();

    // Runs `use` on the line calibrator under the pipeline's lock: its
    // read-outs and whatever else a request does with it.
    template <typename Use>
    auto withCalibrator(Use&& use) {
        std::lock_guard<std::mutex> lock(mtx_);
        return use(*calibrator_);
    }

    // For the calibration sessions that share them.
    std::shared_ptr<LineStructureCameraCalibrator> lineCalibrator() const { return calibrator_; }
    std::shared_ptr<CenterExtractor> centreExtractor() const { return extractor_; }

private:
    friend class VisionLineLaserImplPeer;  // stalls the pipeline in the tests

    mutable std::mutex mtx_;
    const std::shared_ptr<MLLaserSegmentation> segmentation_;
    const std::shared_ptr<CenterExtractor> extractor_;
    const std::shared_ptr<Filter> filter_;
    const std::shared_ptr<WeldDetector> detector_;
    const std::shared_ptr<LineStructureCameraCalibrator> calibrator_;
    std::atomic<bool> segmentation_on_{false};
    std::atomic<bool> filter_on_{false};
    std::atomic<bool> smoothing_on_{false};
};
