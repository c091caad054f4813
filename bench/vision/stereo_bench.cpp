// Speed of a structured-light reconstruction against a floor measured in the
// same run, and of a pattern frame against a line-laser frame.
//
//   build/bench/vision/stereo_bench [runs] [render|shot]
//
// "render" times only the rendering figures, "shot" only the reconstruction.
//
// Floor: a plain vectorised OpenCV reconstruction on one thread: decode of
// both cameras (to float, phase, Gray bits by comparison, unwrap), cv::remap
// of both decoded maps onto the library's rectified rows, a monotone match
// per row with linear sub-pixel interpolation, cv::reprojectImageTo3D.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "sim/render.h"
#include "sim/stereo_render.h"
#include "vorla/stereo.h"
#include "vorla/stereo_patterns.h"
#include "stereo_internal.h"

namespace pat = tamo_vision::stereo_patterns;
using Clock = std::chrono::steady_clock;

namespace {

// The floor's decode: projector column per pixel, NaN where the sinusoid
// swings too little or the phase misses its Gray word. Whole-image OpenCV
// operations, each vectorised by the library, into buffers kept between
// shots (a fresh 5 MB image costs this VM more in page faults than the
// arithmetic on it).
struct FloorDecoder {
    std::vector<cv::Mat> f = std::vector<cv::Mat>(static_cast<size_t>(pat::kPatternCount));
    cv::Mat c, s, phase, swing, sum, mean, bit, gray, word, centre, fine, k, ki, kf, miss, bad, weak;
    cv::Mat lut = cv::Mat(1, 256, CV_8U);

    FloorDecoder() {
        for (int i = 0; i < 256; ++i) {
            lut.at<uint8_t>(i) = static_cast<uint8_t>(pat::binaryOfGray(static_cast<unsigned>(i)));
        }
    }

    void run(const std::vector<cv::Mat>& img, cv::Mat& code) {
        for (size_t i = 0; i < img.size(); ++i) {
            img[i].convertTo(f[i], CV_32F);
        }
        cv::subtract(f[0], f[2], c);
        cv::subtract(f[1], f[3], s);
        cv::phase(c, s, phase);
        cv::magnitude(c, s, swing);  // twice the sinusoid's amplitude
        cv::add(f[0], f[1], sum);
        cv::add(sum, f[2], sum);
        cv::add(sum, f[3], sum);
        sum.convertTo(mean, CV_32F, 0.25);
        gray.create(img[0].size(), CV_8U);
        gray.setTo(0);
        for (int b = 0; b < pat::kGrayBits; ++b) {
            cv::compare(f[static_cast<size_t>(pat::kFirstGray + b)], mean, bit, cv::CMP_GT);
            cv::bitwise_and(bit, cv::Scalar(1 << (pat::kGrayBits - 1 - b)), bit);
            cv::bitwise_or(gray, bit, gray);
        }
        cv::LUT(gray, lut, word);
        word.convertTo(centre, CV_32F, pat::kGrayWord, pat::kGrayWord / 2);
        phase.convertTo(fine, CV_32F, pat::kPeriod / pat::kTwoPi);
        cv::subtract(centre, fine, k);
        k.convertTo(ki, CV_32S, 1.0 / pat::kPeriod);  // rounds to the nearest period
        ki.convertTo(kf, CV_32F, pat::kPeriod);
        cv::add(kf, fine, code);
        cv::absdiff(code, centre, miss);
        cv::compare(miss, 0.4 * pat::kPeriod, bad, cv::CMP_GT);
        cv::compare(swing, 16.0, weak, cv::CMP_LT);
        cv::bitwise_or(bad, weak, bad);
        code.setTo(std::numeric_limits<float>::quiet_NaN(), bad);
    }
};

// The floor's match along one rectified row: both rows' codes grow from left
// to right, so one pass walks the right row beside the left one; the right
// position of a left code is interpolated linearly between its neighbours.
void floorMatchRow(const float* cl, const float* cr, int cols, float* disparity) {
    int xr = 0;
    for (int x = 0; x < cols; ++x) {
        disparity[x] = std::numeric_limits<float>::quiet_NaN();
        const float c = cl[x];
        if (std::isnan(c)) {
            continue;
        }
        while (xr + 1 < cols && !(cr[xr + 1] >= c)) {
            ++xr;
        }
        if (xr + 1 >= cols) {
            break;
        }
        const float a = cr[xr];
        const float b = cr[xr + 1];
        if (!(a <= c && b - a > 0.0F && b - a <= 4.0F)) {
            continue;
        }
        disparity[x] = static_cast<float>(x) - (static_cast<float>(xr) + (c - a) / (b - a));
    }
}

// The rectification maps and reprojection the library uses, so both sides
// sample the same rectified grid and give points in the same frame.
struct Inspect : tamo_vision::StereoStripeCalibrator {
    std::shared_ptr<const tamo_vision::StereoRectification> rectification(cv::Size size) const {
        return snapshot()->rectification(size);
    }
};

struct Floor {
    cv::Mat left_map1, left_map2, right_map1, right_map2;
    cv::Matx44d reproject;  // rectified pixel and disparity to the left camera's frame

