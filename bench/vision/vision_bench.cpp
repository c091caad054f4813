// Per-frame costs of the line-laser stages on a rendered 1280 x 1024 Mono8
// frame of the default scene (a fillet under the laser); "floors" is a
// stage's time over the plain column centroid's, both measured in this run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "column_floor.h"
#include "sim/render.h"
#include "vorla/vorla.h"

namespace {

struct Frame {
    sim::render::Scene scene;
    sim::render::GroundTruth truth;
    tamo_vision::Bitmap image;

    explicit Frame(const nlohmann::json& doc) {
        std::string error;
        sim::render::parseScene(doc, scene, error);
        truth = sim::render::groundTruth(scene);
        sim::render::Renderer renderer(scene);
        std::vector<uint8_t> pixels;
        sim::render::Exposure ex;
        ex.laser_on = true;
        renderer.render(ex, pixels);
        image = tamo_vision::Bitmap(scene.camera.height, scene.camera.width, tamo_vision::Gray);
        std::copy(pixels.begin(), pixels.end(), image.data());
    }
};

// The default scene with grey noise 2.
const Frame& frame() {
    static const Frame f(nlohmann::json{{"noise", 2.0}});
    return f;
}

// The same with spatter droplets and a reflected second stripe: work for
// every optional stage.
const Frame& dirtyFrame() {
    static const Frame f(nlohmann::json{{"noise", 2.0}, {"spatter", 60}, {"reflection", 0.6}});
    return f;
}

void ColumnCentroidFloor(benchmark::State& state) {
    std::vector<double> sum;
    std::vector<double> weighted;
    const auto& image = frame().image;
    for (auto _ : state) {
        bench_floor::columnCentroid(image.data(), image.rows(), image.cols(), sum, weighted);
    }
}
BENCHMARK(ColumnCentroidFloor)->Unit(benchmark::kMillisecond);

using Clock = std::chrono::steady_clock;

// The floor is taken again for every benchmark that reports "floors", so the
// ratio compares two figures of the same moment.
double floorSeconds() {
    const auto& image = frame().image;
    return bench_floor::floorSeconds(image.data(), image.rows(), image.cols());
}

// Times only the measured part of each iteration; "floors" is its mean over
// the floor's time.
class FloorRatio {
public:
    explicit FloorRatio(benchmark::State& state) : state_(state), floor_(floorSeconds()) {}
    ~FloorRatio() {
        if (state_.iterations() > 0) {
            state_.counters["floors"] = total_ / static_cast<double>(state_.iterations()) / floor_;
        }
    }
    template <typename Work>
    void time(Work&& work) {
        const auto start = Clock::now();
        work();
        total_ += std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    benchmark::State& state_;
    double floor_;
    double total_ = 0.0;
};

void Extract(benchmark::State& state, const char* method) {
    CenterExtractor extractor;
    extractor.setMethod(method);
    std::vector<Point2d> points;
    FloorRatio ratio(state);
    for (auto _ : state) {
        ratio.time([&] { extractor.extract(frame().image, points); });
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK_CAPTURE(Extract, ContourCenter, "ContourCenter")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Extract, GrayCentroid, "GrayCentroid")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Extract, Steger, "Steger")->Unit(benchmark::kMillisecond);

// The detection thread's stages in the runtime's order, with the library's
// defaults ("ContourCenter", "Fillet"): the optional segmentation, spatter
// filter (on a copy, as the runtime filters a copy of the frame when it does
// not segment) and smoothing, then plane projection and detection.
class Pipeline {
public:
    explicit Pipeline(const Frame& f) : segmentation_("/nonexistent/model.rknn") {
        calibrator_.initialize(f.truth.intrinsics, f.truth.distortion, f.truth.plane);
    }

    void setDetectMethod(const char* method) { detector_.setMethod(method); }

