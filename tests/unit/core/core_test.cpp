#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>

#include "core/core.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(Workspace, ChosenFromTheEnvironment) {
    const std::string cwd = fs::current_path().string();
    struct Case {
        const char* ws;
        const char* home;
        std::string expected;
    } cases[] = {
        {"/data/ws", "/home/op", "/data/ws"},
        {nullptr, "/home/op", "/home/op/brontal_ws"},
        {nullptr, nullptr, "/root/brontal_ws"},
        {"", "/home/op", ""},
        {"/data/ws/", nullptr, "/data/ws/"},
        {"rel/ws", "/home/op", cwd + "/rel/ws"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(workspaceFromEnvironment(c.ws, c.home), c.expected)
            << (c.ws ? c.ws : "(unset)") << " / " << (c.home ? c.home : "(unset)");
    }
}

using testing_support::readFile;

// The whole core in a child process: the singleton creates its directories
// and logger once per process.
[[noreturn]] void runCoreInChild(const fs::path& ws) {
    ::setenv("BRONTAL_WS", ws.c_str(), 1);
    auto& core = Core::instance();
    bool ok = core.getWorkspace() == ws.string() && core.getDatabaseName() == ws.string() + "/db/brontal.db";
    for (const char* sub : {"config", "log", "db"}) {
        ok = ok && fs::is_directory(ws / sub);
    }
    // Same logger for two threads asking at once.
    Logger a;
    Logger b;
    std::thread t1([&] { a = core.getLogger("database"); });
    std::thread t2([&] { b = core.getLogger("database"); });
    t1.join();
    t2.join();
    ok = ok && a && a == b;
    LOG_DEBUG("Brontal", "never-written-debug-line");
    LOG_INFO("Brontal", "info line {}", 42);
    // The process's directory moves later; the log must stay put.
    fs::current_path("/");
    LOG_WARNING("database", "warning line");
    spdlog::shutdown();
    std::exit(ok ? 0 : 1);
}

TEST(VisionCoreDeathTest, CreatesWorkspaceAndLogs) {
    const testing_support::TempDir root("brontal-core");
    const fs::path ws = fs::path(root.path()) / "fresh" / "ws";
    EXPECT_EXIT(runCoreInChild(ws), ::testing::ExitedWithCode(0), "");
    const std::string log = readFile(ws / "log" / "brontal.log");
    EXPECT_EQ(log.find("never-written-debug-line"), std::string::npos);
    EXPECT_NE(log.find("INFO Brontal - core_test.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find(" info line 42"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING database - core_test.cpp:"), std::string::npos) << log;
    // "%D %H:%M:%S.%f": month/day/two-digit year and six digits of microseconds.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[\d+\] INFO)")))
        << log;
}
