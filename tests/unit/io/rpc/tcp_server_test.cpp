// The JSON-RPC TCP server against raw loopback clients.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io/rpc/asio_server.h"
#include "support/descriptor_exhaustion.h"
#include "support/rpc_test_support.h"
#include "support/wait.h"

namespace {

const std::string kStatus = R"({"jsonrpc":"2.0","id":1,"method":"T.status"})";
const std::string kStatusReply = R"({"id":1,"jsonrpc":"2.0","result":true})";

class RpcTcpServer : public ::testing::Test {
protected:
    void start(TcpServerLimits limits = {}) {
        io_ = std::make_shared<asio::io_context>();
        server_ = std::make_unique<TcpServer<JsonRpcCallBack>>(0, std::make_shared<TestService>(), io_, limits);
        // The daemon runs the context on a second thread as well.
        second_ = std::thread([io = io_] { runIoContext(*io); });
    }
    void TearDown() override {
        if (io_) io_->stop();
        if (second_.joinable()) second_.join();
        server_.reset();
    }
    uint16_t port() const { return server_->port(); }
    static bool answered(RawClient& c) {
        std::string reply;
        return c.sendAll(frame(kStatus)) && c.readFrame(reply) && reply == kStatusReply;
    }
    // Three connections, each answered once, in order.
    std::vector<std::unique_ptr<RawClient>> holdThree() {
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<RawClient>(port()));
            EXPECT_TRUE(answered(*held.back())) << "held " << i;
        }
        return held;
    }

    std::shared_ptr<asio::io_context> io_;
    std::unique_ptr<TcpServer<JsonRpcCallBack>> server_;
    std::thread second_;
};

TEST_F(RpcTcpServer, FramesInOneSegmentOrSplitGetOneReplyEach) {
    start();
    RawClient c(port());
    ASSERT_TRUE(c.connected());
    std::string reply;

    auto two = frame(R"({"jsonrpc":"2.0","id":1,"method":"T.echo","params":["a"]})");
    auto second = frame(R"({"jsonrpc":"2.0","id":2,"method":"T.echo","params":["b"]})");
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(c.sendAll(two));
    ASSERT_TRUE(c.readFrame(reply));
    EXPECT_EQ(reply, R"({"id":1,"jsonrpc":"2.0","result":"a"})");
    ASSERT_TRUE(c.readFrame(reply));
    EXPECT_EQ(reply, R"({"id":2,"jsonrpc":"2.0","result":"b"})");

    // One byte per write, and a frame far longer than one 1024-byte read.
    const std::string big(5000, 'x');
    const auto f = frame(R"({"jsonrpc":"2.0","id":3,"method":"T.echo","params":[")" + big + "\"]}");
    for (char byte : f) ASSERT_TRUE(c.sendAll(&byte, 1));
    ASSERT_TRUE(c.readFrame(reply));
    EXPECT_EQ(reply, R"({"id":3,"jsonrpc":"2.0","result":")" + big + "\"}");
}

TEST_F(RpcTcpServer, NotificationsNoiseAndEmptyFrames) {
    start();
    RawClient c(port());
    std::string reply;

    // Noise between frames is skipped without a reply.
    std::vector<char> bytes = {'x', 'y', 'z'};
    auto notification = frame(R"({"jsonrpc":"2.0","method":"T.status"})");
    auto empty = frame("");
    auto status = frame(kStatus);
    bytes.insert(bytes.end(), notification.begin(), notification.end());
    bytes.push_back('q');
    bytes.insert(bytes.end(), empty.begin(), empty.end());
    ASSERT_TRUE(c.sendAll(bytes));

    // The notification's reply is an empty frame; the empty frame is
    // answered at once, before any further byte arrives.
    ASSERT_TRUE(c.readFrame(reply));
    EXPECT_EQ(reply, "");
    ASSERT_TRUE(c.readFrame(reply));
    EXPECT_EQ(reply.rfind(R"({"error":{"code":-32700,"message":"parse error: )", 0), 0u) << reply;

    ASSERT_TRUE(c.sendAll(status));
    ASSERT_TRUE(c.readFrame(reply));
    EXPECT_EQ(reply, kStatusReply);
}

TEST_F(RpcTcpServer, HeaderOverTheCapClosesOnlyThatConnection) {
    start();
    RawClient other(port());
    RawClient c(port());
    const std::vector<char> header = {'S', 'O', 'F', '\xff', '\xff', '\xff', '\xff', 'a', 'b'};
    ASSERT_TRUE(c.sendAll(header));
    EXPECT_TRUE(c.closedByPeer());

    std::string reply;
    ASSERT_TRUE(other.sendAll(frame(kStatus)));
    ASSERT_TRUE(other.readFrame(reply));
    EXPECT_EQ(reply, kStatusReply);
}

// Sends `bytes` one at a time, `every` apart, until the server closes the
// connection; true when it did before they ran out.
bool closedWhileTrickling(RawClient& c, const std::vector<char>& bytes, std::chrono::milliseconds every) {
    for (char byte : bytes) {
        if (!c.sendAll(&byte, 1)) {
            return true;
        }
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(every.count())) > 0) {
            char buf[64];
            return ::recv(c.fd(), buf, sizeof buf, 0) <= 0;
        }
    }
    return false;
}