    int run(const tamo_vision::Bitmap& frame, bool every_stage) {
        const tamo_vision::Bitmap* work = &frame;
        if (every_stage) {
            segmentation_.segment(frame, segmented_);
            filter_.spatter(segmented_);
            work = &segmented_;
        }
        extractor_.extract(*work, pixels_);
        if (every_stage) {
            filter_.smootherWhittaker(pixels_, smoothed_, 2000.0, 4);
            pixels_.swap(smoothed_);
        }
        calibrator_.toPlaneCoordinateSystem(pixels_, points_);
        rejectOutliers();
        return detector_.detect(points_, info_);
    }

private:
    // Outlier rejection along the profile, between extraction and detection.
    // Where it becomes part of the detector or of the extractor it is counted
    // already; where it becomes a stage of its own, it is called here.
    void rejectOutliers() {}

    MLLaserSegmentation segmentation_;
    Filter filter_;
    CenterExtractor extractor_;
    LineStructureCameraCalibrator calibrator_;
    WeldDetector detector_;
    tamo_vision::Bitmap segmented_;
    std::vector<Point2d> pixels_;
    std::vector<Point2d> smoothed_;
    std::vector<tamo_vision::Point3d> points_;
    WeldPointInfo info_;
};

void timePipeline(benchmark::State& state, const Frame& f, bool every_stage, const char* method = nullptr) {
    Pipeline pipeline(f);
    if (method != nullptr) {
        pipeline.setDetectMethod(method);
    }
    FloorRatio ratio(state);
    int code = 0;
    for (auto _ : state) {
        ratio.time([&] { code = pipeline.run(f.image, every_stage); });
    }
    if (code != lvOk) {
        state.SkipWithError("no target detected");
    }
}

// The default pipeline: centres, plane projection, fillet detection.
void ExtractProjectDetect(benchmark::State& state) { timePipeline(state, frame(), false); }
BENCHMARK(ExtractProjectDetect)->Unit(benchmark::kMillisecond);

// The default pipeline with "Butt" on a butt joint with a 1 mm gap, and
// with "Lap" on a lap of 3 mm plates.
const Frame& buttFrame() {
    static const Frame f(nlohmann::json{{"noise", 2.0}, {"joint", {{"type", "butt"}, {"gap", 1.0}}}});
    return f;
}
void ExtractProjectDetectButt(benchmark::State& state) { timePipeline(state, buttFrame(), false, "Butt"); }
BENCHMARK(ExtractProjectDetectButt)->Unit(benchmark::kMillisecond);

const Frame& lapFrame() {
    static const Frame f(nlohmann::json{{"noise", 2.0}, {"joint", {{"type", "lap"}, {"thickness", 3}}}});
    return f;
}
void ExtractProjectDetectLap(benchmark::State& state) { timePipeline(state, lapFrame(), false, "Lap"); }
BENCHMARK(ExtractProjectDetectLap)->Unit(benchmark::kMillisecond);

// Every optional stage on, over a frame with spatter and a reflection.
void EveryStage(benchmark::State& state) { timePipeline(state, dirtyFrame(), true); }
BENCHMARK(EveryStage)->Unit(benchmark::kMillisecond);

void Segmentation(benchmark::State& state) {
    MLLaserSegmentation segmentation("/nonexistent/model.rknn");
    tamo_vision::Bitmap out;
    FloorRatio ratio(state);
    for (auto _ : state) {
        ratio.time([&] { segmentation.segment(dirtyFrame().image, out); });
    }
}
BENCHMARK(Segmentation)->Unit(benchmark::kMillisecond);

// The spatter filter on a copy of the image (the copy is not timed).
void timeSpatter(benchmark::State& state, const tamo_vision::Bitmap& image) {
    tamo_vision::Bitmap copy = image.clone();
    Filter filter;
    FloorRatio ratio(state);
    for (auto _ : state) {
        std::memcpy(copy.data(), image.data(), image.byteSize());
        ratio.time([&] { filter.spatter(copy); });
    }
}

// The rendered frame without and with droplets.
void Spatter(benchmark::State& state) {
    timeSpatter(state, state.range(0) != 0 ? dirtyFrame().image : frame().image);
}
BENCHMARK(Spatter)->ArgName("droplets")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The spatter filter's hard frames, of the camera's size: 0 every pixel
// bright (glare), 1 a checkerboard of bright pixels (one component of single
// pixels touching diagonally), 2 a bright pixel at every other row and column
// (all apart), 3 grey noise about the bright level (half the pixels bright).
void SpatterPattern(benchmark::State& state) {
    const auto pattern = state.range(0);
    const auto& shape = frame().image;
    tamo_vision::Bitmap image(shape.rows(), shape.cols(), tamo_vision::Gray);
    std::mt19937 rng(7);
    for (int r = 0; r < image.rows(); ++r) {
        for (int c = 0; c < image.cols(); ++c) {
            const bool bright = pattern == 0   ? true
                                : pattern == 1 ? (r + c) % 2 == 1
                                : pattern == 2 ? r % 2 == 1 && c % 2 == 1
                                               : (rng() & 1U) != 0;
            image.row(r)[c] = bright ? (pattern == 3 ? 45 : 200) : (pattern == 3 ? 35 : 0);
        }
    }
    timeSpatter(state, image);
}
BENCHMARK(SpatterPattern)->ArgName("pattern")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void Jpeg90(benchmark::State& state) {
    std::vector<uint8_t> bytes;
    for (auto _ : state) {
        frame().image.encodeJPEG2(90, bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(Jpeg90)->Unit(benchmark::kMillisecond);

void Whittaker1280(benchmark::State& state) {
    std::vector<Point2d> in;
    for (int x = 0; x < 1280; ++x) {
        in.push_back({static_cast<double>(x), 500.0 + 0.05 * x + 0.3 * std::sin(x * 0.7)});
    }
    Filter filter;
    std::vector<Point2d> out;
    for (auto _ : state) {
        filter.smootherWhittaker(in, out, 2000.0, 4);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(Whittaker1280)->Unit(benchmark::kMicrosecond);

// The floor of RenderFrame: one plain copy of a frame.
void CopyFrame(benchmark::State& state) {
    const auto& f = frame();
    const size_t bytes = static_cast<size_t>(f.image.rows()) * static_cast<size_t>(f.image.cols());
    std::vector<uint8_t> copy(bytes);
    for (auto _ : state) {
        std::memcpy(copy.data(), f.image.data(), bytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(CopyFrame)->Unit(benchmark::kMillisecond);

// Seconds per copy of `bytes`, the best of a few rounds: RenderFrame's floor
// taken in its own run, so that the ratio holds on a loaded machine too.
double copySeconds(size_t bytes) {
    std::vector<uint8_t> from(bytes, 1);
    std::vector<uint8_t> to(bytes);
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            std::memcpy(to.data(), from.data(), bytes);
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 20);
    }
    return best;
}

// One frame of the simulated camera once its scene is traced (the first
// frame, outside the loop); "copies" is its time over a plain copy. With
// exposure_changes:1 every frame comes at another exposure than the last.
void RenderFrame(benchmark::State& state) {
    sim::render::Renderer renderer(frame().scene);
    std::vector<uint8_t> pixels;
    sim::render::Exposure ex;
    ex.laser_on = true;
    renderer.render(ex, pixels);
    const bool exposure_changes = state.range(0) != 0;
    const double copy = copySeconds(pixels.size());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ++ex.frame_number;
        if (exposure_changes) {
            ex.exposure_us = ex.frame_number % 2 == 0 ? 1000.0 : 1200.0;
        }
        renderer.render(ex, pixels);
    }
    const double each =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
    state.counters["copies"] = each / copy;
}
BENCHMARK(RenderFrame)->ArgName("exposure_changes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A new scene: its first frame traces it (what a scripted scene change or a
// new laser duty costs once).
void FirstFrame(benchmark::State& state) {
    std::vector<uint8_t> pixels;
    sim::render::Exposure ex;
    ex.laser_on = true;
    for (auto _ : state) {
        sim::render::Renderer renderer(frame().scene);
        renderer.render(ex, pixels);
    }
}
BENCHMARK(FirstFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
