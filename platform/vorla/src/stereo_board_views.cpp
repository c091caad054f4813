// Board views of the stereo pair: the board's corners found in both images,
// the checks that refuse a view no calibration may take, and the corners in
// 3-D that a hand-eye calibration pairs with robot poses.
#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "internal.h"
#include "stereo_internal.h"

namespace tamo_vision {

namespace {

// Mean grey of a small square round p; -1 outside the image.
double meanAround(const cv::Mat& grey, cv::Point2f p, int radius) {
    const cv::Rect box(cvRound(p.x) - radius, cvRound(p.y) - radius, 2 * radius + 1, 2 * radius + 1);
    if ((box & cv::Rect(0, 0, grey.cols, grey.rows)) != box) {
        return -1;
    }
    return cv::mean(grey(box))[0];
}

// Share of the board's pixels, inside the ring of its outer inner corners,
// at the image's full scale. A clipped white square no longer falls off
// towards a corner as the lens drew it, and the refined corner moves with
// the clipping: a few hot pixels are harmless, whole squares are not.
double clippedShare(const Bitmap& image, const std::vector<cv::Point2f>& corners, int rows, int cols) {
    cv::Mat scratch;
    const cv::Mat grey = detail::greyView(image, scratch);
    const size_t last_row = static_cast<size_t>((rows - 1) * cols);
    const std::vector<cv::Point> ring{corners[0], corners[static_cast<size_t>(cols - 1)],
                                      corners[last_row + static_cast<size_t>(cols - 1)], corners[last_row]};
    const cv::Rect box = cv::boundingRect(ring) & cv::Rect(0, 0, grey.cols, grey.rows);
    if (box.empty()) {
        return 0.0;
    }
    std::vector<cv::Point> local;
    for (const cv::Point& p : ring) {
        local.push_back(p - box.tl());
    }
    cv::Mat inside = cv::Mat::zeros(box.size(), CV_8U);
    cv::fillConvexPoly(inside, local, cv::Scalar(255));
    const int area = cv::countNonZero(inside);
    if (area == 0) {
        return 0.0;
    }
    cv::Mat full;
    cv::compare(grey(box), cv::Scalar(255), full, cv::CMP_GE);
    cv::bitwise_and(full, inside, full);
    return static_cast<double>(cv::countNonZero(full)) / static_cast<double>(area);
}

}  // namespace

bool stereo_detail::findOrderedCorners(const Bitmap& image, const BoardDescribe& board,
                                       std::vector<cv::Point2f>& corners) {
    std::vector<cv::Point2f> found;
    if (board.rows < 2 || board.cols < 2 || !detail::findBoardCorners(image, board, found)) {
        corners.clear();
        return false;
    }
    cv::Mat scratch;
    const cv::Mat grey = detail::greyView(image, scratch);
    const int rows = board.rows;
    const int cols = board.cols;
    // The finder may start at any of the four extreme corners. Of the four
    // readings of its grid, keep those whose rows and columns turn like the
    // printed board's seen from the front (first row to the right, second
    // row below it), then the one starting at the black outer square.
    std::vector<cv::Point2f> best;
    for (int flip = 0; flip < 4; ++flip) {
        std::vector<cv::Point2f> g(found.size());
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const int sr = (flip & 1) != 0 ? rows - 1 - r : r;
                const int sc = (flip & 2) != 0 ? cols - 1 - c : c;
                g[static_cast<size_t>(r * cols + c)] = found[static_cast<size_t>(sr * cols + sc)];
            }
        }
        const cv::Point2f a = g[1] - g[0];
        const cv::Point2f b = g[static_cast<size_t>(cols)] - g[0];
        if (a.x * b.y - a.y * b.x <= 0) {
            continue;
        }
        const cv::Point2f last_row_end = g[static_cast<size_t>(cols - 1)];
        const cv::Point2f first_outer = g[0] - 0.5F * a - 0.5F * b;
        const cv::Point2f a_end = g[static_cast<size_t>(cols - 1)] - g[static_cast<size_t>(cols - 2)];
        const cv::Point2f b_end = g[static_cast<size_t>(2 * cols - 1)] - last_row_end;
        const cv::Point2f end_outer = last_row_end + 0.5F * a_end - 0.5F * b_end;
        const int radius = std::max(1, static_cast<int>(0.2 * std::min(cv::norm(a), cv::norm(b))));
        // Each outer square is weighed against its neighbour in the row, lit
        // as it is: under light that falls off across the board, the black
        // square at the bright end can outshine the white one at the dim end,
        // and the grid would be read back to front.
        const cv::Point2f first_next = first_outer + a;
        const cv::Point2f end_next = end_outer - a_end;
        const double first_grey = meanAround(grey, first_outer, radius);
        const double first_next_grey = meanAround(grey, first_next, radius);
        const double end_grey = meanAround(grey, end_outer, radius);
        const double end_next_grey = meanAround(grey, end_next, radius);
        if (first_grey >= 0 && end_grey >= 0 && first_next_grey >= 0 && end_next_grey >= 0 &&
            first_grey < first_next_grey && end_grey > end_next_grey) {
            best = std::move(g);
            break;
        }
    }
    if (best.empty()) {
        corners.clear();
        return false;
    }
    corners = std::move(best);
    return true;
}

