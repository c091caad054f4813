// JSON-RPC over WebSocket against Python's websocket client.
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <websocketpp/concurrency/basic.hpp>

#include "global/out_of_descriptors.h"
#include "io/rpc/jsonrpc_websocket.h"
#include "support/console_capture.h"
#include "support/descriptor_exhaustion.h"
#include "support/rpc_test_support.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "whole_line_log.h"

#ifndef RPC_TEST_DIR
#error "RPC_TEST_DIR names the folder of the test scripts"
#endif

namespace {

// The server logs through the core: keep its work space out of $HOME.
const testing_support::ProcessWorkspace kWorkspace("brontal_rpc_test");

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

// A server on an ephemeral port, its I/O loop on a thread of its own.
class RunningServer {
public:
    explicit RunningServer(const TcpServerLimits& limits = {})
        : server_(std::make_unique<JsonRpcWss>(std::make_shared<TestService>(), 0, limits)),
          thread_([this] { server_->start(); }) {}
    ~RunningServer() {
        server_->stop();
        thread_.join();
    }
    JsonRpcWss& operator*() { return *server_; }
    JsonRpcWss* operator->() { return server_.get(); }
    std::string peer(const std::string& mode, int& status) {
        return runPeer(std::to_string(server_->port()) + (mode.empty() ? "" : " " + mode), status);
    }

private:
    std::unique_ptr<JsonRpcWss> server_;
    std::thread thread_;
};

// The server sees a close a little after the peer made it.
using testing_support::waitFor;

// Opens the WebSocket session on a raw connection; false when the server
// did not switch protocols.
bool upgrade(RawClient& c) {
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!c.connected() || !c.sendAll(request.data(), request.size())) {
        return false;
    }
    std::string head;
    char ch = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c.fd(), &ch, 1, 0) == 1) head += ch;
    return head.rfind("HTTP/1.1 101", 0) == 0;
}

// A client's text message as it goes on the wire: masked, with a zero mask.
std::vector<char> textMessage(const std::string& text) {
    std::vector<char> message = {static_cast<char>(0x81)};
    if (text.size() < 126) {
        message.push_back(static_cast<char>(0x80 | text.size()));
    } else {
        message.insert(message.end(), {static_cast<char>(0x80 | 126), static_cast<char>(text.size() >> 8),
                                       static_cast<char>(text.size() & 0xff)});
    }
    message.insert(message.end(), 4, 0);
    message.insert(message.end(), text.begin(), text.end());
    return message;
}

TEST(RpcWebSocket, PythonClientTextBinaryNotificationBatchNonJson) {
    RunningServer server;
    ASSERT_NE(server->port(), 0);
    int status = 0;
    const std::string out = server.peer("", status);
    EXPECT_EQ(status, 0) << out;
}

// Idle connections beyond the limit used to take a descriptor each until the
// process had none left for any server.
TEST(RpcWebSocket, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    TcpServerLimits limits;
    limits.max_connections = 3;
    limits.idle_before_eviction = std::chrono::hours(1);  // however slow the machine
    RunningServer server(limits);
    int status = 0;
    const std::string out = server.peer("limit 3", status);
    EXPECT_EQ(status, 0) << out;
    const ConnectionGate& gate = server->connectionGate();
    EXPECT_GE(gate.refused(), 5u);
    EXPECT_GE(gate.warnings(), 1u);
    EXPECT_LT(gate.warnings(), gate.refused()) << "one warning per burst, not per connection";
    EXPECT_TRUE(waitFor([&] { return gate.active() == 0; })) << gate.active() << " still counted";
}

// Full, a new connection is served in place of the one idle longest (here
// any connection between requests counts as idle).
TEST(RpcWebSocket, WhenFullANewConnectionClosesTheIdleLongest) {
    TcpServerLimits limits;
    limits.max_connections = 3;
    limits.idle_before_eviction = std::chrono::milliseconds(0);
    RunningServer server(limits);
    int status = 0;
    const std::string out = server.peer("evict 3", status);
    EXPECT_EQ(status, 0) << out;
    const ConnectionGate& gate = server->connectionGate();
    EXPECT_EQ(gate.evicted(), 1u);
    EXPECT_EQ(gate.refused(), 0u);
}

