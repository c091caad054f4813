#pragma once
// Point-cloud text files: one "x y z" line per point, each value printed as
// "%f" prints it, written in large blocks.

#include <cstddef>
#include <string>
#include <vector>

#include "vorla/types.h"

// Room that one line of formatPointLine never exceeds.
inline constexpr size_t kMaxPointLineChars = 256;
// Writes the line "%f %f %f\n" would print for the three floats (widened to
// double) at `out` and returns its end.
char* formatPointLine(char* out, float x, float y, float z);

// Writes the cloud to `path`, replacing the file: the text goes to a
// temporary file beside it ("<path>.tmp.<pid>.<serial>"), is flushed to the
// disk and renamed over `path`, so no reader and no kill ever finds a cut
// cloud under the final name. False when that fails (no space, read-only,
// a directory in the way); nothing is left behind then and `reason` (when
// given) says why.
bool writePointCloudFile(const std::string& path, const std::vector<tamo_vision::Point3_<float>>& cloud,
                         std::string* reason = nullptr);

// Removes the temporary files of point clouds that a kill cut short, in
// every day's folder under `data_directory`, logging each. Only for
// start-up, while nothing of this process saves there.
void removeUnfinishedPointClouds(const std::string& data_directory);
