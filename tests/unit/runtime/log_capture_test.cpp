// The runtime tests' capture of the "Brontal" log, with the logger's thread
// held back: lines logged before a capture was made never count in it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>

#include "core/core.h"
#include "support/runtime_test_support.h"

using runtime_test::LogCapture;

namespace {

// A sink that holds the logger's one back-end thread inside it until opened.
class GateSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    void waitEntered() {
        std::unique_lock<std::mutex> lock(gate_mtx_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(gate_mtx_);
            open_ = true;
        }
        cv_.notify_all();
    }

protected:
    void sink_it_(const spdlog::details::log_msg&) override {
        std::unique_lock<std::mutex> lock(gate_mtx_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void flush_() override {}

private:
    std::mutex gate_mtx_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

}  // namespace

TEST(LogCapture, CountsOnlyLinesLoggedAfterIt) {
    LogCapture earlier;  // the capture's sink is in place from here on
    auto brontal = Core::instance().getLogger("Brontal");
    auto gate = std::make_shared<GateSink>();
    auto holder = std::make_shared<spdlog::async_logger>("capture-gate", gate, spdlog::thread_pool(),
                                                         spdlog::async_overflow_policy::block);
    holder->info("hold the back end");
    gate->waitEntered();
    brontal->info("line of the previous case");

    // The gate opens once the new capture has queued a line behind the
    // previous case's, or has returned without doing so.
    std::atomic<bool> made{false};
    std::thread opener([&] {
        testing_support::waitFor([&] { return made.load() || spdlog::thread_pool()->queue_size() >= 2; });
        gate->open();
    });
    LogCapture log;
    made = true;
    opener.join();

    brontal->info("line of this case");
    EXPECT_EQ(log.count("line of the previous case"), 0);
    EXPECT_EQ(log.count("line of this case"), 1);
    EXPECT_EQ(earlier.count("line of the previous case"), 1);
}
