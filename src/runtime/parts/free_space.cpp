/*
 * Measures what percent of a file system's blocks an unprivileged user can still take, asking the
 * nearest existing ancestor when the path does not exist yet.
 */
#include "parts/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

double availablePercent(const std::string& path) {
    // The day's folder is made only when the first file is saved.
    std::string probe = path.empty() ? "/" : path;
    struct statvfs fs {};
    while (statvfs(probe.c_str(), &fs) != 0) {
        const int error = errno;
        const auto slash = probe.find_last_of('/');
        // Only a missing component moves the probe upward; any other error, a path with no slash,
        // or a failing "/" throws.
        if (error != ENOENT || slash == std::string::npos || probe == "/") {
            throw std::system_error(error, std::generic_category(), "statvfs(\"" + probe + "\")");
        }
        // For example, "/data/day" falls back to "/data", and "/data" (slash at index 0) falls
        // back to "/".
        probe = slash == 0 ? "/" : probe.substr(0, slash);
    }
    if (fs.f_blocks == 0) {
        throw std::system_error(std::make_error_code(std::errc::io_error), "statvfs(\"" + probe + "\"): no capacity");
    }
    return static_cast<double>(fs.f_bavail) * 100.0 / static_cast<double>(fs.f_blocks);
}
