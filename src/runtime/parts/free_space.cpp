#include "parts/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

double rootAvailablePercent() {
    struct statvfs fs {};
    if (statvfs("/", &fs) != 0) {
        throw std::system_error(errno, std::generic_category(), "statvfs(\"/\")");
    }
    if (fs.f_blocks == 0) {
        throw std::system_error(std::make_error_code(std::errc::io_error), "statvfs(\"/\"): no capacity");
    }
    return static_cast<double>(fs.f_bavail) * 100.0 / static_cast<double>(fs.f_blocks);
}
