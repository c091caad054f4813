#pragma once

#include <filesystem>
#include <list>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "global/calibration_file.h"
#include "global/job_file.h"
#include "global/semaphore.h"

std::string getExecutablePath();
std::string getExecutableDirectory();

// True when something exists at the path afterwards; creates missing
// directories and logs the creation or its refusal, with the reason, on
// "Brontal". `reason` (when given) receives the reason of a refusal.
bool existDir(const std::string& directory, std::string* reason = nullptr);

void listFiles(const std::string& directory, std::list<std::string>& files);
void listFiles(const std::string& directory, std::vector<std::string>& files);
void removeFiles(const std::list<std::string>& files);
void removeFiles(const std::vector<std::string>& files);

// A format holding "%ms" gives epoch seconds, "." and three digits of
// milliseconds; any other format is applied to the local time.
std::string getSystemTimestamp(const char* format);

// Pins the calling thread to one CPU; -1 when the CPU is out of range or absent.
int set_cpu_affinity(int cpu_id);

// Removes the temporary files that saves cut short by a kill left beside the
// calibration and job files (<work space>/config and /job) and beside the
// stored images (".bmp" files in any folder of the work space). For
// start-up, before anything saves there.
void removeUnfinishedSaves(const std::string& workspace);

std::filesystem::path relativePath(const std::filesystem::path& path, const std::filesystem::path& relative_to);

template <typename T>
void clear(std::queue<T>& q) {
    std::queue<T> empty;
    std::swap(q, empty);
}

namespace thread_safe {

// Held by the runtimes as members; they only construct and destroy it.
template <typename T, typename Alloc = std::allocator<T> >
class vector {
public:
    explicit vector(const Alloc& alloc = Alloc()) : storage(alloc) {}

private:
    SpinLock lck;
    std::vector<T, Alloc> storage;
    std::vector<T, Alloc> last;
};

}  // namespace thread_safe
