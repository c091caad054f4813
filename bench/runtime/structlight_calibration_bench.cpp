// A shot's reconstruction while the structured-light runtime computes a
// stereo calibration from 15 rendered board views, against the same
// reconstruction on an idle runtime (the floor, same run); and the
// calibration's own time. The shot uses the runtime's own stereo calibrator,
// which the calibration shares.
//
//   ./build/bench/runtime/structlight_calibration_bench [passes]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "../bench_timing.h"
#include "global/calibration_file.h"
#include "structured_light_3D_weld_impl.h"
#include "support/stereo_scene_util.h"
#include "support/temp_dir.h"

using namespace stereo_test;
using Clock = std::chrono::steady_clock;

// What the bench reaches inside the runtime.
class VisionStructLightImplPeer {
public:
    // Both cameras get the same stamp, which grows by one per call, so the two frames form a pair.
    // After each push the oldest entry is taken back out, so repeated calls do not build up a
    // queue.
    static void setCurrent(VisionStructLightImpl& rt, const tamo_vision::Bitmap& left,
                           const tamo_vision::Bitmap& right) {
        static double stamp = 0;
        stamp += 1;
        for (auto* q : {&rt.image_buffer_l_, &rt.image_buffer_r_}) {
            q->push(q == &rt.image_buffer_l_ ? left : right, stamp);
            tamo_vision::Bitmap taken;
            double when = 0;
            q->takeOldest(taken, when);
        }
    }
    // This is the same calibrator object the calibration uses, so the shots timed below contend
    // with the calibration on it.
    static StereoStripeCalibrator& calibrator(VisionStructLightImpl& rt) { return *rt.alg_stereo_calibrator_; }
};
using Peer = VisionStructLightImplPeer;

using bench_timing::median;
using bench_timing::ms;

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 passes, which leaves ratios empty and exits with status 1.
    const int passes = argc > 1 ? std::atoi(argv[1]) : 7;
    testing_support::TempDir dir("sl-calib-bench");
    const std::string ws = dir.path();
    std::filesystem::create_directories(ws + "/config");
    const StereoScene head = sim::render::defaultStereoScene();
    {
        // The camera file is written from the scene's ground truth, including the
        // disparity-to-depth mapping for the left image size, so the runtime starts already
        // calibrated.
        const auto t = sim::render::stereoTruth(head);
        const tamo_vision::Size2_<int> size{head.left.width, head.left.height};
        writeStereoCameraInternalParam(ws + "/config/stereo_camera_internl.json", size.width, size.height,
                                       t.intrinsics_left, t.distortion_left, t.intrinsics_right, t.distortion_right,
                                       t.rotation, t.translation,
                                       tamo_vision::disparityToDepthMapping(t.intrinsics_left, t.distortion_left,
                                                                            t.intrinsics_right, t.distortion_right,
                                                                            t.rotation, t.translation, size));
    }
    VisionStructLightImpl rt(ws);
    rt.startBinocularCalibrate();
    for (int i = 0; i < 15; ++i) {
        // The board views are spread in position and tilt by the index. Their depth cycles through
        // 330, 342, 354 and 366.
        const Vec3 centre{12.0 * std::sin(i * 2.1), 10.0 * std::cos(i * 1.7), 330.0 + 12.0 * (i % 4)};
        const StereoRenderer r(boardScene(centre, 8.0 * std::sin(i * 1.1), 22.0 * std::sin(i * 1.3),
                                          22.0 * std::cos(i * 0.9)));
        Peer::setCurrent(rt, whiteFrame(r, 0), whiteFrame(r, 1));
        // A nonzero return means the runtime rejected the view, and the bench stops, since a
        // calibration short of views would time something else.
        if (rt.triggerBinocularCalibrateSeq(i) != 0) {
            std::fprintf(stderr, "view %d not accepted\n", i);
            return 1;
        }
    }
    const StereoRenderer plane(head);
    const auto left = shot(plane, 0);
    const auto right = shot(plane, 1);
    // Returns the reconstruction's time in ms together with its point count.
    const auto reconstruct = [&] {
        std::vector<tamo_vision::Point3_<float>> cloud;
        const auto t0 = Clock::now();
        Peer::calibrator(rt).constructPointsUnderStereoCoord(left, right, cloud);
        return std::make_pair(ms(Clock::now() - t0), cloud.size());
    };

    // The first shot also builds the rectification maps: not counted.
    const size_t points = reconstruct().second;
    // Each pass takes its own floor right before its calibration, so a
    // change of the shared machine's load between passes cancels out.
    std::vector<double> idle;
    std::vector<double> during;
    std::vector<double> ratios;
    std::vector<double> setter;
    std::vector<double> calibration;
    size_t shots_during = 0;
    for (int i = 0; i < passes; ++i) {
        std::vector<double> floor_pass;
        // Three idle shots per pass; their median is the floor for this pass.
        for (int k = 0; k < 3; ++k) {
            floor_pass.push_back(reconstruct().first);
        }
        std::vector<double> during_pass;
        std::atomic<bool> computing{true};
        const auto c0 = Clock::now();
        // The calibration runs on its own thread while the main thread keeps taking shots. The
        // atomic flag tells the main thread when the calibration has ended.
        std::thread exec([&] {
            rt.execBinocularCalibrate();
            computing = false;
        });
        while (computing) {
            const double t = reconstruct().first;
            // A shot that ends after the calibration finished overlapped it only in part, so it is
            // not counted as a shot during calibration.
            if (computing) {
                during_pass.push_back(t);
            }
            const auto s0 = Clock::now();
            // Times the exposure setter while the calibration runs, to show whether it waits for
            // the calibration.
            rt.setExposure("left", 18000.0f);  // no runtime lock across the computation
            setter.push_back(ms(Clock::now() - s0));
        }
        exec.join();
        // Measured from before the thread was created until join, so the thread's start-up is
        // included.
        calibration.push_back(ms(Clock::now() - c0));
        // A pass in which no shot finished during the calibration still counts toward the
        // calibration time, but it adds no ratio.
        if (during_pass.empty()) {
            continue;
        }
        idle.push_back(median(floor_pass));
        during.push_back(median(during_pass));
        // Each pass's ratio uses that pass's own floor, so a shift in machine load between passes
        // cancels out.
        ratios.push_back(during.back() / idle.back());
        shots_during += during_pass.size();
    }
    if (ratios.empty()) {
        std::fprintf(stderr, "no shot finished while the calibration computed\n");
        return 1;
    }
    const double floor = median(idle);
    std::printf("idle shot (floor)         %8.1f ms  %zu points  1.00\n", floor, points);
    std::printf("shot during calibration   %8.1f ms  (%zu shots)  %.2f (median of the passes' ratios, %.2f to %.2f)\n",
                median(during), shots_during, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    // The calibration time is also given in multiples of the idle shot.
    std::printf("execBinocularCalibrate    %8.1f ms  %.2f\n", median(calibration), median(calibration) / floor);
    std::printf("setExposure during it     %8.3f ms (max %.3f)\n", median(setter),
                *std::max_element(setter.begin(), setter.end()));
    return 0;
}
