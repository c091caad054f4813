/*
 * Collects paired checkerboard corners from left and right images, calibrates the stereo pair from
 * them, and publishes the result as an immutable Params. Views are guarded by the calibrator's
 * mutex. A calibration copies them out, solves without the lock, and then swaps in a new Params
 * pointer. Readers take that pointer through snapshot, so a shot keeps the parameters it started
 * with. setBoard must come before appendBoardImage, because it resets the views. Each Params
 * builds its rectification maps lazily, once per image size, and caches them.
 */
#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "internal.h"
#include "stereo_internal.h"

namespace tamo_vision {

namespace {

// Fewer accepted views than this and calibrateStereoCamera refuses with lvNoneDetected without
// solving.
constexpr size_t kMinStereoViews = 3;

// The size check comes first, so toMatx and the translation reads never index past a short vector.
bool finiteOfSize(const std::vector<double>& v, size_t n) {
    if (v.size() != n) {
        return false;
    }
    for (double x : v) {
        if (!std::isfinite(x)) {
            return false;
        }
    }
    return true;
}

// Fills the matrix row-major from v; v must hold at least R*C values, which finiteOfSize is used
// to ensure.
template <int R, int C>
cv::Matx<double, R, C> toMatx(const std::vector<double>& v) {
    cv::Matx<double, R, C> m;
    for (int i = 0; i < R * C; ++i) {
        m.val[i] = v[static_cast<size_t>(i)];
    }
    return m;
}

// Row-major, the inverse of toMatx, so a getter's list can be passed straight back to initialize.
template <int R, int C>
std::vector<double> toList(const cv::Matx<double, R, C>& m) {
    return std::vector<double>(m.val, m.val + R * C);
}

}  // namespace

// The lock is held for the whole build, so callers asking for the same size wait and then share
// one result instead of building it twice. A request for another size replaces the cache.
std::shared_ptr<const StereoRectification> StereoCameraCalibrator::Params::rectification(cv::Size image_size) const {
    std::lock_guard<std::mutex> lock(mtx_);
    if (rect_ && rect_->size == image_size) {
        return rect_;
    }
    auto r = std::make_shared<StereoRectification>();
    r->size = image_size;
    cv::Mat R1, R2, P1, P2, Q;
    // Every pixel of both cameras stays in the rectified grid (alpha 1), at
    // the cameras' own pixel density: a coarser grid would throw away
    // points the cameras resolved.
    cv::stereoRectify(cv::Mat(Kl), cv::Mat(Dl), cv::Mat(Kr), cv::Mat(Dr), image_size, cv::Mat(R), cv::Mat(T), R1, R2,
                      P1, P2, Q, cv::CALIB_ZERO_DISPARITY, 1, image_size);
    // stereoRectify with alpha 1 shrinks the focal length to fit both whole images into the grid.
    // Enlarging the grid by the shortfall raises it again. For example, a left fx of 1000 and a P1
    // focal of 800 on 640x480 give a zoom of 1.25 and a 800x600 grid. The loop then re-checks, for
    // at most four rounds.
    const double wanted = std::max(Kl(0, 0), Kl(1, 1));
    cv::Size grid = image_size;
    for (int round = 0; round < 4 && P1.at<double>(0, 0) < 0.999 * wanted; ++round) {
        const double zoom = wanted / P1.at<double>(0, 0);
        grid = cv::Size(static_cast<int>(std::ceil(grid.width * zoom)), static_cast<int>(std::ceil(grid.height * zoom)));
        cv::stereoRectify(cv::Mat(Kl), cv::Mat(Dl), cv::Mat(Kr), cv::Mat(Dr), image_size, cv::Mat(R), cv::Mat(T), R1,
                          R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY, 1, grid);
    }
    // The maps take the grown grid's size, so rectified code images may be larger than the raw
    // ones.
    cv::initUndistortRectifyMap(cv::Mat(Kl), cv::Mat(Dl), R1, P1, grid, CV_32FC1, r->left_x, r->left_y);
    cv::initUndistortRectifyMap(cv::Mat(Kr), cv::Mat(Dr), R2, P2, grid, CV_32FC1, r->right_x, r->right_y);
    r->Q = cv::Matx44d(Q);
    r->R1 = cv::Matx33d(R1);
    // The cache is only replaced after both maps are built; an OpenCV exception before this leaves
    // the old entry.
    rect_ = r;
    return rect_;
}

// left[i] and right[i] are the corners of one view; size is the image size shared by every
// accepted view.
struct StereoCameraCalibrator::Views {
    BoardDescribe board;
    cv::Size size;
    std::vector<std::vector<cv::Point2f>> left;
    std::vector<std::vector<cv::Point2f>> right;
};

StereoCameraCalibrator::StereoCameraCalibrator() : views_(std::make_unique<Views>()) {}
StereoCameraCalibrator::~StereoCameraCalibrator() = default;

// The returned pointer stays valid even if a calibration or initialize publishes new parameters
// meanwhile.
std::shared_ptr<const StereoCameraCalibrator::Params> StereoCameraCalibrator::snapshot() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return params_;
}

