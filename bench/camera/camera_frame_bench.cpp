// Per-frame cost of the camera plug-in on the capture thread: the pixel
// conversions at the line-laser camera's full size, and the whole frame
// handler (conversion into the camera's buffer and the callback).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "galaxy_device.h"
#include "gxiapi/dx_image_proc.h"
#include "pixel_format/gvsp_pixel_type.h"

namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1024;

// Deterministic filler: byte i is the low 8 bits of i*31 + i/512, so neighbours differ; i = 1
// gives 31 and i = 512 gives 15873 mod 256 = 1.
std::vector<uint8_t> pattern(size_t bytes) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        v[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    }
    return v;
}

void BM_Raw8ToRgb24(benchmark::State& state) {
    const auto raw = pattern(kWidth * kHeight);
    std::vector<uint8_t> rgb(kWidth * kHeight * 3);
    for (auto _ : state) {
        DxRaw8toRGB24(raw.data(), rgb.data(), kWidth, kHeight, RAW2RGB_NEIGHBOUR, BAYERRG, false);
        // Marks the output as used so the conversion cannot be dropped as dead work.
        benchmark::DoNotOptimize(rgb.data());
    }
    // Throughput counts input bytes, one per pixel.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_Raw8ToRgb24)->Unit(benchmark::kMillisecond);

void BM_Raw16ToRaw8(benchmark::State& state) {
    const auto raw = pattern(kWidth * kHeight * 2);
    std::vector<uint8_t> out(kWidth * kHeight);
    for (auto _ : state) {
        DxRaw16toRaw8(raw.data(), out.data(), kWidth, kHeight, DX_BIT_4_11);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts input bytes: two per pixel, 2,621,440 per frame.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 2);
}
BENCHMARK(BM_Raw16ToRaw8)->Unit(benchmark::kMillisecond);

// The frame handler of a camera object, fed directly (no device is opened).
void frameHandler(benchmark::State& state, ICGvspPixelType format, size_t bytes_per_pixel) {
    GX_DEVICE_BASE_INFO base{};
    GalaxyDevice cam(base);
    uint64_t delivered = 0;
    // The callback sums frameLen so that delivery has an observable effect.
    cam.registerFrameCallBack([&](FrameInfo* f) { delivered += f->frameLen; });
    const auto raw = pattern(kWidth * kHeight * bytes_per_pixel);
    GX_FRAME_CALLBACK_PARAM frame{};
    // The handler is a free function; the frame's pUserParam is how it reaches this camera.
    frame.pUserParam = &cam;
    frame.pImgBuf = raw.data();
    frame.nImgSize = static_cast<int32_t>(raw.size());
    frame.nWidth = kWidth;
    frame.nHeight = kHeight;
    frame.nPixelFormat = static_cast<int32_t>(gvsp::code(format));
    // The same input buffer is handed in on every iteration.
    for (auto _ : state) {
        OnFrameCallbackFun(&frame);
    }
    benchmark::DoNotOptimize(delivered);
    // One item per handled frame, so the rate reads as frames per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FrameMono8(benchmark::State& state) { frameHandler(state, ICGvspPixelType::PixelType_Gvsp_Mono8, 1); }
// Mono12 samples take two bytes each, so the input is twice the Mono8 size.
void BM_FrameMono12(benchmark::State& state) { frameHandler(state, ICGvspPixelType::PixelType_Gvsp_Mono12, 2); }
void BM_FrameBayerRG8(benchmark::State& state) { frameHandler(state, ICGvspPixelType::PixelType_Gvsp_BayerRG8, 1); }
BENCHMARK(BM_FrameMono8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameMono12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameBayerRG8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
