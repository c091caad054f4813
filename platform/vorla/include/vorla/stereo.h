#pragma once
// Stereo calibration and structured-light reconstruction of the two-camera
// head. Frames, layouts and orders: see vorla/types.h; the projector
// patterns: vorla/stereo_patterns.h.
//
// Thread safety: every call may run beside any other. Computations work on a
// snapshot of the parameters taken under the lock and swap their result in
// at the end, so a calibration never stalls a reconstruction.

#include <memory>
#include <mutex>
#include <vector>

#include "vorla/bitmap.h"
#include "vorla/types.h"

namespace tamo_vision {

// Why a board view was not taken, for the caller to tell in its own words
// (the codes alone do not: an empty image, two sizes and a clipped board
// all answer lvInvalidImage).
struct BoardViewRefusal {
    enum Reason {
        None,           // the view was taken
        EmptyImage,     // an image is empty
        SizesDiffer,    // the two images differ in size
        SizeChanged,    // they differ in size from the views taken before
        NotCalibrated,  // the corners in 3-D need a stereo calibration
        BoardNotFound,  // the whole board is not in one image or both
        OverExposed,    // too much of the board at full scale in one image or both
        BoardReplaced,  // a board set while the view was searched discarded it
    };
    // More of the board's pixels than this share at full scale make a view
    // too bright to calibrate with.
    static constexpr double kMaxClippedShare = 0.01;

    Reason reason = None;
    // BoardNotFound: where the board was found.
    bool found_left = false;
    bool found_right = false;
    // OverExposed: the share of the board's pixels at full scale.
    double clipped_left = 0.0;
    double clipped_right = 0.0;
};

class StereoCameraCalibrator {
public:
    StereoCameraCalibrator();
    virtual ~StereoCameraCalibrator();

    // Kl, Kr: 9 values; Dl, Dr: 5; R: 9; T: 3; Q: 16; all finite, else
    // lvBadArg and nothing changes. A 0 x 0 size is accepted (the size of the
    // first images then counts).
    int initialize(const std::vector<double>& intrinsics_left, const std::vector<double>& distortion_left,
                   const std::vector<double>& intrinsics_right, const std::vector<double>& distortion_right,
                   const std::vector<double>& rotation, const std::vector<double>& translation,
                   const Size2_<int>& image_size, const std::vector<double>& disparity_to_depth);
    // Inner corners and spacings (mm); discards the views appended before.
    int setBoard(const BoardDescribe& board);
    // Keeps one view when the whole board is found in both images and
    // neither is over-exposed on it. lvInvalidImage: an image is empty, the
    // two differ in size (or differ from the views before), or the board is
    // over-exposed; lvNoneDetected: the board is missing in either. `why`,
    // when given, says which.
    int appendBoardImage(const Bitmap& left, const Bitmap& right, BoardViewRefusal* why = nullptr);
    // Needs three views. A failure keeps the parameters held before.
    int calibrateStereoCamera();

    // Empty before any parameters were initialised or computed.
    std::vector<double> getIntrinsicsLeft() const;
    std::vector<double> getDistortionCoeffsLeft() const;
    std::vector<double> getIntrinsicsRight() const;
    std::vector<double> getDistortionCoeffsRight() const;
    std::vector<double> getStereoRotation() const;
    std::vector<double> getStereoTranslation() const;
    std::vector<double> getDisparityToDepthMapping() const;
    double getReprojection() const;  // RMS (px) of the last computation, 0 before

    struct Params;
    struct Views;

protected:
    // The parameters as they are now; null before any.
    std::shared_ptr<const Params> snapshot() const;
    BoardDescribe boardNow() const;

private:
    int appendView(const Bitmap& left, const Bitmap& right, BoardViewRefusal& why);

    mutable std::mutex mtx_;
    std::shared_ptr<const Params> params_;
    std::unique_ptr<Views> views_;
};

class StereoStripeCalibrator : public StereoCameraCalibrator {
public:
    StereoStripeCalibrator();
    ~StereoStripeCalibrator() override;

    // Reconstructs a shot of the twelve patterns (left and right images in
    // pattern order) into points of the stereo frame. The cloud is emptied
    // first, so a failure leaves it empty. lvBadArg: not 12 and 12 images;
    // lvInvalidImage: an empty image or sizes that differ; lvNotCalibrated:
    // no parameters; lvNoneDetected: no point could be matched.
    int constructPointsUnderStereoCoord(const std::vector<Bitmap>& left, const std::vector<Bitmap>& right,
                                        std::vector<Point3_<float>>& cloud);
    // The inner corners of the board set last, in the stereo frame, in the
    // board order of types.h. Points are emptied first. The view is refused
    // as appendBoardImage refuses it (lvInvalidImage, lvNoneDetected), and
    // with lvNotCalibrated without parameters.
    int solveRectifyCalibateConcerPoints(const Bitmap& left, const Bitmap& right,
                                         std::vector<Point3_<float>>& points);
    // The same for the board given, which the calibrator does not keep: a
    // corner search beside a stereo calibration leaves its board and views
    // alone.
    int solveRectifyCalibateConcerPoints(const Bitmap& left, const Bitmap& right, const BoardDescribe& board,
                                         std::vector<Point3_<float>>& points, BoardViewRefusal* why = nullptr);

    struct Workspaces;

private:
    std::unique_ptr<Workspaces> work_;
};

// The disparity-to-depth mapping Q (types.h) that the reconstruction uses
// for these cameras and image size; empty for bad lists or size.
std::vector<double> disparityToDepthMapping(const std::vector<double>& intrinsics_left,
                                            const std::vector<double>& distortion_left,
                                            const std::vector<double>& intrinsics_right,
                                            const std::vector<double>& distortion_right,
                                            const std::vector<double>& rotation,
                                            const std::vector<double>& translation, const Size2_<int>& image_size);

// The projector column each pixel of one camera sees in a shot of the
// twelve patterns (row-major, NaN where the pixel sees no usable pattern:
// shadow, too little modulation, saturation or a misread). lvBadArg: not 12
// images; lvInvalidImage: empty images or sizes that differ.
int decodeProjectorColumns(const std::vector<Bitmap>& images, std::vector<float>& columns);

}  // namespace tamo_vision

using tamo_vision::StereoCameraCalibrator;
using tamo_vision::StereoStripeCalibrator;