BoardDescribe StereoCameraCalibrator::boardNow() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return views_->board;
}

// Requires 9, 5, 9, 5, 9, 3 and 16 finite values, all row-major; a zero image size passes. Q is
// stored exactly as given, not recomputed from the other parameters.
int StereoCameraCalibrator::initialize(const std::vector<double>& intrinsics_left,
                                       const std::vector<double>& distortion_left,
                                       const std::vector<double>& intrinsics_right,
                                       const std::vector<double>& distortion_right,
                                       const std::vector<double>& rotation, const std::vector<double>& translation,
                                       const Size2_<int>& image_size, const std::vector<double>& disparity_to_depth) {
    if (!finiteOfSize(intrinsics_left, 9) || !finiteOfSize(distortion_left, 5) || !finiteOfSize(intrinsics_right, 9) ||
        !finiteOfSize(distortion_right, 5) || !finiteOfSize(rotation, 9) || !finiteOfSize(translation, 3) ||
        !finiteOfSize(disparity_to_depth, 16) || image_size.width < 0 || image_size.height < 0) {
        VORLA_ERROR("stereo parameters rejected: wrong count or value");
        return lvBadArg;
    }
    // Built outside the lock; only the pointer swap is locked.
    auto p = std::make_shared<Params>();
    p->Kl = toMatx<3, 3>(intrinsics_left);
    p->Kr = toMatx<3, 3>(intrinsics_right);
    p->Dl = toMatx<5, 1>(distortion_left);
    p->Dr = toMatx<5, 1>(distortion_right);
    p->R = toMatx<3, 3>(rotation);
    p->T = cv::Vec3d(translation[0], translation[1], translation[2]);
    p->size = cv::Size(image_size.width, image_size.height);
    p->Q = disparity_to_depth;
    std::lock_guard<std::mutex> lock(mtx_);
    params_ = std::move(p);
    return lvOk;
}

