#pragma once

#include <pthread.h>

#include <string>

// Names the calling thread for top -H, ps and /proc/<pid>/task/*/comm. The
// system takes at most 15 characters and refuses a longer name outright,
// leaving the thread under the name it inherited; the first 15 characters
// are set instead, so every thread keeps a name of its own. Gives the name
// the thread has afterwards.
inline std::string setThreadName(const char* name) {
    constexpr size_t kMaxName = 15;
    const std::string cut = std::string(name).substr(0, kMaxName);
    pthread_setname_np(pthread_self(), cut.c_str());
    char now[kMaxName + 1] = {};
    if (pthread_getname_np(pthread_self(), now, sizeof(now)) != 0) {
        return cut;
    }
    return now;
}
