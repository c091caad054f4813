#include "core/core.h"

#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <system_error>

#include <spdlog/async.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "core/console_line.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLogFileBytes = 5242880;
constexpr std::size_t kQueueSize = 8192;

// Upper-case level names, as operators read them in the file.
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
        const char* name = names[static_cast<int>(msg.level)];
        dest.append(name, name + std::char_traits<char>::length(name));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return spdlog::details::make_unique<LevelNameFlag>();
    }
};

// The log on standard output. Each line goes out whole, its colour codes
// included: written in pieces, as a colour sink writes it, the lines that
// the servers' threads print there could come between the pieces.
class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    ConsoleSink()
        : colour_(spdlog::details::os::in_terminal(stdout) && spdlog::details::os::is_color_terminal()) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        const char* text = formatted.data();
        size_t end = formatted.size();
        while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
            --end;
        }
        std::string line;
        if (colour_ && msg.color_range_end > msg.color_range_start && msg.color_range_end <= end) {
            line.append(text, msg.color_range_start);
            line += colourOf(msg.level);
            line.append(text + msg.color_range_start, text + msg.color_range_end);
            line += "\033[m";
            line.append(text + msg.color_range_end, text + end);
        } else {
            line.assign(text, end);
        }
        console_line(line.c_str());
    }
    void flush_() override {}  // every line is flushed as it is written

private:
    static const char* colourOf(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace: return "\033[37m";
            case spdlog::level::debug: return "\033[36m";
            case spdlog::level::info: return "\033[32m";
            case spdlog::level::warn: return "\033[33m\033[1m";
            case spdlog::level::err: return "\033[31m\033[1m";
            case spdlog::level::critical: return "\033[1m\033[41m";
            default: return "";
        }
    }

    bool colour_;
};

}  // namespace

spdlog::sink_ptr makeConsoleSink() {
    auto sink = std::make_shared<ConsoleSink>();
    sink->set_formatter(makeLogFormatter(true));
    return sink;
}

std::string workspaceFromEnvironment(const char* brontal_ws, const char* home) {
    std::string ws = "/root/brontal_ws";
    if (brontal_ws != nullptr) {
        ws = brontal_ws;
        if (!ws.empty() && fs::path(ws).is_relative()) {
            std::error_code ec;
            fs::path abs = fs::absolute(ws, ec);
            if (!ec) {
                ws = abs.string();
            }
        }
    } else if (home != nullptr) {
        ws = std::string(home) + "/brontal_ws";
    }
    return ws;
}

std::unique_ptr<spdlog::formatter> makeLogFormatter(bool colour) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*');
    formatter->set_pattern(colour ? "%D %H:%M:%S.%f [%t] %^%*%$ %n - %s:%# %v"
                                  : "%D %H:%M:%S.%f [%t] %* %n - %s:%# %v");
    return formatter;
}

VisionCore::VisionCore() {
    initFileDirectory();
    // One back-end thread; a full queue blocks the caller instead of dropping.
    spdlog::init_thread_pool(kQueueSize, 1);
    initLogSystem(workspace_, "log/brontal.log");
    // Standard error alone is gone once the sensor is restarted: a work space
    // that cannot be written is in the log file too, when the log itself
    // could be opened.
    for (const std::string& dir : unmade_directories_) {
        std::ostringstream quoted;
        quoted << std::quoted(dir);
        SPDLOG_LOGGER_ERROR(getLogger(kMainLogger), "Failed to create directory: {}", quoted.str());
    }
}

VisionCore::~VisionCore() = default;

void VisionCore::initFileDirectory() {
    workspace_ = workspaceFromEnvironment(std::getenv("BRONTAL_WS"), std::getenv("HOME"));
    for (const char* sub : {"/config/", "/log/", "/db/"}) {
        const std::string dir = workspace_ + sub;
        std::error_code ec;
        if (fs::exists(dir, ec)) {
            continue;
        }
        if (fs::create_directories(dir, ec) && !ec) {
            std::cout << "Directory created: " << std::quoted(dir) << std::endl;
        } else {
            std::cerr << "Failed to create directory: " << std::quoted(dir) << std::endl;
            unmade_directories_.push_back(dir);
        }
    }
}

void VisionCore::initLogSystem(std::string path, std::string log_file) {
    // An absolute name: the process's current directory changes later, the
    // log must stay in the work space.
    const std::string file = path + "/" + log_file;
    try {
        file_handler_ = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, kLogFileBytes, log_count_, false);
    } catch (const spdlog::spdlog_ex& e) {
        std::cerr << "Failed to open log file " << std::quoted(file) << ": " << e.what() << std::endl;
    }
    if (file_handler_) {
        file_handler_->set_formatter(makeLogFormatter(false));
        file_handler_->set_level(log_level_);
    }
    stdout_handler_ = makeConsoleSink();
}

std::string VisionCore::getWorkspace() const { return workspace_; }

std::string VisionCore::getDatabaseName() const { return workspace_ + database_; }

Logger VisionCore::getLogger(const std::string& name) {
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    std::lock_guard<std::mutex> lock(logger_mtx_);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    std::vector<spdlog::sink_ptr> sinks;
    if (file_handler_) {
        sinks.push_back(file_handler_);
    }
    sinks.push_back(stdout_handler_);
    auto logger = std::make_shared<spdlog::async_logger>(name, sinks.begin(), sinks.end(), spdlog::thread_pool(),
                                                         spdlog::async_overflow_policy::block);
    logger->set_level(log_level_);
    // The back end flushes after every line, so a line reaches the file promptly.
    logger->flush_on(log_level_);
    spdlog::register_logger(logger);
    return logger;
}