// A request that stops or crawls once begun held its connection busy, and
// so the server's one slot, for as long as its peer liked: the stall timer
// was moved out by every byte. Past its bound it is closed, and the slot
// serves the next client; a large request arriving steadily is served.
TEST_F(RpcTcpServer, ARequestPastItsTimeBoundIsClosedAndGivesItsSlotBack) {
    TcpServerLimits limits;
    limits.max_connections = 1;
    limits.idle_before_eviction = std::chrono::hours(1);  // only the bound can free the slot
    limits.request_bounds = {std::chrono::milliseconds(1000), 1000, std::chrono::milliseconds(1000)};
    start(limits);
    const auto request = frame(R"({"jsonrpc":"2.0","id":9,"method":"T.echo","params":[")" + std::string(300, 'z') +
                               "\"]}");
    struct Row {
        const char* name;
        size_t sent_at_once;                    // bytes of the request sent first
        std::chrono::milliseconds every;        // then one byte this often (0: nothing more)
    };
    const std::vector<Row> rows = {
        {"stops after one header byte", 1, std::chrono::milliseconds(0)},
        {"a header byte every 400 ms", 1, std::chrono::milliseconds(400)},
        {"stops in its body", 20, std::chrono::milliseconds(0)},
        {"a body byte every 200 ms", 20, std::chrono::milliseconds(200)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::waitFor([&] { return server_->connectionGate().active() == 0; });
        RawClient slow(port());
        ASSERT_TRUE(slow.sendAll(request.data(), row.sent_at_once));
        if (row.every.count() == 0) {
            EXPECT_TRUE(slow.closedByPeer());
        } else {
            const std::vector<char> rest(request.begin() + static_cast<long>(row.sent_at_once), request.end());
            EXPECT_TRUE(closedWhileTrickling(slow, rest, row.every));
        }
        testing_support::waitFor([&] { return server_->connectionGate().active() == 0; });
        RawClient fresh(port());
        EXPECT_TRUE(answered(fresh)) << "the slot was not given back";
    }

    // 400 KB at about 100 KB/s, a hundred times the bound's rate.
    testing_support::waitFor([&] { return server_->connectionGate().active() == 0; });
    RawClient steady(port());
    const std::string big(400000, 's');
    const auto large = frame(R"({"jsonrpc":"2.0","id":10,"method":"T.echo","params":[")" + big + "\"]}");
    for (size_t at = 0; at < large.size(); at += 4096) {
        ASSERT_TRUE(steady.sendAll(large.data() + at, std::min<size_t>(4096, large.size() - at)));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    std::string reply;
    ASSERT_TRUE(steady.readFrame(reply)) << "the steady request's connection was closed";
    EXPECT_EQ(reply, R"({"id":10,"jsonrpc":"2.0","result":")" + big + "\"}");
}