// Only black-and-white checkers with at least 2x2 corners and positive spacing are accepted. Any
// accepted board, even an identical one, discards every view collected so far.
int StereoCameraCalibrator::setBoard(const BoardDescribe& board) {
    if (board.type != CheckerBlackWhite || board.rows < 2 || board.cols < 2 || board.row_spacing <= 0 ||
        board.col_spacing <= 0) {
        return lvBadArg;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    views_ = std::make_unique<Views>();
    views_->board = board;
    return lvOk;
}

// why is optional; the refusal is filled in either way and copied out only when asked.
int StereoCameraCalibrator::appendBoardImage(const Bitmap& left, const Bitmap& right, BoardViewRefusal* why) {
    BoardViewRefusal refusal;
    const int code = appendView(left, right, refusal);
    if (why != nullptr) {
        *why = refusal;
    }
    return code;
}

// The corner search runs without the lock, so a slow detection does not block other callers. Both
// checks are repeated afterwards, since another thread may have replaced the board or added a view
// of another size meanwhile.
int StereoCameraCalibrator::appendView(const Bitmap& left, const Bitmap& right, BoardViewRefusal& why) {
    BoardDescribe board;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        board = views_->board;
        if (!left.empty() && !views_->left.empty() && views_->size != cv::Size(left.cols(), left.rows())) {
            why.reason = BoardViewRefusal::SizeChanged;
            return lvInvalidImage;
        }
    }
    std::vector<cv::Point2f> cl;
    std::vector<cv::Point2f> cr;
    const int code = stereo_detail::findBoardView(left, right, board, cl, cr, why);
    if (code != lvOk) {
        return code;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    // A board set meanwhile discards this view too.
    if (views_->board.rows != board.rows || views_->board.cols != board.cols ||
        views_->board.row_spacing != board.row_spacing || views_->board.col_spacing != board.col_spacing) {
        why.reason = BoardViewRefusal::BoardReplaced;
        return lvNoneDetected;
    }
    if (!views_->left.empty() && views_->size != cv::Size(left.cols(), left.rows())) {
        why.reason = BoardViewRefusal::SizeChanged;
        return lvInvalidImage;
    }
    // Every accepted view sets the same size, because a differing one was refused above.
    views_->size = cv::Size(left.cols(), left.rows());
    views_->left.push_back(std::move(cl));
    views_->right.push_back(std::move(cr));
    return lvOk;
}

int StereoCameraCalibrator::calibrateStereoCamera() {
    Views views;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        // The copy lets the long solve run unlocked; views appended after this point are not part
        // of this calibration.
        views = *views_;
    }
    if (views.left.size() < kMinStereoViews) {
        VORLA_ERROR("stereo calibration needs ", kMinStereoViews, " views, has ", views.left.size());
        return lvNoneDetected;
    }
    std::vector<cv::Point3f> board;
    // Corner (r, c) sits at (c * col_spacing, r * row_spacing, 0), row by row; with spacing 20,
    // corner r=1, c=2 is (40, 20, 0).
    for (int r = 0; r < views.board.rows; ++r) {
        for (int c = 0; c < views.board.cols; ++c) {
            board.emplace_back(static_cast<float>(c * views.board.col_spacing),
                               static_cast<float>(r * views.board.row_spacing), 0.0F);
        }
    }
    const std::vector<std::vector<cv::Point3f>> objects(views.left.size(), board);
    auto p = std::make_shared<Params>();
    try {
        cv::Mat Kl, Dl, Kr, Dr, R, T, E, F;
        std::vector<cv::Mat> rv, tv;
        // The sensor's lenses are narrow: a sixth-order term would only fit
        // the corners' noise.
        const int flags = cv::CALIB_FIX_K3;
        // Each camera is solved alone first. stereoCalibrate then starts from those intrinsics
        // (CALIB_USE_INTRINSIC_GUESS) and refines them together with R and T. The per-view poses
        // rv, tv are discarded.
        cv::calibrateCamera(objects, views.left, views.size, Kl, Dl, rv, tv, flags);
        cv::calibrateCamera(objects, views.right, views.size, Kr, Dr, rv, tv, flags);
        const double rms =
            cv::stereoCalibrate(objects, views.left, views.right, Kl, Dl, Kr, Dr, views.size, R, T, E, F,
                                cv::CALIB_USE_INTRINSIC_GUESS | flags,
                                cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-9));
        p->Kl = cv::Matx33d(Kl);
        p->Kr = cv::Matx33d(Kr);
        // Five coefficients per camera, the fixed sixth-order one among them as zero, matching the
        // 5-value layout initialize accepts.
        p->Dl = cv::Matx<double, 5, 1>(Dl.reshape(1, 5));
        p->Dr = cv::Matx<double, 5, 1>(Dr.reshape(1, 5));
        p->R = cv::Matx33d(R);
        p->T = cv::Vec3d(T.reshape(1, 3));
        p->size = views.size;
        p->rms = rms;
        // Computing Q through the new Params also fills its rectification cache for this size, so
        // the first reconstruction at that size reuses it. An OpenCV failure here ends in the
        // catch below.
        const cv::Matx44d Q = p->rectification(views.size)->Q;
        p->Q.assign(Q.val, Q.val + 16);
        // On divergence or an exception, p is dropped and the previously published parameters stay
        // in force.
        if (!std::isfinite(rms) || !cv::checkRange(Kl) || !cv::checkRange(Kr) || !cv::checkRange(R) ||
            !cv::checkRange(T)) {
            VORLA_ERROR("stereo calibration diverged");
            return lvCalibrationFailed;
        }
    } catch (const cv::Exception& e) {
        VORLA_ERROR("stereo calibration failed: ", e.what());
        return lvCalibrationFailed;
    }
    std::lock_guard<std::mutex> lock(mtx_);
    params_ = std::move(p);
    return lvOk;
}

