// Figures of the line-laser frame path with the daemon's own code: rendered
// 1280x1024 Mono8 frames of the default scene go through the runtime's
// camera callback into its queue and detection thread, as the camera would
// deliver them.
//   line_laser_bench [frames [configuration]]
// prints
//   - the detection thread's rate on a full queue, streaming off, for the
//     default pipeline, each optional stage alone and every stage on, also as
//     time per frame over the plain column centroid's (the floor, measured in
//     the same run);
//   - the camera callback's cost per frame, streaming off and on (a client
//     waiting on the stream, so every frame is encoded and handed over), with
//     the frame-sized allocations it made and what the frame pool served,
//     next to a plain copy into a newly allocated image per frame;
//   - the queue depth seen by the callback at 30 frames per second with every
//     stage on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include <nlohmann/json.hpp>

#include "column_floor.h"
#include "sim/render.h"
#include "support/runtime_test_support.h"

// Counts the C++ allocations of a frame's size or more: the vision library's
// images allocate their pixels with new[].
namespace {
constexpr size_t kLargeBytes = 1 << 20;
std::atomic<size_t> g_large_allocations{0};

void* allocate(size_t bytes) {
    if (bytes >= kLargeBytes) {
        g_large_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) {
        return p;
    }
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t bytes) { return allocate(bytes); }
void* operator new[](size_t bytes) { return allocate(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using Peer = VisionLineLaserImplPeer;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void writeCalibration(const std::string& ws) {
    const auto truth = sim::render::groundTruth(sim::render::defaultScene());
    std::filesystem::create_directories(ws + "/config");
    std::ofstream(ws + "/config/camera_internal.json")
        << nlohmann::json{{"intrinsics", truth.intrinsics}, {"distortionCoeffs", truth.distortion}}.dump(4);
    std::ofstream(ws + "/config/light_plane.json") << nlohmann::json{{"lineStructurePlane", truth.plane}}.dump(4);
}

struct Frames {
    int width = 0;
    int height = 0;
    std::vector<std::vector<uint8_t>> pixels;
};

Frames render(int count) {
    const auto scene = sim::render::defaultScene();
    sim::render::Renderer renderer(scene);
    Frames frames;
    frames.width = scene.camera.width;
    frames.height = scene.camera.height;
    frames.pixels.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        sim::render::Exposure e;
        e.laser_on = true;
        e.duty = 0.7;
        e.frame_number = static_cast<uint64_t>(i);
        renderer.render(e, frames.pixels[static_cast<size_t>(i)]);
    }
    return frames;
}

void deliver(VisionLineLaserImpl& rt, Frames& frames, size_t i) {
    runtime_test::deliverFrame(rt, frames.width, frames.height, frames.pixels[i % frames.pixels.size()].data());
}

// The core the detection thread pins itself to (the runtime's choice). A
// process confined elsewhere still runs that thread there, on a second core:
// one-core figures need the process on this one.
constexpr int kDetectCpu = 4;

void checkAffinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return;
    }
    if (CPU_COUNT(&set) == 1 && CPU_ISSET(kDetectCpu, &set)) {
        std::printf("running on CPU %d only, the core the detection thread takes\n", kDetectCpu);
        return;
    }
    std::string cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
        }
    }
    std::printf("note: this process runs on CPUs %s and the detection thread pins itself to CPU %d, so the "
                "figures may come from two cores: for one-core figures run it under taskset -c %d\n",
                cpus.c_str(), kDetectCpu, kDetectCpu);
}

struct Stages {
    const char* name;
    bool ml, fl, smooth;
};
const Stages kDefault{"default pipeline", false, false, false};
const Stages kAll{"every stage on", true, true, true};

void setStages(VisionLineLaserImpl& rt, const Stages& s) {
    rt.setMLEnable(s.ml);
    rt.setFLEnable(s.fl);
    rt.setSmoothEnable(s.smooth);
}

