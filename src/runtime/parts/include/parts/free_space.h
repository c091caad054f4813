#pragma once
// The free-space check that both runtimes make before they write a photo or
// a point cloud.

#include <string>

// Below this share of the file system open to ordinary users nothing more is
// recorded.
inline constexpr double kMinFreePercent = 10.0;

// Share of the file system that holds `path` open to ordinary users, in
// percent; a path not made yet is asked by its nearest existing parent, so
// a data folder on a partition of its own is measured there, not on "/".
// Throws std::system_error when the file system cannot be asked (or reports
// no capacity).
double availablePercent(const std::string& path);

// A replaceable query of that share (tests give their own); null asks the
// file system of `path`.
using FreeSpaceQuery = double (*)();
inline double askFreeSpace(FreeSpaceQuery query, const std::string& path) {
    return query != nullptr ? query() : availablePercent(path);
}
