// The chessboard search of the calibrations, for a 10 mm board fully in
// view and for one running off the left image's right edge (the first inner
// corner at [60, -40, 350]), lit by the room as in free run, evenly and with
// the light falling off across the board (3 : 1 and 6 : 1 from one side to
// the other, 8 : 1 along its diagonal with the board in the left image's
// top right corner), on both of the stereo head's 1280 x 1024 images:
// the library's whole view (search, refinement, ordering, exposure check)
// through appendBoardImage, against OpenCV's search with the flags of the
// adaptive-threshold search it replaced, in the same run. The floor is
// OpenCV's search with one global threshold of the normalised image (the
// library's first pass) of the evenly lit board in view. The replaced
// search of a board off the edge runs on a thread of its own and is given
// up after the budget (the process then ends with it still running).
//
//   ./build/bench/vision/board_search_bench [passes] [budget seconds]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "../bench_timing.h"
#include "support/stereo_scene_util.h"
#include "vorla/stereo.h"

using namespace stereo_test;
using bench_timing::Clock;
using bench_timing::median;
using bench_timing::ms;

namespace {

constexpr int kReplacedFlags = cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FAST_CHECK;
// The library's own search (camera_calibrator.cpp), before its corners are
// refined and ordered.
constexpr int kLibraryFlags = cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FAST_CHECK;

// Both images of the head's view of a 10 mm board whose first inner corner
// is at `corner`, lit by the room alone at the free-run exposure, the light
// falling off `ratio` : 1 across the board (along its diagonal if asked).
std::vector<tamo_vision::Bitmap> view(const Vec3& corner, double ratio = 1.0, bool diagonal = false) {
    StereoScene s = sim::render::defaultStereoHeadScene();
    s.spheres.clear();
    s.boxes.clear();
    s.has_board = true;
    s.board_spacing = 10.0;
    s.ambient = 60.0;
    s.noise = 1.5;
    s.board_pose = sim::render::poseFromList({corner[0], corner[1], corner[2], 0, 0, 0});
    if (ratio > 1.0) {
        s.falloff = falloffAcrossBoard(s, ratio, diagonal);
    }
    const StereoRenderer r(s);
    std::vector<tamo_vision::Bitmap> out;
    for (int camera = 0; camera < 2; ++camera) {
        const auto& cam = camera == 0 ? s.left : s.right;
        std::vector<uint8_t> px;
        r.render(camera, -1, px, 7, 60000.0 / 18000.0);
        tamo_vision::Bitmap b(cam.height, cam.width, tamo_vision::Gray);
        std::copy(px.begin(), px.end(), b.data());
        out.push_back(b);
    }
    return out;
}

// The library's whole search of a stereo view (both images, corners
// refined and ordered, the exposure check); its code.
double librarySearch(const std::vector<tamo_vision::Bitmap>& v, int& code) {
    StereoStripeCalibrator cal;
    cal.setBoard(tamo_vision::BoardDescribe{tamo_vision::CheckerBlackWhite, 8, 11, 10, 10});
    const auto t0 = Clock::now();
    code = cal.appendBoardImage(v[0], v[1]);
    return ms(Clock::now() - t0);
}

// OpenCV's search alone of both images with `flags`; whether it found both.
bool search(const std::vector<tamo_vision::Bitmap>& v, int flags) {
    bool found = true;
    for (const auto& image : v) {
        const cv::Mat grey(image.rows(), image.cols(), CV_8UC1, const_cast<uint8_t*>(image.data()));
        std::vector<cv::Point2f> corners;
        found = cv::findChessboardCorners(grey, cv::Size(11, 8), corners, flags) && found;
    }
    return found;
}

double timed(const std::vector<tamo_vision::Bitmap>& v, int flags, bool& found) {
    const auto t0 = Clock::now();
    found = search(v, flags);
    return ms(Clock::now() - t0);
}

struct Row {
    const char* name;
    std::vector<tamo_vision::Bitmap> images;
    bool whole;
    std::vector<double> library;
    std::vector<double> replaced;
    int code = 0;
    bool replaced_found = false;
    std::atomic<bool> replaced_done{false};
    std::atomic<double> replaced_once{0.0};
};

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 7;
    const double budget_s = argc > 2 ? std::atof(argv[2]) : 120.0;
    const Vec3 in_view{-50, -35, 350};
    const Vec3 in_corner{6, -80, 350};
    const Vec3 off_edge{60, -40, 350};
    Row rows[] = {
        {"in view, even light", view(in_view), true, {}, {}},
        {"in view, 3 : 1 across", view(in_view, 3.0), true, {}, {}},
        {"in view, 6 : 1 across", view(in_view, 6.0), true, {}, {}},
        {"in the corner, 8 : 1 diagonal", view(in_corner, 8.0, true), true, {}, {}},
        {"off the edge, even light", view(off_edge), false, {}, {}},
        {"off the edge, 6 : 1 across", view(off_edge, 6.0), false, {}, {}},
    };

    std::vector<double> floor_runs;
    bool floor_found = false;
    for (int i = 0; i < passes; ++i) {
        floor_runs.push_back(timed(rows[0].images, kLibraryFlags, floor_found));
        for (Row& row : rows) {
            row.library.push_back(librarySearch(row.images, row.code));
            if (row.whole) {
                row.replaced.push_back(timed(row.images, kReplacedFlags, row.replaced_found));
            }
        }
    }
    // The replaced search of each board off the edge, once, within the
    // budget, side by side.
    const auto t0 = Clock::now();
    for (Row& row : rows) {
        if (!row.whole) {
            std::thread([&row, t0] {
                row.replaced_found = search(row.images, kReplacedFlags);
                row.replaced_once = ms(Clock::now() - t0);
                row.replaced_done = true;
            }).detach();
        }
    }
    const auto all_done = [&] {
        return std::all_of(std::begin(rows), std::end(rows), [](const Row& r) { return r.whole || r.replaced_done; });
    };
    while (!all_done() && ms(Clock::now() - t0) < budget_s * 1000.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const double floor = median(floor_runs);
    std::printf("%-34s %-26s %-30s\n", "", "library (appendBoardImage)", "replaced search (adaptive)");
    std::printf("%-34s %9.1f ms  %7.2f  %s\n", "in view, even light, first pass (floor)", floor, 1.0,
                floor_found ? "found" : "NOT FOUND");
    for (Row& row : rows) {
        const double lib = median(row.library);
        const char* taken = row.code == 0 ? "taken" : (row.code == -300 ? "refused -300" : "OTHER CODE");
        std::printf("%-34s %9.1f ms %7.2f %-13s", row.name, lib, lib / floor, taken);
        if (row.whole || row.replaced_done) {
            const double old = row.whole ? median(row.replaced) : row.replaced_once.load();
            std::printf(" %9.1f ms %9.2f %s\n", old, old / floor, row.replaced_found ? "found" : "refused");
        } else {
            std::printf(" > %7.0f ms > %7.0f given up, still searching\n", budget_s * 1000.0,
                        budget_s * 1000.0 / floor);
        }
    }
    std::fflush(stdout);
    _exit(0);  // a replaced search given up would hold a normal exit
}
