#pragma once
// Outlier rejection along a laser profile, between the centre extraction
// and the weld detector's fits. Not part of the interface.

#include <cstddef>
#include <vector>

namespace tamo_vision {
namespace detail {

// A profile point in the laser plane: s across the seam, h towards the
// sensor, both in mm.
struct ProfilePoint {
    double s;
    double h;
    // Points the filter removed between this point and the one before it:
    // a stretch without points that had some was not empty on the stripe.
    unsigned dropped = 0;
};

// Buffers reused from frame to frame, so a frame allocates nothing once the
// profile length has been seen.
struct ProfileFilterScratch {
    std::vector<double> residual;
    std::vector<double> window;
    std::vector<char> keep;
};

// Removes, in place and keeping the order, the points (sorted by s) that
// neither the line through the points before them nor the line through the
// points after them explains (droplets on the stripe, a stray second
// stripe), then the short runs cut off from the rest of the profile.
// Each side's line is a robust one (median direction of point pairs, median
// offset), so up to a third of a side's points may be outliers. The cost is
// linear in the number of points. Returns the number of points removed.
size_t rejectProfileOutliers(std::vector<ProfilePoint>& profile, ProfileFilterScratch& scratch);

}  // namespace detail
}  // namespace tamo_vision
