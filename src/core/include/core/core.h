#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/singleton.h"

using Logger = std::shared_ptr<spdlog::logger>;

// The process core: chooses the work space, creates its fixed directories and
// owns the logging set-up. Reached only through Singleton<VisionCore>.
class VisionCore {
public:
    VisionCore();
    ~VisionCore();
    VisionCore(const VisionCore&) = delete;
    VisionCore& operator=(const VisionCore&) = delete;

    std::string getWorkspace() const;
    std::string getDatabaseName() const;
    Logger getLogger(const std::string& name);

private:
    void initFileDirectory();
    void initLogSystem(std::string path, std::string log_file);

    std::string workspace_;
    std::string database_{"/db/brontal.db"};
    spdlog::level::level_enum log_level_{spdlog::level::info};
    spdlog::sink_ptr file_handler_;
    spdlog::sink_ptr stdout_handler_;
    uint32_t log_count_{20};
    std::mutex logger_mtx_;
    // Directories of the work space that could not be made before the log
    // was open; logged once it is.
    std::vector<std::string> unmade_directories_;
};

using Core = Singleton<VisionCore, DefaultSingletonTraits<VisionCore> >;

// The work space chosen from the two environment values (either may be null):
// BRONTAL_WS as given (also when empty), else HOME + "/brontal_ws", else
// "/root/brontal_ws". A relative BRONTAL_WS is made absolute against the
// current directory, because the file-transfer server later changes it.
std::string workspaceFromEnvironment(const char* brontal_ws, const char* home);

// The pattern of the log file: local time with microseconds, thread id,
// upper-case level name, logger name, file:line and the message.
std::unique_ptr<spdlog::formatter> makeLogFormatter(bool colour);

// The log's sink on standard output, in that pattern (the level coloured on
// a colour terminal): each line written whole among what other threads
// write there.
spdlog::sink_ptr makeConsoleSink();

// The daemon's own log, where every module writes that has no log of its own.
inline constexpr const char kMainLogger[] = "Brontal";

// Log through these so that file and line reach the pattern; each call fetches
// the logger by name from the core.
#define BRONTAL_LOG(level, name, ...) \
    SPDLOG_LOGGER_CALL(Core::instance().getLogger(name), level, __VA_ARGS__)
#define LOG_DEBUG(name, ...) SPDLOG_LOGGER_DEBUG(Core::instance().getLogger(name), __VA_ARGS__)
#define LOG_INFO(name, ...) SPDLOG_LOGGER_INFO(Core::instance().getLogger(name), __VA_ARGS__)
#define LOG_WARNING(name, ...) SPDLOG_LOGGER_WARN(Core::instance().getLogger(name), __VA_ARGS__)
#define LOG_ERROR(name, ...) SPDLOG_LOGGER_ERROR(Core::instance().getLogger(name), __VA_ARGS__)
#define LOG_CRITICAL(name, ...) SPDLOG_LOGGER_CRITICAL(Core::instance().getLogger(name), __VA_ARGS__)
