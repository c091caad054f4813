#include "global/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace {

// 0, or the errno of the failing write.
int writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return ENOSPC;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// Writes the text as the whole file at `path`; 0 or the errno of the failure.
int writeText(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    int error = writeAll(fd, text);
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

}  // namespace

bool writeJsonFile(const std::string& path, const json& document, std::string* reason) {
    const auto fail = [reason](std::string why) {
        if (reason != nullptr) {
            *reason = std::move(why);
        }
        return false;
    };
    std::string text;
    try {
        text = document.dump(4, ' ', false, json::error_handler_t::strict) + "\n";
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    // A file that exists but may not be written stays as it is, as it would
    // with a plain overwrite.
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
        return fail(std::strerror(errno));
    }
    return saveAtomically(
        path,
        [&text](const std::string& temporary) {
            const int error = writeText(temporary, text);
            errno = error;
            return error == 0;
        },
        reason);
}

void removeStaleJsonTemporaries(const std::string& directory) {
    // Only job and calibration files, so nothing else of that shape is
    // taken for a leftover.
    removeUnfinishedSaves(directory, [](const std::string& target) {
        for (const char* suffix : {".json", ".conf"}) {
            const size_t n = std::strlen(suffix);
            if (target.size() > n && target.compare(target.size() - n, n, suffix) == 0) {
                return true;
            }
        }
        return false;
    });
}
