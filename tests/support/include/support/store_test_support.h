#pragma once

// A private work space for the process (the core's log goes there) and a
// sink that records what the daemon's loggers write, so a test can check
// the lines it expects.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/core.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace records_test {

namespace fs = std::filesystem;

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // Blocks until the marker has come through; the loggers' single back-end
    // thread delivers in order, so every earlier line has come through too.
    void waitFor(const std::string& marker) {
        std::unique_lock<std::mutex> lock(mutex_);
        seen_.wait(lock, [&] {
            for (const auto& l : lines_) {
                if (l.find(marker) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string level = spdlog::level::to_string_view(msg.level).data();
        lines_.push_back(level + " " + std::string(msg.payload.data(), msg.payload.size()));
        seen_.notify_all();
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
    std::condition_variable_any seen_;
};

inline std::shared_ptr<CaptureSink>& captureSink() {
    static auto sink = std::make_shared<CaptureSink>();
    return sink;
}

inline fs::path& workspace() {
    static fs::path ws;
    return ws;
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        workspace_ = std::make_unique<testing_support::ProcessWorkspace>("brontal-records");
        workspace() = workspace_->path();
        // Before any use of the loggers, so the back end never sees the
        // sink list change.
        for (const char* name : {"database", "Brontal"}) {
            Core::instance().getLogger(name)->sinks().push_back(captureSink());
        }
    }
    void TearDown() override { workspace_.reset(); }

private:
    std::unique_ptr<testing_support::ProcessWorkspace> workspace_;
};

// The lines that the loggers have written since the last call, without the
// marker used to wait for them.
inline std::vector<std::string> takeLines() {
    static int serial = 0;
    const std::string marker = "records-test-marker-" + std::to_string(++serial);
    LOG_INFO("database", "{}", marker);
    LOG_INFO("Brontal", "{}", marker);
    captureSink()->waitFor(marker);
    // The marker of the other logger may still be on its way.
    std::vector<std::string> out;
    for (const auto& l : captureSink()->lines()) {
        if (l.find("records-test-marker-") == std::string::npos) {
            out.push_back(l);
        }
    }
    captureSink()->clear();
    return out;
}

using testing_support::readFile;
using testing_support::writeFile;

}  // namespace records_test
