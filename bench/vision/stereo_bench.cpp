// Speed of a structured-light reconstruction against a floor measured in the
// same run, and of a pattern frame against a line-laser frame.
//
//   build/bench/vision/stereo_bench [runs] [render]
//
// "render" times only the rendering figures.
//
// Floor: a plain vectorised decode of both cameras (to float, phase, Gray
// bits by comparison, unwrap) and one row-matching pass, on one thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "sim/render.h"
#include "sim/stereo_render.h"
#include "vorla/stereo.h"
#include "vorla/stereo_patterns.h"

namespace pat = tamo_vision::stereo_patterns;
using Clock = std::chrono::steady_clock;

namespace {

double medianMs(int runs, const std::function<void()>& fn) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto a = Clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

cv::Mat naiveDecode(const std::vector<cv::Mat>& img) {
    std::vector<cv::Mat> f(img.size());
    for (size_t k = 0; k < img.size(); ++k) {
        img[k].convertTo(f[k], CV_32F);
    }
    const cv::Mat c = f[0] - f[2];
    const cv::Mat s = f[1] - f[3];
    cv::Mat phase;
    cv::phase(c, s, phase);
    const cv::Mat mean = (f[0] + f[1] + f[2] + f[3]) * 0.25;
    cv::Mat gray = cv::Mat::zeros(img[0].size(), CV_8U);
    for (int b = 0; b < pat::kGrayBits; ++b) {
        cv::Mat bit;
        cv::compare(f[static_cast<size_t>(pat::kFirstGray + b)], mean, bit, cv::CMP_GT);
        gray = gray * 2 + (bit & 1);
    }
    cv::Mat lut(1, 256, CV_8U);
    for (int i = 0; i < 256; ++i) {
        lut.at<uint8_t>(i) = static_cast<uint8_t>(pat::binaryOfGray(static_cast<unsigned>(i)));
    }
    cv::Mat word;
    cv::LUT(gray, lut, word);
    cv::Mat centre;
    word.convertTo(centre, CV_32F, pat::kGrayWord, pat::kGrayWord / 2);
    const cv::Mat fine = phase * (pat::kPeriod / pat::kTwoPi);
    cv::Mat k = (centre - fine) * (1.0 / pat::kPeriod);
    cv::Mat ki;
    k.convertTo(ki, CV_32S);  // rounds
    cv::Mat kf;
    ki.convertTo(kf, CV_32F, pat::kPeriod);
    return kf + fine;
}

size_t naiveMatch(const cv::Mat& l, const cv::Mat& r) {
    size_t n = 0;
    std::vector<int> seg(pat::kProjectorColumns + 1);
    for (int y = 0; y < l.rows; ++y) {
        std::fill(seg.begin(), seg.end(), -1);
        const float* cr = r.ptr<float>(y);
        const float* cl = l.ptr<float>(y);
        for (int x = 0; x + 1 < r.cols; ++x) {
            const int b = std::clamp(static_cast<int>(cr[x]), 0, pat::kProjectorColumns);
            seg[static_cast<size_t>(b)] = x;
        }
        for (int x = 0; x < l.cols; ++x) {
            const int b = std::clamp(static_cast<int>(cl[x]), 0, pat::kProjectorColumns);
            n += seg[static_cast<size_t>(b)] >= 0 ? 1 : 0;
        }
    }
    return n;
}

std::vector<tamo_vision::Bitmap> frames(const sim::render::StereoRenderer& r, int camera,
                                        std::vector<cv::Mat>& mats) {
    std::vector<tamo_vision::Bitmap> out;
    const auto& cam = camera == 0 ? r.scene().left : r.scene().right;
    for (int k = 0; k < pat::kPatternCount; ++k) {
        std::vector<uint8_t> px;
        r.render(camera, k, px, static_cast<uint64_t>(k));
        tamo_vision::Bitmap b(cam.height, cam.width, tamo_vision::Gray);
        std::copy(px.begin(), px.end(), b.data());
        out.push_back(b);
        mats.emplace_back(cam.height, cam.width, CV_8U, b.data());
    }
    return out;
}

// Rendering against a line-laser frame of the same run. Each kind is timed
// in batches (the floor is the same frame over and over, its data in the
// caches), the batches of the three kinds in turn, so a change in the
// machine's load falls on all three alike; medians over every batch.
void renderFigures(const sim::render::StereoRenderer& renderer, int runs) {
    std::vector<uint8_t> px;
    sim::render::Renderer line(sim::render::defaultScene());
    sim::render::Exposure e;
    e.laser_on = true;
    line.render(e, px);  // its trace and noise-free frame, made once
    // A shot: both cameras, each of the 12 patterns in turn, as the runtime
    // takes them; each noise-free frame is kept after its first use.
    constexpr int kShot = 2 * pat::kPatternCount;
    std::vector<double> floor;
    std::vector<double> same;
    std::vector<double> shot;
    // Times a batch of `count` frames after `warm` untimed ones.
    auto batch = [](std::vector<double>& into, int warm, int count, const std::function<void(int)>& fn) {
        for (int k = 0; k < warm + count; ++k) {
            const auto a = Clock::now();
            fn(k);
            if (k >= warm) {
                into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
            }
        }
    };
    uint64_t n = 0;
    for (int round = 0; round < runs * 4; ++round) {
        batch(floor, 2, 2 * kShot, [&](int) {
            ++e.frame_number;
            line.render(e, px);
        });
        batch(same, 2, 2 * kShot, [&](int) { renderer.render(0, 5, px, ++n); });
        batch(shot, kShot, 2 * kShot, [&](int k) { renderer.render(k % 2, (k / 2) % pat::kPatternCount, px, ++n); });
    }
    auto median = [](std::vector<double>& t) {
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    };
    const double f = median(floor);
    const double a = median(same);
    const double b = median(shot);
    std::printf("line-laser frame (floor): %.3f ms\n", f);
    std::printf("pattern frame, the same pattern again: %.3f ms = %.2f x floor\n", a, a / f);
    std::printf("pattern frames of a shot (2 cameras x 12 patterns): %.3f ms = %.2f x floor\n", b, b / f);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const bool render_only = argc > 2 && std::string(argv[2]) == "render";
    sim::render::StereoScene scene = sim::render::defaultStereoScene();
    scene.noise = 1.5;
    const sim::render::StereoRenderer renderer(scene);
    if (render_only) {
        renderFigures(renderer, runs);
        return 0;
    }
    std::vector<cv::Mat> ml;
    std::vector<cv::Mat> mr;
    const auto left = frames(renderer, 0, ml);
    const auto right = frames(renderer, 1, mr);

    cv::setNumThreads(1);
    size_t floor_matches = 0;
    const double floor = medianMs(runs, [&] { floor_matches = naiveMatch(naiveDecode(ml), naiveDecode(mr)); });

    tamo_vision::StereoStripeCalibrator cal;
    const auto t = sim::render::stereoTruth(scene);
    cal.initialize(t.intrinsics_left, t.distortion_left, t.intrinsics_right, t.distortion_right, t.rotation,
                   t.translation, {scene.left.width, scene.left.height}, std::vector<double>(16, 0.0));
    std::vector<tamo_vision::Point3_<float>> cloud;
    cal.constructPointsUnderStereoCoord(left, right, cloud);  // rectification maps, made once
    const double one = medianMs(runs, [&] { cal.constructPointsUnderStereoCoord(left, right, cloud); });
    cv::setNumThreads(4);
    const double four = medianMs(runs, [&] { cal.constructPointsUnderStereoCoord(left, right, cloud); });

    std::printf("floor (naive decode + match, 1 thread): %.1f ms (%zu matches)\n", floor, floor_matches);
    std::printf("reconstruction, 1 thread: %.1f ms = %.2f x floor (%zu points)\n", one, one / floor, cloud.size());
    std::printf("reconstruction, 4 threads: %.1f ms = %.2f x floor\n", four, four / floor);
    renderFigures(renderer, runs);
    return 0;
}