TEST_F(RpcTcpServer, ConnectCloseCyclesKeepDescriptorsStable) {
    start();
    {
        RawClient warm(port());
        std::string reply;
        ASSERT_TRUE(warm.sendAll(frame(kStatus)));
        ASSERT_TRUE(warm.readFrame(reply));
    }
    const size_t before = openDescriptors();
    for (int i = 0; i < 2000; ++i) {
        RawClient c(port());
        ASSERT_TRUE(c.connected()) << "cycle " << i;
        if (i % 2 == 0) {
            std::string reply;
            ASSERT_TRUE(c.sendAll(frame(kStatus)));
            ASSERT_TRUE(c.readFrame(reply));
        }
    }
    // The server closes its side as it sees each close; wait for it.
    testing_support::waitFor([&] { return openDescriptors() <= before + 2; });
    EXPECT_LE(openDescriptors(), before + 2);
}

TEST_F(RpcTcpServer, ClientThatNeverReadsStopsBeingRead) {
    TcpServerLimits limits;
    limits.max_pending_write = 256 * 1024;
    start(limits);
    RawClient c(port());
    ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
    // Each request asks for a 64 KiB reply; unbounded, 4000 of them would
    // queue 256 MiB in the server. The requests (32 MB in all) are more than
    // the kernel's socket buffers hold, so sending stalls once the server
    // stops reading.
    const std::string pad(8000, ' ');
    const auto f = frame(R"({"jsonrpc":"2.0","id":1,"method":"T.blob","params":[65536]})" + pad);
    int sent = 0;
    auto idle_since = std::chrono::steady_clock::now();
    while (sent < 4000 && std::chrono::steady_clock::now() - idle_since < std::chrono::milliseconds(500)) {
        ssize_t k = ::send(c.fd(), f.data(), f.size(), MSG_NOSIGNAL);
        if (k == static_cast<ssize_t>(f.size())) {
            ++sent;
            idle_since = std::chrono::steady_clock::now();
        } else if (k > 0) {
            ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) & ~O_NONBLOCK);
            ASSERT_TRUE(c.sendAll(f.data() + k, f.size() - static_cast<size_t>(k)));
            ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
            ++sent;
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_LT(sent, 4000);
    // The server is still in order: once the client reads, replies come.
    ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) & ~O_NONBLOCK);
    std::string reply;
    for (int i = 0; i < std::min(sent, 20); ++i) {
        ASSERT_TRUE(c.readFrame(reply)) << i;
        ASSERT_EQ(reply.size(), 65536u + 36u) << i;
    }
}

