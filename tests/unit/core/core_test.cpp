#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>

#include "core/core.h"
#include "core/request_peer.h"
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

// A host may call over one loopback address and connect from another: all
// of them are one host; any other address is only itself.
TEST(RequestPeer, LoopbackAddressesAreOneHost) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "::1", true},
        {"127.0.0.2", "127.255.0.9", true},
        {"::ffff:127.0.0.1", "::1", true},
        {"10.0.0.7", "10.0.0.7", true},
        {"10.0.0.7", "::ffff:10.0.0.7", true},
        {"fe80::1", "fe80:0::1", true},
        {"10.0.0.7", "10.0.0.8", false},
        {"10.0.0.7", "127.0.0.1", false},
        {"::1", "::2", false},
        {"::ffff:10.0.0.7", "::1", false},
        {"", "", false},
        {"", "127.0.0.1", false},
        {"host", "host", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameHost(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(sameHost(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}