// A request counts from its first bytes: a large one still arriving slowly
// is never the idle connection closed for new ones, though its connection
// was answered longest ago.
TEST(RpcWebSocket, ARequestStillArrivingIsNotClosedForNewConnections) {
    TcpServerLimits limits;
    limits.max_connections = 3;
    limits.idle_before_eviction = std::chrono::milliseconds(0);
    RunningServer server(limits);
    int status = 0;
    const std::string out = server.peer("slow 3", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_GE(server->connectionGate().evicted(), 3u);
}

// The payload of the server's next message (unmasked, shorter than 64 KiB);
// empty when none came before the client's watchdog.
std::string nextMessage(RawClient& c) {
    unsigned char head[4] = {};
    if (::recv(c.fd(), head, 2, MSG_WAITALL) != 2) {
        return {};
    }
    size_t size = head[1] & 0x7f;
    if (size == 126) {
        if (::recv(c.fd(), head + 2, 2, MSG_WAITALL) != 2) {
            return {};
        }
        size = static_cast<size_t>(head[2]) << 8 | head[3];
    }
    std::string payload(size, '\0');
    const ssize_t n = size == 0 ? 0 : ::recv(c.fd(), payload.data(), size, MSG_WAITALL);
    return n == static_cast<ssize_t>(size) ? payload : std::string();
}

// Sends `batch` again and again on a connection that never reads, until
// the server ends the connection or `count` batches went out; a send that
// waits longer than a second tries again, so every batch goes out whole.
void sendUnread(RawClient& c, const std::vector<char>& batch, size_t count, const ConnectionGate& gate) {
    const timeval wait{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    const auto watchdog = std::chrono::steady_clock::now() + testing_support::kWatchdog;
    for (size_t i = 0; i < count; ++i) {
        for (size_t at = 0; at < batch.size();) {
            const ssize_t n = ::send(c.fd(), batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<size_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || gate.active() == 0 ||
                       std::chrono::steady_clock::now() > watchdog) {
                return;
            }
        }
    }
}

// A request that stops or crawls once its first frame's header is in held
// its connection in use, and so the server's one slot, for as long as its
// peer liked. Past its bound it is closed and the slot serves the next
// client; a large request arriving steadily is served.
// So is a peer that sends requests and never reads their replies: the pause
// of its reading is bounded. A pause whose read ended on a whole message
// lost its bound to the next message (sizes on the wire that divide the
// server's read buffer of 16 KiB), and held the slot for ever.
TEST(RpcWebSocket, ARequestPastItsTimeBoundIsClosedAndGivesItsSlotBack) {
    TcpServerLimits limits;
    limits.max_connections = 1;
    limits.idle_before_eviction = std::chrono::hours(1);  // only the bound can free the slot
    limits.request_bounds = {std::chrono::milliseconds(1000), 1000, std::chrono::milliseconds(1000)};
    limits.max_pending_write = 64 * 1024;
    RunningServer server(limits);
    int status = 0;
    const std::string out = server.peer("crawl 200", status);
    EXPECT_EQ(status, 0) << out;

    const ConnectionGate& gate = server->connectionGate();
    const std::string blob = R"({"jsonrpc":"2.0","id":1,"method":"T.blob","params":[9999]})";
    const std::string status_request = R"({"jsonrpc":"2.0","id":7,"method":"T.status"})";
    for (const size_t wire : {64, 128, 256, 1024, 100}) {
        SCOPED_TRACE("requests of " + std::to_string(wire) + " bytes on the wire");
        ASSERT_TRUE(waitFor([&] { return gate.active() == 0; })) << "the slot of the row before";
        // Padded with blanks to the size; the header is 6 bytes, 8 from a
        // payload of 126 bytes on.
        const size_t header = wire < 126 + 6 ? 6 : 8;
        const std::vector<char> message = textMessage(blob + std::string(wire - header - blob.size(), ' '));
        ASSERT_EQ(message.size(), wire);
        std::vector<char> batch;
        while (batch.size() + wire <= 16384) {
            batch.insert(batch.end(), message.begin(), message.end());
        }
        {
            RawClient c(server->port());
            ASSERT_TRUE(upgrade(c));
            // Replies of some 10 KB each, 64 MB of them: more than the
            // sockets' buffers hold, however large they grow.
            sendUnread(c, batch, (64 << 20) / 10000 / (batch.size() / wire) + 1, gate);
            EXPECT_TRUE(waitFor([&] { return gate.active() == 0; })) << "the peer that never reads still holds the slot";
        }
        RawClient next(server->port());
        ASSERT_TRUE(upgrade(next));
        ASSERT_TRUE(next.sendAll(textMessage(status_request)));
        EXPECT_EQ(nextMessage(next), R"({"id":7,"jsonrpc":"2.0","result":true})");
    }
}

// The library's access log wrote an entry in five pieces: the lines of
// other servers printed at the same time came between them.
TEST(RpcWebSocket, AccessLogEntriesStayWholeAmongOtherWriters) {
    using Log = WholeLineLog<websocketpp::concurrency::basic, websocketpp::log::alevel>;
    Log access(websocketpp::log::alevel::all, websocketpp::log::channel_type_hint::access);
    access.set_channels(websocketpp::log::alevel::all);
    std::vector<std::function<void()>> writers;
    for (int w = 0; w < 3; ++w) {
        writers.push_back([w, &access] {
            const std::string text(3000, static_cast<char>('a' + w));
            for (int i = 0; i < 100; ++i) {
                access.write(websocketpp::log::alevel::connect, text);
            }
        });
    }
    int whole = 0;
    for (const std::string& line : testing_support::linesAmongOtherWriters(writers)) {
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[connect\] ([a-c])\1{2999})")))
            << line.substr(0, 80);
        ++whole;
    }
    EXPECT_EQ(whole, 300);
}

// A peer that sent requests and never read grew the reply queue without
// bound; an honest peer that reads late must still get every reply.
TEST(RpcWebSocket, ReplyQueueOfAPeerThatDoesNotReadStaysBounded) {
    TcpServerLimits limits;
    limits.max_pending_write = 64 * 1024;
    RunningServer server(limits);
    const size_t reply = 16384 + 64;  // one T.blob reply of the peer's with its JSON around it

    int status = 0;
    std::string out = server.peer("pipeline 300", status);  // 4.8 MB of replies, read only at the end
    EXPECT_EQ(status, 0) << out;

    out = server.peer("flood 4000", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("sent 4000"), std::string::npos) << "the server read every request: " << out;
    EXPECT_LE(server->peakQueuedBytes(), limits.max_pending_write + 2 * reply) << out;
    EXPECT_TRUE(waitFor([&] { return server->connectionGate().active() == 0; }));
}

// The server stopped and destroyed while a connection's reading is paused
// (the sanitizer build checks the teardown).
TEST(RpcWebSocket, StopsWhileAConnectionIsPaused) {
    TcpServerLimits limits;
    limits.max_pending_write = 64 * 1024;
    auto server = std::make_unique<RunningServer>(limits);
    RawClient c((*server)->port());
    ASSERT_TRUE(upgrade(c));

    // Small requests for large replies that are never read.
    const std::vector<char> message = textMessage(R"({"jsonrpc":"2.0","id":1,"method":"T.blob","params":[16384]})");
    for (int i = 0; i < 2000 && (*server)->peakQueuedBytes() <= limits.max_pending_write; ++i) {
        ASSERT_TRUE(c.sendAll(message));
    }
    EXPECT_TRUE(waitFor([&] { return (*server)->peakQueuedBytes() > limits.max_pending_write; }));
    server.reset();
}

// The start-up waits out a shortage of descriptors but gives up on a taken
// port: the error must tell the two apart.
TEST(RpcWebSocket, ConstructionErrorsTellATakenPortFromNoDescriptors) {
    JsonRpcWss first(std::make_shared<TestService>(), 0);
    try {
        JsonRpcWss second(std::make_shared<TestService>(), first.port());
        ADD_FAILURE() << "a taken port was listened on";
    } catch (const std::system_error& e) {
        EXPECT_FALSE(outOfDescriptors(e.code())) << e.what();
    }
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
    auto server = std::make_unique<RunningServer>();
    const uint16_t port = (*server)->port();
    const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(waiting, 0);
    ::testing::internal::CaptureStderr();
    DescriptorExhaustion exhaustion;
    EXPECT_TRUE(testing_support::connectSocket(waiting, port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto without = exhaustion.release();

    int status = 0;
    const std::string out = server->peer("", status);
    ::close(waiting);
    server.reset();
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << out;
    const long failures = occurrences(reported, "asio handle_accept error: asio.system:24");
    EXPECT_GE(failures, 1) << reported.substr(0, 400);
    EXPECT_LE(failures, DescriptorExhaustion::paced(without, std::chrono::milliseconds(100)))
        << reported.substr(0, 400);
}

}  // namespace
