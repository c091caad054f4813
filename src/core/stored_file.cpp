/*
 * Stores files by writing them to a temporary file and renaming it over the target, and names
 * those temporaries so they can be recognised later. open() builds the name from the target, a
 * fixed mark, this process's pid-and-run tag and a process-wide serial, and creates it
 * exclusively. write() appends, and commit() flushes, renames and flushes the folder. Each failure
 * goes through fail(), which records errno and discards. storedFileTarget() reads a name back into
 * its target, so unstorableReason() can refuse such names and removeUnfinishedStores() can find
 * leftovers whose tag is not this run's.
 */
#include "core/stored_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "core/core.h"

namespace {

// ".<target>" + kTemporaryMark + "<pid>-<run>.<serial>"
constexpr const char kTemporaryMark[] = ".brontal-tmp.";
// ownTag() prints the run as exactly this many hex digits, and storedFileTarget() accepts no other
// count.
constexpr size_t kRunDigits = 16;

// True when [begin, end) is non-empty and all of it is in set: npos and any stop at or past end
// both mean no stray character. For example, "12a" with begin 0, end 2 and decimal digits gives
// true.
bool allOf(const std::string& text, size_t begin, size_t end, const char* set) {
    return begin < end && text.find_first_not_of(set, begin) >= end;
}

constexpr const char kDigits[] = "0123456789";
constexpr const char kHexDigits[] = "0123456789abcdef";

// Drawn once: the same pid comes back at other starts, this does not. The
// system's randomness, mixed with clocks should it have none to give.
uint64_t thisRun() {
    static const uint64_t run = [] {
        uint64_t value = 0;
        // random_device may throw when it has no source; value then stays 0 and only the clocks
        // below make the run.
        try {
            std::random_device device;
            value = static_cast<uint64_t>(device()) << 32 | device();
        } catch (const std::exception&) {
        }
        timespec boot{};
        ::clock_gettime(CLOCK_BOOTTIME, &boot);
        const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
        return value ^ (static_cast<uint64_t>(boot.tv_sec) * 1000000007u + static_cast<uint64_t>(boot.tv_nsec)) ^
               static_cast<uint64_t>(wall) * 0x9e3779b97f4a7c15u;
    }();
    return run;
}

// "<pid>-<run>" of this process.
std::string ownTag() {
    // Sixteen digits and the terminating null; %016llx pads with zeros, so the field always has
    // the length storedFileTarget() checks.
    char run[kRunDigits + 1];
    std::snprintf(run, sizeof(run), "%016llx", static_cast<unsigned long long>(thisRun()));
    return std::to_string(::getpid()) + "-" + run;
}

// The "<pid>-<run>" field of a temporary file's name (one that
// storedFileTarget() accepts).
std::string tagOf(const std::string& file_name) {
    // Takes the text between the last two dots: ".a.txt.brontal-tmp.42-<run>.7" gives "42-<run>".
    // Both dots are there only for a name storedFileTarget() accepted.
    const size_t serial_dot = file_name.rfind('.');
    const size_t tag_dot = file_name.rfind('.', serial_dot - 1);
    return file_name.substr(tag_dot + 1, serial_dot - tag_dot - 1);
}

}  // namespace

int syncDirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // "a.txt" gives ".", "/a" gives "/", "x/y/a" gives "x/y".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    // close()'s error is kept only when fsync succeeded, so the first failure is the one returned.
    int error = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

StoredFile::StoredFile(std::string path) : path_(std::move(path)) {}

StoredFile::~StoredFile() { discard(); }

bool StoredFile::open() {
    // Any earlier temporary of this object is removed first, so it holds at most one.
    discard();
    error_ = 0;
    renamed_ = false;
    struct stat st{};
    // lstat does not follow a link: a link at the target is not regular, so the new file keeps the
    // mode it was created with.
    if (::lstat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error_ = EISDIR;
            return false;
        }
        keep_mode_ = S_ISREG(st.st_mode);
        mode_ = st.st_mode & 07777;
    }
    // Shared by every StoredFile of the process and atomic, so concurrent opens draw different
    // serials.
    static std::atomic<unsigned long> serial{0};
    const size_t slash = path_.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::string prefix = path_.substr(0, base) + "." + path_.substr(base) + kTemporaryMark + ownTag() + ".";
    // A name that is somehow taken is passed over.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = prefix + std::to_string(++serial);
        // O_EXCL never opens an existing file. EEXIST moves on to the next serial, and any other
        // error ends the attempts.
        fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temp_ = temp;
            // Set after creation, since the mode given to open() is reduced by the umask.
            if (keep_mode_ && ::fchmod(fd_, mode_) != 0) {
                return fail();
            }
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    // After 100 taken names, errno still holds EEXIST from the last attempt.
    error_ = errno;
    return false;
}