int stereo_detail::findBoardView(const Bitmap& left, const Bitmap& right, const BoardDescribe& board,
                                 std::vector<cv::Point2f>& corners_left, std::vector<cv::Point2f>& corners_right,
                                 BoardViewRefusal& why) {
    why = BoardViewRefusal{};
    if (left.empty() || right.empty()) {
        why.reason = BoardViewRefusal::EmptyImage;
        return lvInvalidImage;
    }
    if (left.rows() != right.rows() || left.cols() != right.cols()) {
        why.reason = BoardViewRefusal::SizesDiffer;
        return lvInvalidImage;
    }
    // Both images searched, so that the refusal can say where the board is
    // missing.
    why.found_left = findOrderedCorners(left, board, corners_left);
    why.found_right = findOrderedCorners(right, board, corners_right);
    if (!why.found_left || !why.found_right) {
        why.reason = BoardViewRefusal::BoardNotFound;
        return lvNoneDetected;
    }
    why.clipped_left = clippedShare(left, corners_left, board.rows, board.cols);
    why.clipped_right = clippedShare(right, corners_right, board.rows, board.cols);
    if (why.clipped_left > BoardViewRefusal::kMaxClippedShare ||
        why.clipped_right > BoardViewRefusal::kMaxClippedShare) {
        why.reason = BoardViewRefusal::OverExposed;
        VORLA_WARN("stereo view refused: the board is over-exposed, ", cvRound(100 * why.clipped_left),
                   " % (left) and ", cvRound(100 * why.clipped_right),
                   " % (right) of its pixels at full scale; light it less");
        return lvInvalidImage;
    }
    return lvOk;
}

int StereoStripeCalibrator::solveRectifyCalibateConcerPoints(const Bitmap& left, const Bitmap& right,
                                                             std::vector<Point3_<float>>& points) {
    return solveRectifyCalibateConcerPoints(left, right, boardNow(), points);
}

int StereoStripeCalibrator::solveRectifyCalibateConcerPoints(const Bitmap& left, const Bitmap& right,
                                                             const BoardDescribe& board,
                                                             std::vector<Point3_<float>>& points,
                                                             BoardViewRefusal* why) {
    points.clear();
    BoardViewRefusal refusal;
    BoardViewRefusal& r = why != nullptr ? *why : refusal;
    r = BoardViewRefusal{};
    if (left.empty() || right.empty()) {
        r.reason = BoardViewRefusal::EmptyImage;
        return lvInvalidImage;
    }
    if (left.rows() != right.rows() || left.cols() != right.cols()) {
        r.reason = BoardViewRefusal::SizesDiffer;
        return lvInvalidImage;
    }
    const auto params = snapshot();
    if (!params) {
        r.reason = BoardViewRefusal::NotCalibrated;
        return lvNotCalibrated;
    }
    std::vector<cv::Point2f> cl;
    std::vector<cv::Point2f> cr;
    const int code = stereo_detail::findBoardView(left, right, board, cl, cr, r);
    if (code != lvOk) {
        return code;
    }
    std::vector<cv::Point2f> nl;
    std::vector<cv::Point2f> nr;
    cv::undistortPoints(cl, nl, cv::Mat(params->Kl), cv::Mat(params->Dl));
    cv::undistortPoints(cr, nr, cv::Mat(params->Kr), cv::Mat(params->Dr));
    // Midpoint of the two rays' closest approach, in the left frame.
    const cv::Vec3d c_r = -(params->R.t() * params->T);
    for (size_t i = 0; i < nl.size(); ++i) {
        const cv::Vec3d u(nl[i].x, nl[i].y, 1.0);
        const cv::Vec3d v = params->R.t() * cv::Vec3d(nr[i].x, nr[i].y, 1.0);
        const cv::Vec3d w = -c_r;
        const double a = u.dot(u);
        const double b = u.dot(v);
        const double c = v.dot(v);
        const double d = u.dot(w);
        const double e = v.dot(w);
        const double den = a * c - b * b;
        if (!(std::fabs(den) > 1e-12)) {
            points.clear();
            r.reason = BoardViewRefusal::BoardNotFound;
            return lvNoneDetected;
        }
        const double s = (b * e - c * d) / den;
        const double t = (a * e - b * d) / den;
        const cv::Vec3d p = 0.5 * (u * s + (c_r + v * t));
        points.emplace_back(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
    }
    return lvOk;
}

}  // namespace tamo_vision
