// JSON-RPC over WebSocket against Python's websocket client.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "io/rpc/jsonrpc_websocket.h"
#include "rpc_test_support.h"

#ifndef RPC_TEST_DIR
#error "RPC_TEST_DIR names the folder of the test scripts"
#endif

namespace {

// The server logs through the core: keep its work space out of $HOME.
class TempWorkspace : public ::testing::Environment {
public:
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
const auto* const kWorkspace = ::testing::AddGlobalTestEnvironment(new TempWorkspace);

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
    auto server = std::make_unique<JsonRpcWss>(std::make_shared<TestService>(), 0);
    const uint16_t port = server->port();
    ASSERT_NE(port, 0);
    std::thread th([&] { server->start(); });
    int status = 0;
    const std::string out = runPeer(std::to_string(port), status);
    server->stop();
    th.join();
    server.reset();
    EXPECT_EQ(status, 0) << out;
}

TEST(RpcWebSocket, PortInUseThrows) {
    JsonRpcWss first(std::make_shared<TestService>(), 0);
    EXPECT_ANY_THROW(JsonRpcWss(std::make_shared<TestService>(), first.port()));
}

}  // namespace
