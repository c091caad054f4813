#pragma once
// The library's log hook: one handler for the process, called once per
// library message on the thread that logs it.

#include <functional>
#include <string>

namespace tamo_vision {
namespace logging {

enum LogLevel : int {
    LOG_LEVEL_FATAL = 0,
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_WARN = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4,
    LOG_LEVEL_VERBOSE = 5,
};

using LogHandler = std::function<void(const int& level, const char* file, const int& line, const std::string& message)>;

// The library keeps its own copy; an empty handler silences the library.
void setLogHandler(LogHandler handler);

// Used by the library itself.
void log(int level, const char* file, int line, const std::string& message);

}  // namespace logging
}  // namespace tamo_vision
