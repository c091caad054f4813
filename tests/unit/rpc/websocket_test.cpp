// JSON-RPC over WebSocket against Python's websocket client.
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "../descriptor_exhaustion.h"
#include "global/out_of_descriptors.h"
#include "io/rpc/jsonrpc_websocket.h"
#include "rpc_test_support.h"

#ifndef RPC_TEST_DIR
#error "RPC_TEST_DIR names the folder of the test scripts"
#endif

namespace {

// The server logs through the core: keep its work space out of $HOME.
class TempWorkspace : public ::testing::Environment {
public:
    // mkdtemp fills in the XXXXXX; if it fails, BRONTAL_WS is left unset and dir_ stays empty, so
    // TearDown removes nothing.
    void SetUp() override {
        char tmpl[] = "/tmp/brontal_rpc_test_XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) {
            dir_ = tmpl;
            ::setenv("BRONTAL_WS", tmpl, 1);
        }
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

private:
    std::string dir_;
};
// Registered during static initialisation so the workspace exists before any test builds a server;
// gtest takes ownership of the environment.
const auto* const kWorkspace = ::testing::AddGlobalTestEnvironment(new TempWorkspace);

// Runs the Python client with stderr merged into the returned text; status is the raw pclose
// result, 0 only when the script exits with 0, and -1 when popen fails.
std::string runPeer(const std::string& args, int& status) {
    const std::string cmd = "/usr/bin/python3 " RPC_TEST_DIR "/ws_client.py " + args + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    status = ::pclose(p);
    return out;
}

TEST(RpcWebSocket, PythonClientTextBinaryNotificationBatchNonJson) {
    // Port 0 lets the system choose a free port, which port() then reports.
    auto server = std::make_unique<JsonRpcWss>(std::make_shared<TestService>(), 0);
    const uint16_t port = server->port();
    ASSERT_NE(port, 0);
    // start blocks while serving, so it runs on its own thread until stop.
    std::thread th([&] { server->start(); });
    int status = 0;
    const std::string out = runPeer(std::to_string(port), status);
    server->stop();
    th.join();
    // The server is destroyed before the client's status is checked, so teardown also runs when
    // the check fails.
    server.reset();
    EXPECT_EQ(status, 0) << out;
}

// The start-up waits out a shortage of descriptors but gives up on a taken
// port: the error must tell the two apart.
TEST(RpcWebSocket, ConstructionErrorsTellATakenPortFromNoDescriptors) {
    JsonRpcWss first(std::make_shared<TestService>(), 0);
    try {
        // The first server still holds the port, so this construction must throw, with a code that
        // is not a descriptor shortage.
        JsonRpcWss second(std::make_shared<TestService>(), first.port());
        ADD_FAILURE() << "a taken port was listened on";
    } catch (const std::system_error& e) {
        EXPECT_FALSE(outOfDescriptors(e.code())) << e.what();
    }
    // While exhaustion is alive, construction must fail with an out-of-descriptors code instead.
    DescriptorExhaustion exhaustion;
    try {
        JsonRpcWss third(std::make_shared<TestService>(), 0);
        ADD_FAILURE() << "listened without a descriptor";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(outOfDescriptors(e.code())) << e.what();
    }
}

TEST(RpcWebSocket, OutOfDescriptorsAcceptsArePacedAndServingResumes) {
    if (const char* why = exhaustionUnsupported()) {
        GTEST_SKIP() << why;
    }
    auto server = std::make_unique<JsonRpcWss>(std::make_shared<TestService>(), 0);
    const uint16_t port = server->port();
    std::thread th([&] { server->start(); });
    // The client socket is made before the exhaustion, so it still gets a descriptor.
    const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(waiting, 0);
    ::testing::internal::CaptureStderr();
    DescriptorExhaustion exhaustion;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connection completes in the listen backlog even though the server cannot accept it yet.
    EXPECT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // For half a second each accept fails with error 24 (EMFILE on Linux); this gives the server
    // time to retry.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Releasing the descriptors returns how long they were held, the basis for the upper bound on
    // logged failures.
    const auto without = exhaustion.release();

    int status = 0;
    // After the release the client's run must succeed, which shows that serving resumed.
    const std::string out = runPeer(std::to_string(port), status);
    ::close(waiting);
    server->stop();
    th.join();
    server.reset();
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << out;
    const long failures = occurrences(reported, "asio handle_accept error: asio.system:24");
    EXPECT_GE(failures, 1) << reported.substr(0, 400);
    // paced turns the time without descriptors and a 100 ms step into the most failures allowed,
    // so accepts retried faster than that fail the test.
    EXPECT_LE(failures, DescriptorExhaustion::paced(without, std::chrono::milliseconds(100)))
        << reported.substr(0, 400);
}

}  // namespace
