/*
 * Process and file-system helpers used across the program: finding the running executable, making
 * sure a directory exists, listing and deleting a directory's entries, formatting timestamps,
 * pinning the calling thread to a CPU, clearing leftovers of interrupted saves, and expressing one
 * path relative to another. The functions keep no state of their own; each works only from its
 * arguments and the system calls it makes.
 */
#include "global/global.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <system_error>

#include "core/core.h"
#include "global/json_file.h"

namespace fs = std::filesystem;

std::string getExecutablePath() {
    char buf[4096];
    // readlink adds no terminator, so one byte of the buffer is held back for the one written
    // below.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n < 0) {
        // An unreadable link gives an empty string, which getExecutableDirectory passes on as
        // empty too.
        return {};
    }
    buf[n] = '\0';
    return std::string(buf);
}

std::string getExecutableDirectory() {
    const std::string path = getExecutablePath();
    // "/usr/bin/app" gives "/usr/bin"; "/app" gives position 0 and so an empty string.
    const auto pos = path.rfind('/');
    if (path.empty() || pos == std::string::npos) {
        return {};
    }
    return path.substr(0, pos);
}

bool existDir(const std::string& directory, std::string* reason) {
    std::error_code ec;
    // Anything at the path counts as existing, a plain file included.
    if (fs::exists(directory, ec)) {
        return true;
    }
    // A refusal (permission, a plain file in the way, a read-only or full
    // file system) is reported with its reason, not thrown: callers run
    // inside constructors.
    if (fs::create_directories(directory, ec) && !ec) {
        LOG_INFO(kMainLogger, "Directory created: {}", directory);
        return true;
    }
    // create_directories can report false with no error code, for instance when the directory
    // appeared between the two calls; the fallback text covers that case.
    const std::string why = ec ? ec.message() : "nothing was created";
    LOG_ERROR(kMainLogger, "Failed to create directory: {}: {}", directory, why);
    if (reason != nullptr) {
        *reason = why;
    }
    return false;
}

namespace {

// Appends directory + "/" + name for every entry except "." and "..", subdirectories included, in
// readdir order. Whatever the container already holds is kept. A directory that cannot be opened
// leaves the container unchanged.
template <typename Container>
void listInto(const std::string& directory, Container& files) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        std::cerr << "Could not open directory: " << std::strerror(errno) << std::endl;
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        files.push_back(directory + "/" + entry->d_name);
    }
    ::closedir(dir);
}

// Each path is tried on its own, and a failure does not stop the loop. Removal can therefore be
// partial, and nothing reports it to the caller.
template <typename Container>
void removeAll(const Container& files) {
    for (const auto& file : files) {
        if (std::remove(file.c_str()) == 0) {
            std::cout << "Removed: " << file << std::endl;
        } else {
            std::cerr << "Error removing " << file << ": " << std::strerror(errno) << std::endl;
        }
    }
}

}  // namespace

void listFiles(const std::string& directory, std::list<std::string>& files) { listInto(directory, files); }
void listFiles(const std::string& directory, std::vector<std::string>& files) { listInto(directory, files); }
void removeFiles(const std::list<std::string>& files) { removeAll(files); }
void removeFiles(const std::vector<std::string>& files) { removeAll(files); }

std::string getSystemTimestamp(const char* format) {
    const auto now = std::chrono::system_clock::now();
    const std::string fmt = format != nullptr ? format : "";
    // "%ms" anywhere replaces the whole format. For example, 12345 ms since the epoch gives
    // "12.345".
    if (fmt.find("%ms") != std::string::npos) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%lld.%03lld", static_cast<long long>(ms / 1000),
                      static_cast<long long>(ms % 1000));
        return buf;
    }
    // localtime_r fills a local tm, so concurrent callers do not share the library's static one.
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    std::ostringstream out;
    out << std::put_time(&local, fmt.c_str());
    return out.str();
}

int set_cpu_affinity(int cpu_id) {
    // The set is sized for 1024 CPUs. An id outside 0..1023 leaves the set empty, which
    // sched_setaffinity refuses, giving -1.
    constexpr int kCpus = 1024;
    cpu_set_t* set = CPU_ALLOC(kCpus);
    if (set == nullptr) {
        return -1;
    }
    const size_t size = CPU_ALLOC_SIZE(kCpus);
    CPU_ZERO_S(size, set);
    if (cpu_id >= 0 && cpu_id < kCpus) {
        CPU_SET_S(cpu_id, size, set);
    }
    // Pid 0 applies the mask to the calling thread only.
    const int result = ::sched_setaffinity(0, size, set);
    CPU_FREE(set);
    return result == 0 ? 0 : -1;
}

// errno keeps the cause of a failure; removeJobs reads it to tell a missing file (ENOENT) from
// other errors.
bool removeJobParams(const std::string& file_name) { return std::remove(file_name.c_str()) == 0; }

namespace {

bool isImageName(const std::string& name) {
    const std::string tail = ".bmp";
    // Case-sensitive, and the name must be longer than the suffix, so ".bmp" alone does not match.
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void removeUnfinishedSaves(const std::string& workspace) {
    for (const char* sub : {"/config", "/job"}) {
        removeStaleJsonTemporaries(workspace + sub);
    }
    // Images are stored in folders of their own kind (photos by day,
    // calibration views by calibration), wherever in the work space.
    std::error_code ec;
    // Folders that cannot be read are skipped. Any other iteration error ends the walk silently.
    // The work space folder itself gets no image pass, only the folders below it.
    for (fs::recursive_directory_iterator it(workspace, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // is_directory follows links, so the symlink check keeps linked folders outside the work
        // space from being cleaned.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
            removeUnfinishedSaves(it->path().string(), isImageName);
        }
    }
}

// Compares both absolute paths component by component from the root. It then adds one ".." for
// each component left in relative_to, followed by the rest of path. For example, /a/b/c against
// /a/x gives ../b/c, and equal paths give an empty path. Components are not normalised.
fs::path relativePath(const fs::path& path, const fs::path& relative_to) {
    const fs::path a = fs::absolute(path);
    const fs::path b = fs::absolute(relative_to);
    if (a.root_path() != b.root_path()) {
        return a;
    }
    auto ia = a.begin();
    auto ib = b.begin();
    while (ia != a.end() && ib != b.end() && *ia == *ib) {
        ++ia;
        ++ib;
    }
    fs::path result;
    for (; ib != b.end(); ++ib) {
        result /= "..";
    }
    for (; ia != a.end(); ++ia) {
        result /= *ia;
    }
    return result;
}