// Frames per second of the detection thread working off a full queue.
double detectionRate(Frames& frames, const Stages& stages, int* detected) {
    VisionLineLaserInternal owner(runtime_test::workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.setStreamEnable(false);
    setStages(rt, stages);
    rt.openLaser(true);
    const size_t n = VisionLineLaserImpl::MaxBufferSize;
    for (size_t i = 0; i < n; ++i) {
        deliver(rt, frames, i);
    }
    const auto t0 = Clock::now();
    Peer::startThread(rt);
    while (Peer::queued(rt) > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    rt.stop();  // returns once the last frame taken is done
    const double rate = static_cast<double>(n) / secondsSince(t0);
    *detected = rt.getDetectIsOk();
    rt.openLaser(false);
    return rate;
}

struct CallbackCost {
    double micros = 0.0;       // per frame
    size_t large_allocations = 0;
    tamo_vision::BitmapPool::Stats pool;
};

// Cost per camera callback, the queue kept from its bound: every frame is
// taken out again before the next arrives, as by a detection thread that
// keeps up.
CallbackCost callbackCost(Frames& frames, bool streaming, int count) {
    VisionLineLaserInternal owner(runtime_test::workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.setStreamEnable(streaming);
    globals& g = Peer::streams();
    if (streaming) {
        input_setup(&g, 0, static_cast<size_t>(frames.width) * static_cast<size_t>(frames.height));
    }
    double total = 0.0;
    const size_t large_before = g_large_allocations.load();
    for (int i = 0; i < count; ++i) {
        if (streaming) {
            pthread_mutex_lock(&g.in[0].db);
            g.in[0].waiting = 1;
            pthread_mutex_unlock(&g.in[0].db);
        }
        const auto t0 = Clock::now();
        deliver(rt, frames, static_cast<size_t>(i));
        total += secondsSince(t0);
        Peer::popFrame(rt);
    }
    CallbackCost cost;
    cost.micros = total * 1e6 / count;
    cost.large_allocations = g_large_allocations.load() - large_before;
    cost.pool = Peer::framePool(rt);
    return cost;
}

// The frame copy without a pool, for comparison: a new zero-filled image per
// frame, dropped before the next one, as the callback made it before.
CallbackCost plainCopyCost(Frames& frames, int count) {
    double total = 0.0;
    const size_t large_before = g_large_allocations.load();
    for (int i = 0; i < count; ++i) {
        auto& pixels = frames.pixels[static_cast<size_t>(i) % frames.pixels.size()];
        const auto t0 = Clock::now();
        tamo_vision::Bitmap copy(frames.height, frames.width, tamo_vision::Bitmap::Gray);
        std::memcpy(copy.data(), pixels.data(), copy.byteSize());
        total += secondsSince(t0);
    }
    CallbackCost cost;
    cost.micros = total * 1e6 / count;
    cost.large_allocations = g_large_allocations.load() - large_before;
    return cost;
}

void printCost(const char* what, const CallbackCost& c, int count) {
    std::printf("%s: %.0f us/frame, %zu allocations of 1 MiB or more in %d frames", what, c.micros,
                c.large_allocations, count);
    if (c.pool.created + c.pool.reused + c.pool.fallbacks > 0) {
        std::printf(" (pool: %zu buffers created, %zu reused, %zu fallbacks)", c.pool.created, c.pool.reused,
                    c.pool.fallbacks);
    }
    std::printf("\n");
}

// Queue depth as the callback finds it at 30 frames per second.
std::map<size_t, int> queueAt30Fps(Frames& frames, int count, tamo_vision::BitmapPool::Stats* pool) {
    VisionLineLaserInternal owner(runtime_test::workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    rt.setStreamEnable(false);
    setStages(rt, kAll);
    rt.openLaser(true);
    Peer::startThread(rt);
    std::map<size_t, int> depths;
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(33333);
        ++depths[Peer::queued(rt)];
        deliver(rt, frames, static_cast<size_t>(i));
    }
    rt.stop();
    rt.openLaser(false);
    *pool = Peer::framePool(rt);
    return depths;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(30, std::atoi(argv[1])) : 300;
    const char* only = argc > 2 ? argv[2] : nullptr;  // one detection configuration by name
    checkAffinity();
    writeCalibration(runtime_test::workspace());
    std::printf("rendering %d frames...\n", std::min(count, 60));
    Frames frames = render(std::min(count, 60));
    const double floor = bench_floor::floorSeconds(frames.pixels[0].data(), frames.height, frames.width);
    std::printf("floor (plain column centroid over a frame): %.3f ms\n", floor * 1e3);

    const Stages configurations[] = {kDefault, {"segmentation only", true, false, false},
                                     {"spatter filter only", false, true, false},
                                     {"smoothing only", false, false, true}, kAll};
    for (const auto& stages : configurations) {
        if (only != nullptr && std::string(only) != stages.name) {
            continue;
        }
        int detected = 0;
        double best = 0.0;
        for (int round = 0; round < 3; ++round) {
            best = std::max(best, detectionRate(frames, stages, &detected));
        }
        std::printf("detection thread, full queue, streaming off, %s: %.0f frames/s, %.3f ms a frame = %.2f floors "
                    "(last frame detected: %d)\n",
                    stages.name, best, 1e3 / best, 1.0 / best / floor, detected);
    }
    printCost("plain copy into a new image (no pool)", plainCopyCost(frames, count), count);
    printCost("camera callback, streaming off", callbackCost(frames, false, count), count);
    printCost("camera callback, streaming on (JPEG q90)", callbackCost(frames, true, count / 3), count / 3);

    tamo_vision::BitmapPool::Stats pool;
    const auto depths = queueAt30Fps(frames, count, &pool);
    std::printf("queue depth at 30 fps, every stage on, %d frames:", count);
    for (const auto& [depth, n] : depths) {
        std::printf(" %zu: %d", depth, n);
    }
    std::printf("; frame pool: %zu buffers created, %zu reused, %zu fallbacks\n", pool.created, pool.reused,
                pool.fallbacks);
    std::filesystem::remove_all(std::filesystem::path(runtime_test::workspace()).parent_path());
    return 0;
}
