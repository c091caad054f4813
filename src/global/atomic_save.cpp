#include "global/atomic_save.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/core.h"

namespace {

constexpr const char* kTemporaryMark = ".tmp.";

// 0, or the errno of the failing call.
int syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

bool allDigits(const std::string& text, size_t begin, size_t end) {
    if (begin >= end) {
        return false;
    }
    for (size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// The target of a temporary file of an atomic save, by its name alone:
// "<target>.tmp.<pid>.<serial>"; empty for any other name.
std::string atomicSaveTarget(const std::string& file_name) {
    const size_t last_dot = file_name.rfind('.');
    if (last_dot == std::string::npos || last_dot == 0 || !allDigits(file_name, last_dot + 1, file_name.size())) {
        return {};
    }
    const size_t pid_dot = file_name.rfind('.', last_dot - 1);
    if (pid_dot == std::string::npos || !allDigits(file_name, pid_dot + 1, last_dot)) {
        return {};
    }
    const size_t mark_length = std::strlen(kTemporaryMark);
    if (pid_dot < mark_length || file_name.compare(pid_dot + 1 - mark_length, mark_length, kTemporaryMark) != 0) {
        return {};
    }
    return file_name.substr(0, pid_dot + 1 - mark_length);
}

}  // namespace

void syncDirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string atomicSaveTemporary(const std::string& path) {
    static std::atomic<unsigned> serial{0};
    return path + kTemporaryMark + std::to_string(::getpid()) + "." + std::to_string(++serial);
}

bool saveAtomically(const std::string& path, const std::function<bool(const std::string& temporary)>& write,
                    std::string* reason) {
    const std::string temp = atomicSaveTemporary(path);
    errno = 0;
    int error = 0;
    if (!write(temp)) {
        // The writer's own failure carries the system's reason when it had one.
        error = errno;
    } else if ((error = syncFile(temp)) == 0) {
        if (std::rename(temp.c_str(), path.c_str()) == 0) {
            syncDirectoryOf(path);
            return true;
        }
        error = errno;
    }
    ::unlink(temp.c_str());
    if (reason != nullptr) {
        *reason = error != 0 ? std::strerror(error) : std::string();
    }
    return false;
}

void removeUnfinishedSaves(const std::string& directory, const std::function<bool(const std::string&)>& wanted) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return;  // nothing saved there yet
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string target = atomicSaveTarget(name);
        if (target.empty() || !wanted(target)) {
            continue;
        }
        const std::string path = directory + "/" + name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (::unlink(path.c_str()) == 0) {
            LOG_INFO(kMainLogger, "Removed the unfinished save {}", path);
        } else {
            LOG_ERROR(kMainLogger, "Unfinished save {} could not be removed: {}", path, std::strerror(errno));
        }
    }
    ::closedir(dir);
}