    explicit Floor(const tamo_vision::StereoRectification& r) {
        // Fixed-point maps, made once as the library's float maps are.
        cv::convertMaps(r.left_x, r.left_y, left_map1, left_map2, CV_16SC2);
        cv::convertMaps(r.right_x, r.right_y, right_map1, right_map2, CV_16SC2);
        cv::Matx44d back = cv::Matx44d::eye();
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                back(i, j) = r.R1(j, i);
            }
        }
        reproject = back * r.Q;
    }

    FloorDecoder decoder;
    cv::Mat raw, code_l, code_r, disparity, xyz;

    void run(const std::vector<cv::Mat>& l, const std::vector<cv::Mat>& r, std::vector<cv::Point3f>& cloud) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        decoder.run(l, raw);
        cv::remap(raw, code_l, left_map1, left_map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, nan);
        decoder.run(r, raw);
        cv::remap(raw, code_r, right_map1, right_map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, nan);
        disparity.create(code_l.size(), CV_32F);
        for (int y = 0; y < code_l.rows; ++y) {
            floorMatchRow(code_l.ptr<float>(y), code_r.ptr<float>(y), code_l.cols, disparity.ptr<float>(y));
        }
        cv::reprojectImageTo3D(disparity, xyz, cv::Mat(reproject), false, CV_32F);
        cloud.clear();
        for (int y = 0; y < xyz.rows; ++y) {
            const cv::Point3f* p = xyz.ptr<cv::Point3f>(y);
            for (int x = 0; x < xyz.cols; ++x) {
                if (p[x].z > 0.0F && std::isfinite(p[x].z)) {
                    cloud.push_back(p[x]);
                }
            }
        }
    }
};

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

// FNV-1a over the cloud's bytes: equal for equal clouds, so a change of the
// reconstruction's code can show it gives the same points as before.
uint64_t fingerprint(const std::vector<tamo_vision::Point3_<float>>& cloud) {
    uint64_t h = 1469598103934665603ULL;
    const auto* b = reinterpret_cast<const unsigned char*>(cloud.data());
    for (size_t i = 0; i < cloud.size() * sizeof(cloud[0]); ++i) {
        h = (h ^ b[i]) * 1099511628211ULL;
    }
    return h;
}

