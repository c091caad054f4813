// Figures of the structured-light runtime with the daemon's own code, each
// against a floor measured in the same run:
//   structured_light_bench [points [frames]]
// prints
//   - the point-cloud file: a cloud of `points` points (1 M by default)
//     written by the runtime's writer and by a plain fprintf("%f %f %f\n")
//     loop, best of three each, and whether the two files are the same bytes;
//   - the left camera's callback on a rendered 1280x1024 Mono8 pattern frame
//     with a viewer waiting on its stream (every frame encoded and handed
//     over) and without one, against one frame copy plus one TurboJPEG q90
//     encode of the same frame (the floor), per frame over `frames` frames;
//   - the shot pass without the projector's time: 12 + 12 rendered pattern
//     frames of the default stereo head handed to the callbacks of an armed
//     shot, until the detection thread (pinned to CPU 4 as in the daemon) has
//     reconstructed them, against the library's reconstruction of the same
//     frames called directly with one and with four worker threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core/utility.hpp>

#include "global/calibration_file.h"
#include "structured_light_3D_weld_impl.h"
#include "sim/sim.h"
#include "sim/stereo_render.h"
#include "structured_light_point_cloud.h"
#include "support/runtime_test_support.h"
#include "vorla/stereo.h"
#include "vorla/stereo_patterns.h"

// White-box access for the bench.
class VisionStructLightImplPeer {
public:
    static globals& streams() { return VisionStructLightImpl::global_; }
    static void setCameras(VisionStructLightImpl& rt, const std::string& left, const std::string& right) {
        rt.camera_id_l_ = left;
        rt.camera_id_r_ = right;
    }
    static void dropQueued(VisionStructLightImpl& rt) { rt.image_buffer_l_.dropOldest(); }
    static void startThread(VisionStructLightImpl& rt) { rt.detection_.start([&rt] { rt.exec(); }); }
};

namespace {

using Clock = std::chrono::steady_clock;
using Peer = VisionStructLightImplPeer;
using Cloud = std::vector<tamo_vision::Point3_<float>>;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double bestOf(int runs, const std::function<void()>& fn) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        fn();
        best = std::min(best, secondsSince(t0));
    }
    return best;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// The file

