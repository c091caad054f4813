#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration_internal.h"
#include "internal.h"

namespace tamo_vision {

namespace {

constexpr size_t kMinViews = 3;

// The board's squares parted at half the white round each pixel. A board lit
// from one side, by a window or through the lens's fall-off towards the
// corners has no single grey that parts its black squares from its white
// ones; half its own white does. The white is the closing (the brightest,
// then its darkest) over a window wider than a square of any board the
// calibrations take, found on a reduced image so that it costs a few
// milliseconds; a floor keeps the dark parts of the image from being cut
// by their noise. The squares come out as clean as in even light, so the
// search over them stays as short as there, for a clipped board too.
cv::Mat partedAtLocalWhite(const cv::Mat& grey) {
    constexpr int kReduce = 4;
    cv::Mat small;
    cv::resize(grey, small, cv::Size(std::max(1, grey.cols / kReduce), std::max(1, grey.rows / kReduce)), 0, 0,
               cv::INTER_AREA);
    const int window = std::max(3, static_cast<int>(0.15 * std::min(small.cols, small.rows)) | 1);
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(window, window));
    cv::Mat white;
    cv::morphologyEx(small, white, cv::MORPH_CLOSE, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    cv::blur(white, white, cv::Size(window, window), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    double brightest = 0;
    cv::minMaxLoc(white, nullptr, &brightest);
    white.convertTo(white, CV_32F, 0.5);
    cv::max(white, std::max(2.0, brightest / 64.0), white);
    cv::resize(white, white, grey.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat level;
    grey.convertTo(level, CV_32F);
    cv::Mat parted;
    cv::compare(level, white, parted, cv::CMP_GT);
    return parted;
}

// Sub-pixel chessboard corners of a board of rows x cols inner corners.
// The search with an adaptive threshold let a board partly out of view (or
// hidden in part) through its fast check to a quad search that ran for
// minutes at 1280 x 1024: each of its thresholds cut the clipped squares
// into many more quads. One global threshold of the normalised image finds
// an evenly lit whole board in milliseconds and refuses a clipped one in a
// fraction of a second; what it misses is searched again, as briefly, with
// the squares parted at half their local white, which finds a whole board
// under uneven light. The fast check turns a frame without a board away at
// once. The corners are refined in the image as it was taken.
bool findCorners(const Bitmap& image, const BoardDescribe& board, std::vector<cv::Point2f>& corners) {
    cv::Mat scratch;
    const cv::Mat grey = detail::greyView(image, scratch);
    const cv::Size pattern(board.cols, board.rows);
    const int flags = cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FAST_CHECK;
    if (!cv::findChessboardCorners(grey, pattern, corners, flags) &&
        !cv::findChessboardCorners(partedAtLocalWhite(grey), pattern, corners, flags)) {
        corners.clear();
        return false;
    }
    cv::cornerSubPix(grey, corners, cv::Size(5, 5), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 1e-4));
    // The search's first guesses can lie several pixels off on a near board
    // whose light falls off across it, beyond what the small window reaches;
    // a window of a good part of a square reaches them and averages far more
    // edge pixels.
    const int half = std::clamp(static_cast<int>(0.3 * cv::norm(corners[1] - corners[0])), 2, 15);
    cv::cornerSubPix(grey, corners, cv::Size(half, half), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 100, 1e-5));
    return true;
}

std::vector<cv::Point3f> boardPoints(const BoardDescribe& board) {
    std::vector<cv::Point3f> pts;
    for (int r = 0; r < board.rows; ++r) {
        for (int c = 0; c < board.cols; ++c) {
            pts.emplace_back(static_cast<float>(c * board.col_spacing), static_cast<float>(r * board.row_spacing), 0.0F);
        }
    }
    return pts;
}

}  // namespace

bool detail::findBoardCorners(const Bitmap& image, const BoardDescribe& board, std::vector<cv::Point2f>& corners) {
    return findCorners(image, board, corners);
}

CameraCalibrator::CameraCalibrator() : impl_(std::make_unique<Impl>()) {}
CameraCalibrator::~CameraCalibrator() = default;

int CameraCalibrator::reset() {
    std::lock_guard<std::mutex> lock(mtx_);
    impl_->views.clear();
    impl_->image_size = cv::Size(0, 0);
    return lvOk;
}

int CameraCalibrator::initialize(const std::vector<double>& intrinsics, const std::vector<double>& distortion) {
    detail::CameraModel camera;
    if (!camera.set(intrinsics, distortion)) {
        VORLA_ERROR("camera intrinsics rejected: ", intrinsics.size(), " values, distortion ", distortion.size());
        return lvBadArg;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    impl_->camera = camera;
    return lvOk;
}

int CameraCalibrator::setBoard(const BoardDescribe& board) {
    if (board.type != CheckerBlackWhite || board.rows < 2 || board.cols < 2 || board.row_spacing <= 0 ||
        board.col_spacing <= 0) {
        return lvBadArg;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    impl_->board = board;
    impl_->views.clear();
    impl_->image_size = cv::Size(0, 0);
    return lvOk;
}

int CameraCalibrator::appendBoardImage(const Bitmap& image, std::vector<Point2_<float>>& corners,
                                       std::vector<Point3_<float>>& object_points) {
    corners.clear();
    object_points.clear();
    if (image.empty()) {
        return lvInvalidImage;
    }
    BoardDescribe board;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        board = impl_->board;
        if (impl_->image_size.width != 0 && impl_->image_size != cv::Size(image.cols(), image.rows())) {
            return lvBadArg;
        }
    }
    // Corner search runs without the lock: it is the slow part.
    BoardView view;
    if (!findCorners(image, board, view.corners)) {
        return lvNoneDetected;
    }
    view.objects = boardPoints(board);
    for (const auto& c : view.corners) {
        corners.push_back({c.x, c.y});
    }
    for (const auto& o : view.objects) {
        object_points.emplace_back(o.x, o.y, o.z);
    }
    std::lock_guard<std::mutex> lock(mtx_);
    impl_->image_size = cv::Size(image.cols(), image.rows());
    impl_->views.push_back(std::move(view));
    return lvOk;
}

int CameraCalibrator::calibrateCamera() {
    std::vector<std::vector<cv::Point2f>> image_points;
    std::vector<std::vector<cv::Point3f>> object_points;
    cv::Size size;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        for (const auto& v : impl_->views) {
            image_points.push_back(v.corners);
            object_points.push_back(v.objects);
        }
        size = impl_->image_size;
    }
    if (image_points.size() < kMinViews) {
        VORLA_ERROR("camera calibration needs ", kMinViews, " board views, has ", image_points.size());
        return lvBadArg;
    }
    cv::Mat K;
    cv::Mat D;
    std::vector<cv::Mat> rvecs;
    std::vector<cv::Mat> tvecs;
    double rms = 0;
    try {
        rms = cv::calibrateCamera(object_points, image_points, size, K, D, rvecs, tvecs);
    } catch (const cv::Exception& e) {
        VORLA_ERROR("camera calibration failed: ", e.what());
        return lvCalibrationFailed;
    }
    std::vector<double> intrinsics(K.begin<double>(), K.end<double>());
    std::vector<double> distortion(D.begin<double>(), D.end<double>());
    distortion.resize(5, 0.0);
    detail::CameraModel camera;
    if (!std::isfinite(rms) || !camera.set(intrinsics, distortion)) {
        VORLA_ERROR("camera calibration gave no usable camera");
        return lvCalibrationFailed;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    impl_->camera = camera;
    impl_->reprojection = rms;
    return lvOk;
}

std::vector<double> CameraCalibrator::getIntrinsics() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return impl_->camera.intrinsics();
}

std::vector<double> CameraCalibrator::getDistortionCoeffs() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return impl_->camera.distortion();
}

double CameraCalibrator::getReprojection() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return impl_->reprojection;
}

int CameraCalibrator::getPixelCorner(int sample, std::vector<Point2_<float>>& corners) const {
    corners.clear();
    std::lock_guard<std::mutex> lock(mtx_);
    const auto& views = impl_->views;
    if (views.empty()) {
        return lvOutofRange;
    }
    const BoardView& view =
        (sample >= 0 && static_cast<size_t>(sample) < views.size()) ? views[static_cast<size_t>(sample)] : views.back();
    for (const auto& c : view.corners) {
        corners.push_back({c.x, c.y});
    }
    return lvOk;
}

}  // namespace tamo_vision
