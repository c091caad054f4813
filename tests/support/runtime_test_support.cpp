#include "support/runtime_test_support.h"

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
    bool waitFor(const std::string& text, size_t from) {
        std::unique_lock<std::mutex> lock(lines_mtx_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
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

LogCapture::LogCapture() : sink_(processSink()), start_(sink_->lines().size()) {}

LogCapture::~LogCapture() = default;

bool LogCapture::waitFor(const std::string& text) {
    return sink_->waitFor(text, start_);
}

std::vector<std::string> LogCapture::lines() {
    static int serial = 0;
    const std::string marker = "-- capture marker " + std::to_string(++serial) + " --";
    Core::instance().getLogger("Brontal")->info(marker);
    sink_->waitFor(marker, start_);
    auto all = sink_->lines();
    std::vector<std::string> before;
    for (size_t i = start_; i < all.size(); ++i) {
        const std::string& l = all[i];
        if (l == marker) {
            break;
        }
        if (l.rfind("-- capture marker", 0) != 0) {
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