// A client that sends requests and stops taking the replies is bounded by
// the rate at which it takes them, counted as they leave the send queue:
// the kernel took a buffer's worth at once, which is no progress of the
// peer. It is closed, without reading, and its slot comes back.
TEST_F(RpcTcpServer, AClientThatStopsTakingItsRepliesIsClosed) {
    TcpServerLimits limits;
    limits.max_pending_write = 256 * 1024;
    limits.request_bounds = {std::chrono::milliseconds(1000), 1000, std::chrono::milliseconds(1000)};
    start(limits);
    RawClient c(port());
    // Its receive buffer takes little, as the bounds are scaled down.
    const int small = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
    const auto f = frame(R"({"jsonrpc":"2.0","id":1,"method":"T.blob","params":[65536]})");
    // Until the server stops reading: its replies are then over the bound.
    auto idle_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - idle_since < std::chrono::milliseconds(500)) {
        const ssize_t k = ::send(c.fd(), f.data(), f.size(), MSG_NOSIGNAL);
        if (k > 0) {
            idle_since = std::chrono::steady_clock::now();
        } else if (k < 0 && errno != EAGAIN) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const bool closed = testing_support::waitFor([&] {
        pollfd p{c.fd(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
    });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(testing_support::waitFor([&] { return server_->connectionGate().active() == 0; }));
}

// Idle connections beyond the limit used to take a descriptor each until the
// process had none left for any server.
TEST_F(RpcTcpServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    TcpServerLimits limits;
    limits.max_connections = 3;
    limits.idle_before_eviction = std::chrono::hours(1);  // however slow the machine
    start(limits);
    std::vector<std::unique_ptr<RawClient>> held = holdThree();
    ASSERT_FALSE(HasFailure());
    std::vector<std::unique_ptr<RawClient>> extra;
    for (int i = 0; i < 20; ++i) {
        extra.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(extra.back()->connected()) << "extra " << i;
    }
    for (size_t i = 0; i < extra.size(); ++i) {
        ASSERT_TRUE(extra[i]->closedByPeer()) << "extra " << i << " was served";
    }
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_TRUE(answered(*held[i])) << "held " << i;
    }
    const ConnectionGate& gate = server_->connectionGate();
    EXPECT_EQ(gate.refused(), 20u);
    EXPECT_GE(gate.warnings(), 1u);
    EXPECT_LT(gate.warnings(), gate.refused()) << "one warning per burst, not per connection";

    // A slot comes back once the server has seen the close.
    held.pop_back();
    testing_support::waitFor([&] { return gate.active() <= 2; });
    EXPECT_EQ(gate.active(), 2u);
    RawClient fresh(port());
    EXPECT_TRUE(answered(fresh));
}

// Full, a new connection is served in place of the one idle longest (here
// any connection between requests counts as idle); one that has just been
// answered is the last to go.
TEST_F(RpcTcpServer, WhenFullANewConnectionClosesTheIdleLongest) {
    TcpServerLimits limits;
    limits.max_connections = 3;
    limits.idle_before_eviction = std::chrono::milliseconds(0);
    start(limits);
    std::vector<std::unique_ptr<RawClient>> held = holdThree();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(answered(*held[0]));  // now the most recently used
    RawClient fresh(port());
    EXPECT_TRUE(answered(fresh));
    EXPECT_TRUE(held[1]->closedByPeer());
    EXPECT_TRUE(answered(*held[0]));
    EXPECT_TRUE(answered(*held[2]));
    const ConnectionGate& gate = server_->connectionGate();
    EXPECT_EQ(gate.evicted(), 1u);
    EXPECT_EQ(gate.refused(), 0u);
    EXPECT_EQ(gate.active(), 3u);
}

// A request counts from its first byte: a large one still arriving slowly is
// never the idle connection closed for a flood, though its connection was
// answered longest ago.
TEST_F(RpcTcpServer, ARequestStillArrivingIsNotClosedForNewConnections) {
    TcpServerLimits limits;
    limits.max_connections = 3;
    limits.idle_before_eviction = std::chrono::milliseconds(0);
    start(limits);
    std::vector<std::unique_ptr<RawClient>> held = holdThree();
    ASSERT_FALSE(HasFailure());
    RawClient& slow = *held[0];

    const std::string big(20000, 'y');
    const auto request = frame(R"({"jsonrpc":"2.0","id":7,"method":"T.echo","params":[")" + big + "\"]}");
    // A whole request and the first bytes of the large one in one segment:
    // once its reply is back, the server has read where the large one begins.
    std::vector<char> first = frame(kStatus);
    const size_t slice = 400;
    first.insert(first.end(), request.begin(), request.begin() + slice);
    ASSERT_TRUE(slow.sendAll(first));
    std::string reply;
    ASSERT_TRUE(slow.readFrame(reply));
    ASSERT_EQ(reply, kStatusReply);

    std::vector<std::unique_ptr<RawClient>> flood;
    for (size_t at = slice; at < request.size(); at += slice) {
        flood.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(answered(*flood.back())) << "flood " << flood.size();
        ASSERT_TRUE(slow.sendAll(request.data() + at, std::min(slice, request.size() - at)));
    }
    ASSERT_TRUE(slow.readFrame(reply)) << "the slow request's connection was closed";
    EXPECT_EQ(reply, R"({"id":7,"jsonrpc":"2.0","result":")" + big + "\"}");
    EXPECT_GE(server_->connectionGate().evicted(), flood.size());
}

TEST(RpcTcpServerBind, PortInUseThrows) {
    auto io = std::make_shared<asio::io_context>();
    TcpServer<JsonRpcCallBack> first(0, std::make_shared<TestService>(), io);
    EXPECT_THROW(TcpServer<JsonRpcCallBack>(first.port(), std::make_shared<TestService>(), io), asio::system_error);
    io->stop();
}

}  // namespace