void fileFigures(size_t points) {
    // A cloud as a shot gives it: millimetres in front of the cameras.
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> xy(-250.0f, 250.0f);
    std::uniform_real_distribution<float> z(280.0f, 520.0f);
    Cloud cloud(points);
    for (auto& p : cloud) {
        p = {xy(gen), xy(gen), z(gen)};
    }
    const std::string dir = std::filesystem::path(runtime_test::workspace()).parent_path() / "bench";
    std::filesystem::create_directories(dir);
    const std::string ours = dir + "/ours.txt";
    const std::string plain = dir + "/plain.txt";
    const double t_plain = bestOf(3, [&] {
        FILE* f = std::fopen(plain.c_str(), "wt");
        for (const auto& p : cloud) {
            std::fprintf(f, "%f %f %f\n", p.x, p.y, p.z);
        }
        std::fclose(f);
    });
    const double t_ours = bestOf(3, [&] { writePointCloudFile(ours, cloud); });
    std::printf("file, %zu points: fprintf loop %.1f ms (the floor), runtime writer %.1f ms = %.3f x floor; "
                "same bytes: %s\n",
                points, t_plain * 1e3, t_ours * 1e3, t_ours / t_plain,
                fileBytes(ours) == fileBytes(plain) ? "yes" : "NO");
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The callback

void callbackFigures(const std::vector<uint8_t>& pixels, int width, int height, int frames) {
    VisionStructLightInternal owner(runtime_test::workspace());
    VisionStructLightImpl& rt = *owner.getImpl();
    Peer::setCameras(rt, "bench-left", "bench-right");
    globals& g = Peer::streams();
    input_setup(&g, 0, pixels.size());
    std::vector<uint8_t> data = pixels;
    auto callback = [&](bool viewer) {
        double total = 0.0;
        for (int i = 0; i < frames; ++i) {
            if (viewer) {
                pthread_mutex_lock(&g.in[0].db);
                g.in[0].waiting = 1;
                pthread_mutex_unlock(&g.in[0].db);
            }
            FrameInfo info = runtime_test::frameOf(width, height, data.data());
            const auto t0 = Clock::now();
            rt.callbackL(&info);
            total += secondsSince(t0);
            Peer::dropQueued(rt);
        }
        return total / frames;
    };
    // The floor: what the callback cannot do without, one copy and, for a
    // viewer, one encode.
    std::vector<uint8_t> jpeg;
    double copy_only = 0.0;
    double floor = 0.0;
    for (int i = 0; i < frames; ++i) {
        const auto t0 = Clock::now();
        tamo_vision::Bitmap copy(height, width, tamo_vision::Gray);
        std::memcpy(copy.data(), data.data(), data.size());
        copy_only += secondsSince(t0);
        copy.encodeJPEG2(90, jpeg);
        floor += secondsSince(t0);
    }
    copy_only /= frames;
    floor /= frames;
    callback(true);  // warm: the pool's buffers, the encoder
    const double with_viewer = callback(true);
    const double without = callback(false);
    std::printf("callback with a viewer: %.2f ms/frame against one copy + one JPEG q90 %.2f ms (the floor) = %.2f x "
                "floor (%zu-byte JPEG)\n",
                with_viewer * 1e3, floor * 1e3, with_viewer / floor, jpeg.size());
    std::printf("callback without a viewer: %.3f ms/frame against one copy %.3f ms = %.2f x (no encoding)\n",
                without * 1e3, copy_only * 1e3, without / copy_only);
}

// ---------------------------------------------------------------------------
// The shot pass

struct Shot {
    std::vector<std::vector<uint8_t>> left, right;
    int width = 0;
    int height = 0;
};

Shot renderShot(const sim::render::StereoScene& head) {
    const sim::render::StereoRenderer renderer(head);
    Shot shot;
    shot.width = head.left.width;
    shot.height = head.left.height;
    for (int k = 0; k < tamo_vision::stereo_patterns::kPatternCount; ++k) {
        shot.left.emplace_back();
        shot.right.emplace_back();
        renderer.render(0, k, shot.left.back(), static_cast<uint64_t>(k));
        renderer.render(1, k, shot.right.back(), static_cast<uint64_t>(k));
    }
    return shot;
}

// Written by a child process: the disparity mapping is computed with the
// library's worker pool, which this process must not have started before
// the runtime does, as in the daemon, where the file is there already.
void writeTrueCalibration(const sim::render::StereoScene& head) {
    const pid_t child = fork();
    if (child > 0) {
        int status = 0;
        waitpid(child, &status, 0);
        return;
    }
    const auto t = sim::render::stereoTruth(head);
    const tamo_vision::Size2i size{head.left.width, head.left.height};
    const auto q = tamo_vision::disparityToDepthMapping(t.intrinsics_left, t.distortion_left, t.intrinsics_right,
                                                        t.distortion_right, t.rotation, t.translation, size);
    std::filesystem::create_directories(runtime_test::workspace() + "/config");
    writeStereoCameraInternalParam(runtime_test::workspace() + "/config/stereo_camera_internl.json", size.width,
                                   size.height, t.intrinsics_left, t.distortion_left, t.intrinsics_right,
                                   t.distortion_right, t.rotation, t.translation, q);
    std::_Exit(0);
}

std::vector<tamo_vision::Bitmap> bitmaps(const std::vector<std::vector<uint8_t>>& frames, int width, int height) {
    std::vector<tamo_vision::Bitmap> out;
    for (const auto& f : frames) {
        tamo_vision::Bitmap b(height, width, tamo_vision::Gray);
        std::memcpy(b.data(), f.data(), f.size());
        out.push_back(b);
    }
    return out;
}

void shotFigures(int runs) {
    const auto head = sim::render::defaultStereoHeadScene();
    writeTrueCalibration(head);
    std::printf("rendering a shot...\n");
    Shot shot = renderShot(head);

    // The sensor's four cores, for the runtime and the library alike.
    cv::setNumThreads(4);
    runtime_test::LogCapture log;
    VisionStructLightInternal owner(runtime_test::workspace());
    VisionStructLightImpl& rt = *owner.getImpl();
    Peer::startThread(rt);  // no cameras: the frames come by hand
    log.waitFor("Thread start: 3D_VISION_DETECT");
    std::vector<double> passes;
    for (int run = 0; run < runs; ++run) {
        runtime_test::LogCapture run_log;  // sees only this run's lines
        rt.triggerPhoto();
        const auto t0 = Clock::now();
        for (size_t k = 0; k < shot.left.size(); ++k) {
            FrameInfo l = runtime_test::frameOf(shot.width, shot.height, shot.left[k].data());
            FrameInfo r = runtime_test::frameOf(shot.width, shot.height, shot.right[k].data());
            rt.callbackL(&l);
            rt.callbackR(&r);
        }
        run_log.waitFor("\xe9\x87\x8d\xe5\xbb\xba\xe5\xae\x8c\xe6\x88\x90");  // "重建完成"
        passes.push_back(secondsSince(t0));
    }
    rt.stop();
    std::sort(passes.begin(), passes.end());
    const double pass = passes[passes.size() / 2];

    // The library alone on the same frames, on this thread.
    tamo_vision::StereoStripeCalibrator calibrator;
    const auto t = sim::render::stereoTruth(head);
    const std::vector<double> q{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
    calibrator.initialize(t.intrinsics_left, t.distortion_left, t.intrinsics_right, t.distortion_right, t.rotation,
                          t.translation, {head.left.width, head.left.height}, q);
    const auto left = bitmaps(shot.left, shot.width, shot.height);
    const auto right = bitmaps(shot.right, shot.width, shot.height);
    Cloud cloud;
    auto library = [&](int threads) {
        cv::setNumThreads(threads);
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            const auto t0 = Clock::now();
            calibrator.constructPointsUnderStereoCoord(left, right, cloud);
            times.push_back(secondsSince(t0));
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    const double four = library(4);
    const double one = library(1);
    std::printf("shot pass in the runtime (24 callbacks, pass, reconstruction), median of %d: %.1f ms\n", runs,
                pass * 1e3);
    std::printf("library reconstruction alone: 4 threads %.1f ms (the floor), 1 thread %.1f ms (%zu points)\n",
                four * 1e3, one * 1e3, cloud.size());
    std::printf("shot pass = %.2f x the 4-thread floor (1 thread would be %.2f x)\n", pass / four, one / four);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t points = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 1000000;
    const int frames = argc > 2 ? std::max(10, std::atoi(argv[2])) : 120;
    sim::setDescription({{"cameras", nlohmann::json::array()}});
    // First: nothing in this process has started the library's worker pool
    // yet, as in the daemon when the detection thread comes up.
    shotFigures(7);
    fileFigures(points);
    {
        const auto head = sim::render::defaultStereoHeadScene();
        std::vector<uint8_t> pixels;
        sim::render::StereoRenderer(head).render(0, 5, pixels, 1);
        callbackFigures(pixels, head.left.width, head.left.height, frames);
    }
    std::filesystem::remove_all(std::filesystem::path(runtime_test::workspace()).parent_path());
    return 0;
}
