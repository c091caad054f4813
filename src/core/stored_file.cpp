#include "core/stored_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/core.h"

namespace {

constexpr const char kTemporaryMark[] = ".tmp.";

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

// The pid field of a temporary file's name (one that storedFileTarget() accepts).
std::string pidOf(const std::string& file_name) {
    const size_t last_dot = file_name.rfind('.');
    const size_t pid_dot = file_name.rfind('.', last_dot - 1);
    return file_name.substr(pid_dot + 1, last_dot - pid_dot - 1);
}

}  // namespace

int syncDirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

StoredFile::StoredFile(std::string path) : path_(std::move(path)) {}

StoredFile::~StoredFile() { discard(); }

bool StoredFile::open() {
    discard();
    error_ = 0;
    renamed_ = false;
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error_ = EISDIR;
            return false;
        }
        keep_mode_ = S_ISREG(st.st_mode);
        mode_ = st.st_mode & 07777;
    }
    static std::atomic<unsigned long> serial{0};
    const std::string prefix = path_ + kTemporaryMark + std::to_string(::getpid()) + ".";
    // A name left by an earlier process of the same pid is passed over.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = prefix + std::to_string(++serial);
        fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temp_ = temp;
            if (keep_mode_ && ::fchmod(fd_, mode_) != 0) {
                return fail();
            }
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    error_ = errno;
    return false;
}

bool StoredFile::write(const char* data, size_t size) {
    if (fd_ < 0) {
        errno = EBADF;
        return fail();
    }
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return fail();
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void StoredFile::closeForWriter() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool StoredFile::commit() {
    if (temp_.empty()) {
        error_ = EBADF;
        return false;
    }
    if (fd_ < 0 && (fd_ = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        return fail();
    }
    // Again: a writer by path may have made the file anew.
    if ((keep_mode_ && ::fchmod(fd_, mode_) != 0) || ::fsync(fd_) != 0) {
        return fail();
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 || std::rename(temp_.c_str(), path_.c_str()) != 0) {
        return fail();
    }
    temp_.clear();
    renamed_ = true;
    error_ = syncDirectoryOf(path_);
    return error_ == 0;
}

void StoredFile::discard() {
    closeForWriter();
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

bool StoredFile::fail() {
    error_ = errno;
    discard();
    return false;
}

std::string storedFileTarget(const std::string& file_name) {
    const size_t last_dot = file_name.rfind('.');
    if (last_dot == std::string::npos || last_dot == 0 || !allDigits(file_name, last_dot + 1, file_name.size())) {
        return {};
    }
    const size_t pid_dot = file_name.rfind('.', last_dot - 1);
    if (pid_dot == std::string::npos || !allDigits(file_name, pid_dot + 1, last_dot)) {
        return {};
    }
    const size_t mark_length = sizeof(kTemporaryMark) - 1;
    if (pid_dot < mark_length || file_name.compare(pid_dot + 1 - mark_length, mark_length, kTemporaryMark) != 0) {
        return {};
    }
    return file_name.substr(0, pid_dot + 1 - mark_length);
}

size_t removeUnfinishedStores(const std::string& directory,
                              const std::function<bool(const std::string& target)>& wanted, bool recursive) {
    namespace fs = std::filesystem;
    // A store of this process may be under way (one server starts while
    // another already stores): its files are not leftovers.
    const std::string own_pid = std::to_string(::getpid());
    std::vector<fs::path> leftovers;
    std::error_code ec;
    const auto consider = [&](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().string();
        const std::string target = storedFileTarget(name);
        std::error_code status_ec;
        if (!target.empty() && pidOf(name) != own_pid && wanted(target) && entry.is_regular_file(status_ec) &&
            !entry.is_symlink(status_ec)) {
            leftovers.push_back(entry.path());
        }
    };
    if (recursive) {
        fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            consider(*it);
        }
    } else {
        fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            consider(*it);
        }
    }
    size_t removed = 0;
    for (const auto& path : leftovers) {
        if (::unlink(path.c_str()) == 0) {
            ++removed;
            LOG_INFO(kMainLogger, "Removed the unfinished save {}", path.string());
        } else {
            LOG_ERROR(kMainLogger, "Unfinished save {} could not be removed: {}", path.string(), std::strerror(errno));
        }
    }
    return removed;
}
