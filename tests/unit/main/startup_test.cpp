// Start-up of one server: a taken port ends it, a shortage of descriptors is
// waited out. The file-transfer server stands for any of them.
#include "startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/file_transfer/file_server.h"
#include "support/descriptor_exhaustion.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// Short retry delay passed to startServer, so the wait for descriptors retries often within the
// 300 ms they stay exhausted.
constexpr std::chrono::milliseconds kBackoff{10};

// Each test starts the server through startFileServer, which counts attempts and keeps the server
// in server_ so it outlives the start call.
class StartServer : public ::testing::Test {
protected:
    // Returns to the directory captured when the fixture was built, so a change to the current
    // directory made during a test does not leak into later tests.
    void TearDown() override { fs::current_path(cwd_); }

    // Port 0 lets the system pick a free port; if FileServer's constructor throws, emplace leaves
    // server_ empty, ready for the next attempt.
    bool startFileServer() {
        return startServer(
            "file-transfer server", 0,
            [&]() {
                ++attempts_;
                server_.emplace(io_, 0, dir_.path());
            },
            give_up_, kBackoff);
    }

    TempDir dir_{"start-server"};
    // Captured when the fixture is built, before any test code runs.
    fs::path cwd_ = fs::current_path();
    IoService io_;
    std::optional<FileServer> server_;
    // Passed to startServer as the stop flag; setting it before the call must end the wait after
    // the first failed attempt.
    std::atomic<bool> give_up_{false};
    int attempts_ = 0;
};

TEST_F(StartServer, OutOfDescriptorsItTriesAgainUntilTheServerStarts) {
    if (const char* why = exhaustionUnsupported()) {
        GTEST_SKIP() << why;
    }
    ::testing::internal::CaptureStderr();
    // Held by pointer so the releaser thread can free the descriptors while startFileServer is
    // still retrying on this thread.
    auto exhaustion = std::make_unique<DescriptorExhaustion>();
    std::thread releaser([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        exhaustion->release();
    });
    // Blocks, retrying, until the releaser frees the descriptors about 300 ms in.
    const bool started = startFileServer();
    releaser.join();
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(started) << reported;
    ASSERT_TRUE(server_.has_value());
    EXPECT_NE(server_->port(), 0);
    // More than one attempt shows that the first failed for lack of descriptors rather than
    // succeeding at once.
    EXPECT_GT(attempts_, 1);
    // One line when it starts waiting and one when it is up, whatever the
    // number of attempts.
    EXPECT_EQ(occurrences(reported, "Cannot start the file-transfer server on port 0 yet: "), 1) << reported;
    EXPECT_NE(reported.find("Too many open files; trying again\n"), std::string::npos) << reported;
    EXPECT_NE(reported.find("The file-transfer server on port 0 started\n"), std::string::npos) << reported;
}

TEST_F(StartServer, AStopRequestEndsTheWaitForDescriptors) {
    if (const char* why = exhaustionUnsupported()) {
        GTEST_SKIP() << why;
    }
    // Set before the start, so the first failure from exhaustion must end the wait instead of
    // retrying.
    give_up_ = true;
    ::testing::internal::CaptureStderr();
    DescriptorExhaustion exhaustion;
    const bool started = startFileServer();
    exhaustion.release();
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(started);
    EXPECT_EQ(attempts_, 1);
    EXPECT_NE(reported.find("Cannot start the file-transfer server on port 0: stop requested\n"), std::string::npos)
        << reported;
}

TEST_F(StartServer, OtherFailuresEndTheStartAtOnce) {
    // Holds a real port so the first case collides with it.
    FileServer taken(io_, 0, dir_.path());
    const auto port = static_cast<short>(taken.port());
    struct Case {
        const char* what;
        std::function<void()> create;
        const char* reported;
    } cases[] = {
        {"a taken port", [&]() { server_.emplace(io_, port, dir_.path()); }, "Address already in use"},
        {"another exception", []() { throw std::runtime_error("no camera"); }, ": no camera\n"},
        {"anything else", []() { throw 42; }, "on port 0\n"},
    };
    // Each case must fail at its first attempt, since only a shortage of descriptors is retried;
    // the report names the error, the exception message, or for a throw that is no exception ends
    // with the port.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int attempts = 0;
        ::testing::internal::CaptureStderr();
        const bool started = startServer(
            "test server", 0,
            [&]() {
                ++attempts;
                c.create();
            },
            give_up_, kBackoff);
        const std::string reported = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(started);
        EXPECT_EQ(attempts, 1);
        EXPECT_NE(reported.find("Cannot start the test server on port 0"), std::string::npos) << reported;
        EXPECT_NE(reported.find(c.reported), std::string::npos) << reported;
    }
}

}  // namespace
