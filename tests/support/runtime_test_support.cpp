#include "support/runtime_test_support.h"

#include <atomic>

#include "core/core.h"
#include "support/temp_dir.h"

namespace runtime_test {

namespace {

// Before main: the core reads BRONTAL_WS once, on its first use.
const testing_support::ProcessWorkspace kWorkspace("brontal-runtime", "ws");

}  // namespace

const std::string& workspace() {
    return kWorkspace.path();
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(lines_mtx_);
        return lines_;
    }
    // The index of the first line at or after `from` that contains `text`,
    // once it has been logged; -1 when the watchdog ran out first.
    long waitFor(const std::string& text, size_t from) {
        std::unique_lock<std::mutex> lock(lines_mtx_);
        long found = -1;
        cv_.wait_for(lock, testing_support::kWatchdog, [&] {
            for (size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].find(text) != std::string::npos) {
                    found = static_cast<long>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        {
            std::lock_guard<std::mutex> lock(lines_mtx_);
            lines_.emplace_back(msg.payload.data(), msg.payload.size());
        }
        cv_.notify_all();
    }
    void flush_() override {}

private:
    std::mutex lines_mtx_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// One sink for the process, added before the first capture: the logger's
// back-end thread reads its sink list without a lock, so it is never changed
// again while lines may be in flight.
std::shared_ptr<LogCapture::Sink> LogCapture::processSink() {
    static std::shared_ptr<Sink> sink = [] {
        auto s = std::make_shared<Sink>();
        auto logger = Core::instance().getLogger("Brontal");
        logger->sinks().push_back(s);
        logger->set_level(spdlog::level::debug);
        return s;
    }();
    return sink;
}

namespace {

const char kMarkerPrefix[] = "-- capture marker ";

// Logs a line no test logs itself, for the capture to find in the sink.
std::string logMarker() {
    static std::atomic<int> serial{0};
    const std::string marker = kMarkerPrefix + std::to_string(++serial) + " --";
    Core::instance().getLogger("Brontal")->info(marker);
    return marker;
}

}  // namespace

// The logger writes from its own thread: a line logged before this capture
// may reach the sink after the constructor has begun. The back end takes
// lines in the order they were logged, so the capture starts after a marker
// of its own, once that marker has come through.
LogCapture::LogCapture() : sink_(processSink()), start_(0) {
    const long at = sink_->waitFor(logMarker(), 0);
    start_ = at >= 0 ? static_cast<size_t>(at) + 1 : sink_->lines().size();
}

LogCapture::~LogCapture() = default;

bool LogCapture::waitFor(const std::string& text) {
    return sink_->waitFor(text, start_) >= 0;
}

std::vector<std::string> LogCapture::lines() {
    const std::string marker = logMarker();
    sink_->waitFor(marker, start_);
    auto all = sink_->lines();
    std::vector<std::string> before;
    for (size_t i = start_; i < all.size(); ++i) {
        const std::string& l = all[i];
        if (l == marker) {
            break;
        }
        if (l.rfind(kMarkerPrefix, 0) != 0) {
            before.push_back(l);
        }
    }
    return before;
}

int LogCapture::count(const std::string& text) {
    int n = 0;
    for (const auto& l : lines()) {
        n += l.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

}  // namespace runtime_test