// Mean and RMS of z over a cloud, to set the floor's output beside ours.
template <typename P>
void describe(const char* what, const std::vector<P>& cloud) {
    double sum = 0.0;
    double sq = 0.0;
    for (const auto& p : cloud) {
        sum += p.z;
        sq += static_cast<double>(p.z) * p.z;
    }
    const double n = std::max<double>(1.0, static_cast<double>(cloud.size()));
    std::printf("%s: %zu points, mean z %.4f mm, z spread %.4f mm\n", what, cloud.size(), sum / n,
                std::sqrt(std::max(0.0, sq / n - (sum / n) * (sum / n))));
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

    Inspect cal;
    const auto t = sim::render::stereoTruth(scene);
    cal.initialize(t.intrinsics_left, t.distortion_left, t.intrinsics_right, t.distortion_right, t.rotation,
                   t.translation, {scene.left.width, scene.left.height}, std::vector<double>(16, 0.0));
    Floor floor(*cal.rectification(ml[0].size()));
    std::vector<tamo_vision::Point3_<float>> cloud;
    std::vector<cv::Point3f> floor_cloud;
    cal.constructPointsUnderStereoCoord(left, right, cloud);  // warm-up: maps made, workers started
    floor.run(ml, mr, floor_cloud);

    // Rounds of floor, one thread, four threads in turn, so the machine's
    // load meets all three; a round's ratios are over that round's floor.
    std::vector<double> tf;
    std::vector<double> t1;
    std::vector<double> t4;
    std::vector<double> r1;
    std::vector<double> r4;
    // Page faults of the process, counted beside the times: on this VM each
    // costs tens of microseconds, so they show a buffer made anew per shot.
    std::vector<long> faults(3, 0);
    std::vector<std::vector<double>> cpu(3);  // processor time of the whole process, ms
    auto time = [&faults, &cpu](size_t who, const std::function<void()>& fn) {
        rusage u0{};
        rusage u1{};
        getrusage(RUSAGE_SELF, &u0);
        const auto a = Clock::now();
        fn();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
        getrusage(RUSAGE_SELF, &u1);
        faults[who] += u1.ru_minflt - u0.ru_minflt;
        auto msOf = [](const rusage& u) {
            return 1e3 * static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   1e-3 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
        };
        cpu[who].push_back(msOf(u1) - msOf(u0));
        return ms;
    };
    for (int i = 0; i < runs; ++i) {
        cv::setNumThreads(1);
        tf.push_back(time(0, [&] { floor.run(ml, mr, floor_cloud); }));
        t1.push_back(time(1, [&] { cal.constructPointsUnderStereoCoord(left, right, cloud); }));
        cv::setNumThreads(4);
        t4.push_back(time(2, [&] { cal.constructPointsUnderStereoCoord(left, right, cloud); }));
        r1.push_back(t1.back() / tf.back());
        r4.push_back(t4.back() / tf.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto range = [](const std::vector<double>& v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    const auto [r1lo, r1hi] = range(r1);
    const auto [r4lo, r4hi] = range(r4);
    std::printf("floor (decode, remap, monotone match, reprojectImageTo3D; 1 thread): %.1f ms\n", median(tf));
    std::printf("reconstruction, 1 thread: %.1f ms = %.2f x floor (rounds %.2f to %.2f)\n", median(t1),
                median(r1), r1lo, r1hi);
    std::printf("reconstruction, 4 threads: %.1f ms = %.2f x floor (rounds %.2f to %.2f)\n", median(t4),
                median(r4), r4lo, r4hi);
    std::printf("processor time (median): floor %.1f ms, 1 thread %.1f ms, 4 threads %.1f ms\n", median(cpu[0]),
                median(cpu[1]), median(cpu[2]));
    std::printf("page faults per shot: floor %ld, 1 thread %ld, 4 threads %ld\n", faults[0] / runs,
                faults[1] / runs, faults[2] / runs);
    describe("floor cloud", floor_cloud);
    describe("reconstruction cloud", cloud);
    std::printf("reconstruction cloud fingerprint: %016llx\n", static_cast<unsigned long long>(fingerprint(cloud)));
    if (argc > 2 && std::string(argv[2]) == "shot") {
        return 0;
    }
    renderFigures(renderer, runs);
    return 0;
}
