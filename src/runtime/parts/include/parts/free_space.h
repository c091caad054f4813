#pragma once
// The free-space check that both runtimes make before they write a photo or
// a point cloud.

// Below this share of "/" open to ordinary users nothing more is recorded.
inline constexpr double kMinFreePercent = 10.0;

// Share of the root file system open to ordinary users, in percent, whatever
// file system holds the work space. Throws std::system_error when the file
// system cannot be asked (or reports no capacity).
double rootAvailablePercent();

// A replaceable query of that share (tests give their own); null asks "/".
using FreeSpaceQuery = double (*)();
inline double askFreeSpace(FreeSpaceQuery query) {
    return query != nullptr ? query() : rootAvailablePercent();
}
