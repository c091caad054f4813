// The chessboard search of the calibrations, for a board fully in view and
// for a board running off the left image's right edge (the 10 mm board's
// first inner corner at [60, -40, 350], lit by the room as in free run),
// on both of the stereo head's 1280 x 1024 images: OpenCV's search with
// the library's flags (one global threshold of the normalised image, fast
// check) against the flags it replaced (adaptive threshold as well), in the
// same run; and the library's whole view (search, refinement, ordering,
// exposure check) through appendBoardImage. The floor is the search of the
// board in view. The replaced search of the board off the edge runs on a
// thread of its own and is given up after the budget (the process then
// ends with it still running).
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
// is at `corner`, lit by the room alone at the free-run exposure.
std::vector<tamo_vision::Bitmap> view(const Vec3& corner) {
    StereoScene s = sim::render::defaultStereoHeadScene();
    s.spheres.clear();
    s.boxes.clear();
    s.has_board = true;
    s.board_spacing = 10.0;
    s.ambient = 60.0;
    s.noise = 1.5;
    s.board_pose = sim::render::poseFromList({corner[0], corner[1], corner[2], 0, 0, 0});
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

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 7;
    const double budget_s = argc > 2 ? std::atof(argv[2]) : 120.0;
    const auto in_view = view({-50, -35, 350});
    const auto off_edge = view({60, -40, 350});

    std::vector<double> lib_in, lib_off, new_in, new_off, old_in;
    int code_in = 0;
    int code_off = 0;
    bool found_new_in = false;
    bool found_new_off = false;
    bool found_old_in = false;
    for (int i = 0; i < passes; ++i) {
        new_in.push_back(timed(in_view, kLibraryFlags, found_new_in));
        new_off.push_back(timed(off_edge, kLibraryFlags, found_new_off));
        old_in.push_back(timed(in_view, kReplacedFlags, found_old_in));
        lib_in.push_back(librarySearch(in_view, code_in));
        lib_off.push_back(librarySearch(off_edge, code_off));
    }
    // The replaced search off the edge, once, within the budget.
    std::atomic<bool> done{false};
    std::atomic<double> old_off{0.0};
    const auto t0 = Clock::now();
    std::thread([&] {
        search(off_edge, kReplacedFlags);
        old_off = ms(Clock::now() - t0);
        done = true;
    }).detach();
    while (!done && ms(Clock::now() - t0) < budget_s * 1000.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const double floor = median(new_in);
    const auto row = [floor](const char* what, double t, const char* note) {
        std::printf("%-48s %9.1f ms  %7.2f  %s\n", what, t, t / floor, note);
    };
    row("in view, search (floor)", floor, found_new_in ? "found" : "NOT FOUND");
    row("in view, replaced search", median(old_in), found_old_in ? "found" : "NOT FOUND");
    row("off the edge, search", median(new_off), found_new_off ? "FOUND" : "refused");
    if (done) {
        row("off the edge, replaced search", old_off.load(), "refused");
    } else {
        std::printf("%-48s > %7.0f ms  > %5.0f  given up, still searching\n", "off the edge, replaced search",
                    budget_s * 1000.0, budget_s * 1000.0 / floor);
    }
    row("in view, the library's whole view (appendBoardImage)", median(lib_in), code_in == 0 ? "taken" : "REFUSED");
    row("off the edge, the library's whole view", median(lib_off), code_off == -300 ? "refused, -300" : "UNEXPECTED");
    std::fflush(stdout);
    _exit(0);  // a replaced search given up would hold a normal exit
}
