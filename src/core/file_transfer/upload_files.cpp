#include "upload_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <random>

#include "core/file_transfer/file_server.h"

namespace {

constexpr const char kTempPrefix[] = ".file-transfer-";
constexpr const char kTempSuffix[] = ".part";
constexpr size_t kTempRandomLength = 6;

std::string randomTempPart() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
    std::string part(kTempRandomLength, 'x');
    for (char& c : part) {
        c = kChars[pick(generator)];
    }
    return part;
}

}  // namespace

int openUploadTemp(const std::string& target, std::string& temp_path) {
    struct stat st{};
    const bool replaces = ::lstat(target.c_str(), &st) == 0;
    if (replaces && S_ISDIR(st.st_mode)) {
        return -1;
    }
    const size_t slash = target.find_last_of('/');
    const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = directory + kTempPrefix + randomTempPart() + kTempSuffix;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        if (replaces && S_ISREG(st.st_mode)) {
            (void)::fchmod(fd, st.st_mode & 07777);
        }
        temp_path = path;
        return fd;
    }
    return -1;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool isUploadTempName(const std::string& name) {
    const size_t prefix = sizeof(kTempPrefix) - 1;
    const size_t suffix = sizeof(kTempSuffix) - 1;
    if (name.size() != prefix + kTempRandomLength + suffix || name.compare(0, prefix, kTempPrefix) != 0 ||
        name.compare(prefix + kTempRandomLength, suffix, kTempSuffix) != 0) {
        return false;
    }
    for (size_t i = prefix; i < prefix + kTempRandomLength; ++i) {
        if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) {
            return false;
        }
    }
    return true;
}

size_t removeStaleUploads(const std::string& directory) {
    namespace fs = std::filesystem;
    size_t removed = 0;
    std::error_code ec;
    // Symbolic links to directories are not followed: only what lies inside.
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code status_ec;
        if (isUploadTempName(it->path().filename().string()) && it->is_regular_file(status_ec) &&
            !it->is_symlink(status_ec)) {
            std::error_code remove_ec;
            if (fs::remove(it->path(), remove_ec)) {
                ++removed;
            }
        }
    }
    return removed;
}

bool isSafeRelativeName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    size_t begin = 0;
    while (true) {
        const size_t end = name.find('/', begin);
        const std::string part = name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        begin = end + 1;
    }
}
