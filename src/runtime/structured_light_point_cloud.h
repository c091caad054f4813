#pragma once
// Point-cloud text files: one "x y z" line per point, each value printed as
// "%f" prints it, written in large blocks.

#include <cstddef>
#include <string>
#include <vector>

#include "vorla/types.h"

// Appends the line "%f %f %f\n" would print for the three values.
void appendPointLine(std::string& out, double x, double y, double z);

// Room that one line of formatPointLine never exceeds.
inline constexpr size_t kMaxPointLineChars = 256;
// Writes the line "%f %f %f\n" would print for the three floats (widened to
// double) at `out` and returns its end.
char* formatPointLine(char* out, float x, float y, float z);

// Writes the cloud to `path`, replacing the file. False when the file cannot
// be opened (nothing is written then) or a write fails (the partial file is
// removed, so no cut-off cloud is left for a reader).
bool writePointCloudFile(const std::string& path, const std::vector<tamo_vision::Point3_<float>>& cloud);