// Same validation as initialize, minus Q, and the image must be at least 2x2. A throwaway Params
// computes Q, returned row-major as 16 values; invalid input or an OpenCV failure returns an empty
// list.
std::vector<double> disparityToDepthMapping(const std::vector<double>& intrinsics_left,
                                            const std::vector<double>& distortion_left,
                                            const std::vector<double>& intrinsics_right,
                                            const std::vector<double>& distortion_right,
                                            const std::vector<double>& rotation,
                                            const std::vector<double>& translation, const Size2_<int>& image_size) {
    if (!finiteOfSize(intrinsics_left, 9) || !finiteOfSize(distortion_left, 5) || !finiteOfSize(intrinsics_right, 9) ||
        !finiteOfSize(distortion_right, 5) || !finiteOfSize(rotation, 9) || !finiteOfSize(translation, 3) ||
        image_size.width <= 1 || image_size.height <= 1) {
        return {};
    }
    StereoCameraCalibrator::Params p;
    p.Kl = toMatx<3, 3>(intrinsics_left);
    p.Kr = toMatx<3, 3>(intrinsics_right);
    p.Dl = toMatx<5, 1>(distortion_left);
    p.Dr = toMatx<5, 1>(distortion_right);
    p.R = toMatx<3, 3>(rotation);
    p.T = cv::Vec3d(translation[0], translation[1], translation[2]);
    try {
        const cv::Matx44d Q = p.rectification(cv::Size(image_size.width, image_size.height))->Q;
        return std::vector<double>(Q.val, Q.val + 16);
    } catch (const cv::Exception& e) {
        VORLA_ERROR("no rectification for these cameras: ", e.what());
        return {};
    }
}

// Each getter returns an empty list until initialize or a successful calibration has published
// parameters.
std::vector<double> StereoCameraCalibrator::getIntrinsicsLeft() const {
    auto p = snapshot();
    return p ? toList(p->Kl) : std::vector<double>{};
}
std::vector<double> StereoCameraCalibrator::getDistortionCoeffsLeft() const {
    auto p = snapshot();
    return p ? toList(p->Dl) : std::vector<double>{};
}
std::vector<double> StereoCameraCalibrator::getIntrinsicsRight() const {
    auto p = snapshot();
    return p ? toList(p->Kr) : std::vector<double>{};
}
std::vector<double> StereoCameraCalibrator::getDistortionCoeffsRight() const {
    auto p = snapshot();
    return p ? toList(p->Dr) : std::vector<double>{};
}
std::vector<double> StereoCameraCalibrator::getStereoRotation() const {
    auto p = snapshot();
    return p ? toList(p->R) : std::vector<double>{};
}
std::vector<double> StereoCameraCalibrator::getStereoTranslation() const {
    auto p = snapshot();
    return p ? std::vector<double>{p->T[0], p->T[1], p->T[2]} : std::vector<double>{};
}
std::vector<double> StereoCameraCalibrator::getDisparityToDepthMapping() const {
    auto p = snapshot();
    return p ? p->Q : std::vector<double>{};
}
// Returns 0 both when nothing is published and for parameters set by initialize, whose rms is
// never computed.
double StereoCameraCalibrator::getReprojection() const {
    auto p = snapshot();
    return p ? p->rms : 0.0;
}

}  // namespace tamo_vision