bool StoredFile::write(const char* data, size_t size) {
    if (fd_ < 0) {
        errno = EBADF;
        return fail();
    }
    // Loops over partial writes. EINTR retries, and a write that returns 0 counts as ENOSPC, so
    // error() is not 0 after a failure.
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
    // After closeForWriter() the temporary is opened again, read-only, only to set its mode and
    // flush it.
    if (fd_ < 0 && (fd_ = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        return fail();
    }
    // Again: a writer by path may have made the file anew.
    if ((keep_mode_ && ::fchmod(fd_, mode_) != 0) || ::fsync(fd_) != 0) {
        return fail();
    }
    // The descriptor leaves fd_ before close, so discard() does not close it twice. A failed close
    // or rename still removes the temporary, and the target stays untouched.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 || std::rename(temp_.c_str(), path_.c_str()) != 0) {
        return fail();
    }
    // Cleared at once: the name is gone after the rename, and discard() in the destructor must not
    // unlink whatever later takes it.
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
    // errno is taken before discard(), whose close and unlink may change it.
    error_ = errno;
    discard();
    return false;
}

// Walks the name from the end. ".a.txt.brontal-tmp.42-<16 hex>.7" has serial 7, pid 42, the run,
// and the mark ending at the tag dot. The check below needs the leading dot and at least one
// target character before the mark, and the result is "a.txt".
std::string storedFileTarget(const std::string& file_name) {
    const size_t serial_dot = file_name.rfind('.');
    if (serial_dot == std::string::npos || !allOf(file_name, serial_dot + 1, file_name.size(), kDigits)) {
        return {};
    }
    const size_t tag_dot = file_name.rfind('.', serial_dot - 1);
    if (tag_dot == std::string::npos) {
        return {};
    }
    const size_t dash = file_name.find('-', tag_dot);
    if (dash == std::string::npos || dash > serial_dot || !allOf(file_name, tag_dot + 1, dash, kDigits) ||
        serial_dot - dash - 1 != kRunDigits || !allOf(file_name, dash + 1, serial_dot, kHexDigits)) {
        return {};
    }
    const size_t mark_length = sizeof(kTemporaryMark) - 1;
    const size_t mark = tag_dot + 1 - mark_length;
    if (tag_dot + 1 < mark_length + 2 || file_name[0] != '.' ||
        file_name.compare(mark, mark_length, kTemporaryMark) != 0) {
        return {};
    }
    return file_name.substr(1, mark - 1);
}

std::string unstorableReason(const std::string& name) {
    if (name.empty()) {
        return "the name is empty";
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            return "the name holds a control character";
        }
    }
    // Splits on '/'. "a//b", "/a", "a/" and "./a" all give an empty part or a "." part, and are
    // refused.
    size_t begin = 0;
    for (;;) {
        const size_t end = name.find('/', begin);
        const std::string part = name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (part.empty() || part == "." || part == "..") {
            return "the name does not lead to a file inside the folder";
        }
        if (end == std::string::npos) {
            // Only the last component is checked against the temporary form; folder names may look
            // like one.
            return isStoredFileTemporary(part) ? "the name is that of a temporary file of a store" : "";
        }
        begin = end + 1;
    }
}

size_t removeUnfinishedStores(const std::string& directory,
                              const std::function<bool(const std::string& target)>& wanted, bool recursive) {
    namespace fs = std::filesystem;
    // A store of this process may be under way (one server starts while
    // another already stores): its files are not leftovers.
    const std::string own = ownTag();
    std::vector<fs::path> leftovers;
    std::error_code ec;
    const auto consider = [&](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().string();
        const std::string target = storedFileTarget(name);
        std::error_code status_ec;
        // The cheap name checks come first. is_regular_file follows a link, so is_symlink is asked
        // as well, and links are left.
        if (!target.empty() && tagOf(name) != own && wanted(target) && entry.is_regular_file(status_ec) &&
            !entry.is_symlink(status_ec)) {
            leftovers.push_back(entry.path());
        }
    };
    if (recursive) {
        // Permission-denied folders are skipped. Any other error ends the walk quietly with what
        // was gathered so far.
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
    // Removal comes after the walk, so the folder does not change while it is iterated.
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
