// Per-frame costs of the line-laser stages on a rendered 1280 x 1024 Mono8
// frame of the default scene (a fillet under the laser).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "sim/render.h"
#include "vorla/vorla.h"

namespace {

struct Frame {
    sim::render::Scene scene;
    sim::render::GroundTruth truth;
    tamo_vision::Bitmap image;

    Frame() {
        std::string error;
        sim::render::parseScene(nlohmann::json{{"noise", 2.0}}, scene, error);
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

const Frame& frame() {
    static const Frame f;
    return f;
}

// The floor: the plain per-column intensity centroid over the whole frame.
void ColumnCentroidFloor(benchmark::State& state) {
    const auto& f = frame();
    const int rows = f.image.rows();
    const int cols = f.image.cols();
    std::vector<double> sum(static_cast<size_t>(cols));
    std::vector<double> weighted(static_cast<size_t>(cols));
    for (auto _ : state) {
        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(weighted.begin(), weighted.end(), 0.0);
        for (int r = 0; r < rows; ++r) {
            const uint8_t* p = f.image.row(r);
            for (int c = 0; c < cols; ++c) {
                sum[static_cast<size_t>(c)] += p[c];
                weighted[static_cast<size_t>(c)] += static_cast<double>(p[c]) * r;
            }
        }
        benchmark::DoNotOptimize(weighted.data());
    }
}
BENCHMARK(ColumnCentroidFloor)->Unit(benchmark::kMillisecond);

void Extract(benchmark::State& state, const char* method) {
    CenterExtractor extractor;
    extractor.setMethod(method);
    std::vector<Point2d> points;
    for (auto _ : state) {
        extractor.extract(frame().image, points);
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK_CAPTURE(Extract, ContourCenter, "ContourCenter")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Extract, GrayCentroid, "GrayCentroid")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Extract, Steger, "Steger")->Unit(benchmark::kMillisecond);

// The detection thread's core: centres, plane projection, fillet detection.
void ExtractProjectDetect(benchmark::State& state) {
    const auto& f = frame();
    CenterExtractor extractor;
    LineStructureCameraCalibrator calibrator;
    calibrator.initialize(f.truth.intrinsics, f.truth.distortion, f.truth.plane);
    WeldDetector detector;
    std::vector<Point2d> pixels;
    std::vector<tamo_vision::Point3d> points;
    WeldPointInfo info;
    int code = 0;
    for (auto _ : state) {
        extractor.extract(f.image, pixels);
        calibrator.toPlaneCoordinateSystem(pixels, points);
        code = detector.detect(points, info);
        benchmark::DoNotOptimize(info.target_point.data());
    }
    if (code != lvOk) {
        state.SkipWithError("no target detected");
    }
}
BENCHMARK(ExtractProjectDetect)->Unit(benchmark::kMillisecond);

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

void Spatter(benchmark::State& state) {
    Filter filter;
    for (auto _ : state) {
        state.PauseTiming();
        tamo_vision::Bitmap copy = frame().image.clone();
        state.ResumeTiming();
        filter.spatter(copy);
    }
}
BENCHMARK(Spatter)->Unit(benchmark::kMillisecond);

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
