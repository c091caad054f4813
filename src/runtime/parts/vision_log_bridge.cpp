/*
 * Routes the vision library's log messages into the daemon's main logger, each prefixed with the
 * source file's base name and line. Messages logged before installVisionLogBridge registers the
 * handler are not routed.
 */
#include "parts/vision_log_bridge.h"

#include <cstring>
#include <string>

#include "core/core.h"
#include "vorla/logging.h"

namespace {

// The source file's name without the directories of the machine it was
// built on.
const char* baseName(const char* file) {
    if (file == nullptr) {
        return "";
    }
    // Only '/' is searched, so "src/a/b.cpp" yields "b.cpp", and a name without a slash is
    // returned whole.
    const char* slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

void visionLogBridge(const int& level, const char* file, const int& line, const std::string& message) {
    const char* where = baseName(file);
    switch (level) {
        case tamo_vision::logging::LOG_LEVEL_FATAL:
            LOG_CRITICAL(kMainLogger, "{}:{} {}", where, line, message);
            break;
        case tamo_vision::logging::LOG_LEVEL_ERROR:
            LOG_ERROR(kMainLogger, "{}:{} {}", where, line, message);
            break;
        case tamo_vision::logging::LOG_LEVEL_INFO:
            LOG_INFO(kMainLogger, "{}:{} {}", where, line, message);
            break;
        case tamo_vision::logging::LOG_LEVEL_DEBUG:
        // Both debug and verbose go to the main logger at its debug level.
        case tamo_vision::logging::LOG_LEVEL_VERBOSE:
            BRONTAL_LOG(spdlog::level::debug, kMainLogger, "{}:{} {}", where, line, message);
            break;
        default:
            break;  // warnings and unknown levels are not logged
    }
}

}  // namespace

void installVisionLogBridge() {
    tamo_vision::logging::setLogHandler(visionLogBridge);
}
