#pragma once

// Leaves the test process without a free file descriptor, so that the next
// accept(), socket() or open() of any thread in it fails with EMFILE, until
// release() or destruction gives them back. The soft limit is lowered for the
// time being, so that taking the rest costs a few descriptors, not a million.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highestOpen() + 1 + kSpare));
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            held_.push_back(fd);
        }
        started_ = std::chrono::steady_clock::now();
    }
    ~DescriptorExhaustion() { release(); }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    // Gives the descriptors back; the time the process went without any.
    std::chrono::milliseconds release() {
        if (!released_) {
            ended_ = std::chrono::steady_clock::now();
            for (const int fd : held_) {
                ::close(fd);
            }
            held_.clear();
            setrlimit(RLIMIT_NOFILE, &saved_);
            released_ = true;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
    }

    // At most this many attempts fit into `without` when a server pauses
    // `backoff` after each failure; a server that retries at once makes
    // thousands.
    static long paced(std::chrono::milliseconds without, std::chrono::milliseconds backoff) {
        return without.count() / backoff.count() + 2;
    }

private:
    static constexpr int kSpare = 8;

    static int highestOpen() {
        int highest = 2;
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(dir)) {
                highest = std::max(highest, std::atoi(entry->d_name));
            }
            ::closedir(dir);
        }
        return highest;
    }

    rlimit saved_{};
    std::vector<int> held_;
    bool released_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point ended_;
};

// Why a case cannot leave the process without descriptors in this build, or
// null. The sanitizers check an object's type through a pipe of their own;
// without a free descriptor they report errors that are none. Cases whose code
// creates C++ objects meanwhile run in the plain build only.
//   if (const char* why = exhaustionUnsupported()) GTEST_SKIP() << why;
inline const char* exhaustionUnsupported() {
#if defined(__SANITIZE_ADDRESS__)
    return "the sanitizers need descriptors of their own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
    return "the sanitizers need descriptors of their own";
#endif
#endif
    return nullptr;
}

// How many descriptors the process holds open now (the count's own one
// included), for comparing before and after.
inline size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(d)) {
            n += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(d);
    }
    return n;
}

// How often `needle` occurs in `text`.
inline long occurrences(const std::string& text, const std::string& needle) {
    long count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}
