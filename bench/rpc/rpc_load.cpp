// Load driver for the JSON-RPC transports: closed-loop throughput over
// several connections, open-loop round-trip latency at a fixed rate, and
// the server's memory over a long run.
//
//   rpc_load [--port P] [--ws] [--pid PID] [--method NAME]
//            [--connections N] [--seconds S] [--rate R] [--requests N]
//
// Without --port it starts an in-process server (TCP on an ephemeral port,
// its I/O context run by two threads as in the daemon; WebSocket on its own
// thread) whose table answers the method with a constant, so the figures are
// the transports' own cost. With --port it drives a running daemon on
// 127.0.0.1 (30200 for TCP, 30201 with --ws); --pid names the daemon for
// the memory figure.
//
//   rpc_load --hold N [--ws] [--port P] [--calls M]
//
// holds N idle connections (WebSocket ones with their handshake sent) and
// reports how many the server closed at once, and the median latency of M
// calls on a connection opened before them, as a ratio to the median of M
// calls before they were opened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_limit.h"
#include "io/rpc/asio_server.h"
#include "io/rpc/jsonrpc_service.h"
#include "io/rpc/jsonrpc_websocket.h"
#include "message.h"
#include "support/net.h"
#include "raw_rpc_connection.h"

namespace {

using bench::Connection;
using bench::upgradeRequest;
using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    bool ws = false;
    int pid = 0;
    std::string method = "VisionLineLaser.getLaserStatus";
    int connections = 8;
    double seconds = 5;
    int rate = 1000;
    long requests = 1000000;
    int hold = 0;
    long calls = 2000;
};

class BenchService : public JsonRpcService {
public:
    explicit BenchService(const std::string& method) {
        Add(method, jsonrpccxx::GetHandle(std::function<bool()>([] { return true; })), {});
    }
};

long rssKiB(int pid) {
    std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

std::string request(long id, const std::string& method) {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":")" + method + "\"}";
}

double throughput(const Options& o) {
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    const auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
    const auto t0 = Clock::now();
    for (int c = 0; c < o.connections; ++c) {
        threads.emplace_back([&, c] {
            Connection conn(o.port, o.ws);
            long n = 0;
            const std::string req = request(c, o.method);
            while (Clock::now() < end) {
                conn.send(req);
                conn.receive();
                ++n;
            }
            done += n;
        });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(done.load()) / secs;
}

void latency(const Options& o) {
    Connection conn(o.port, o.ws);
    const std::string req = request(1, o.method);
    const std::vector<double> rtt = bench::roundTripsAtRate(o.rate, o.seconds, [&] {
        conn.send(req);
        conn.receive();
    });
    std::printf("  latency at %d req/s over %zu requests: p50 %.0f us, p99 %.0f us, max %.0f us\n", o.rate, rtt.size(),
                bench::percentile(rtt, 0.50), bench::percentile(rtt, 0.99), rtt.back());
}

void memory(const Options& o, int pid) {
    Options m = o;
    const long before = rssKiB(pid);
    std::atomic<long> left{o.requests};
    std::vector<std::thread> threads;
    for (int c = 0; c < o.connections; ++c) {
        threads.emplace_back([&] {
            Connection conn(m.port, m.ws);
            const std::string req = request(7, m.method);
            while (left.fetch_sub(1) > 0) {
                conn.send(req);
                conn.receive();
            }
        });
    }
    for (auto& t : threads) t.join();
    std::printf("  memory over %ld requests: server RSS %ld KiB before, %ld KiB after\n", o.requests, before,
                rssKiB(pid));
}

double medianCallMicros(Connection& conn, const Options& o) {
    const std::string req = request(1, o.method);
    std::vector<double> rtt;
    for (long i = 0; i < o.calls; ++i) {
        const auto t = Clock::now();
        conn.send(req);
        conn.receive();
        rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    std::sort(rtt.begin(), rtt.end());
    return rtt[rtt.size() / 2];
}

// Idle connections that the server did not close: a refused one reads as
// ended (or reset); one it holds stays open (a WebSocket one after its 101).
void hold(const Options& o) {
    Connection measured(o.port, o.ws);
    const double floor = medianCallMicros(measured, o);

    std::vector<int> fds;
    const std::string opening = o.ws ? upgradeRequest(o.port) : std::string();
    for (int i = 0; i < o.hold; ++i) {
        const int fd = testing_support::connectLoopback(o.port);
        if (fd < 0) {
            std::perror("connect");
            break;
        }
        if (!opening.empty()) (void)::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Refusals come as the server accepts; count until a second passes
    // without a new one.
    std::vector<bool> ended(fds.size(), false);
    size_t refused = 0;
    auto last_change = Clock::now();
    while (Clock::now() - last_change < std::chrono::seconds(1)) {
        std::vector<pollfd> polled;
        std::vector<size_t> index;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!ended[i]) {
                polled.push_back({fds[i], POLLIN, 0});
                index.push_back(i);
            }
        }
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents == 0) continue;
            char buf[512];
            const ssize_t n = ::recv(polled[k].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;  // the handshake's answer: held
            ended[index[k]] = true;
            ++refused;
            last_change = Clock::now();
        }
    }
    const double held = medianCallMicros(measured, o);
    std::printf("  %zu idle connections opened, %zu closed at once by the server, %zu held\n", fds.size(), refused,
                fds.size() - refused);
    std::printf("  median of %ld calls on an open connection: %.0f us without them, %.0f us while held (ratio %.2f)\n",
                o.calls, floor, held, held / floor);
    for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port") o.port = std::atoi(next());
        else if (a == "--ws") o.ws = true;
        else if (a == "--pid") o.pid = std::atoi(next());
        else if (a == "--method") o.method = next();
        else if (a == "--connections") o.connections = std::atoi(next());
        else if (a == "--seconds") o.seconds = std::atof(next());
        else if (a == "--rate") o.rate = std::atoi(next());
        else if (a == "--requests") o.requests = std::atol(next());
        else if (a == "--hold") o.hold = std::atoi(next());
        else if (a == "--calls") o.calls = std::atol(next());
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }

    std::shared_ptr<asio::io_context> io;
    std::unique_ptr<TcpServer<JsonRpcCallBack>> tcp;
    std::unique_ptr<JsonRpcWss> wss;
    std::thread second, ws_thread;
    const bool self = o.port == 0;
    if (o.hold > 0) {
        raiseDescriptorLimit();  // the held connections are this process's too
    }
    if (self) {
        // The WebSocket server logs through the core: keep its work space
        // out of $HOME unless one is chosen.
        ::setenv("BRONTAL_WS", "/tmp/rpc_load_ws", 0);
        auto service = std::make_shared<BenchService>(o.method);
        io = std::make_shared<asio::io_context>();
        tcp = std::make_unique<TcpServer<JsonRpcCallBack>>(0, service, io);
        second = std::thread([io] { runIoContext(*io); });
        wss = std::make_unique<JsonRpcWss>(service, 0);
        ws_thread = std::thread([&] { wss->start(); });
        o.port = o.ws ? wss->port() : tcp->port();
    }

    std::printf("%s transport, %s server, method %s\n", o.ws ? "WebSocket" : "TCP (SOF)",
                self ? "in-process" : "external", o.method.c_str());
    if (o.hold > 0) {
        if (self) std::printf("  connection limit per server: %zu\n", serverConnectionLimit());
        hold(o);
    } else {
        std::printf("  throughput over %d connections: %.0f requests/s\n", o.connections, throughput(o));
        latency(o);
        memory(o, self ? 0 : o.pid);
    }

    if (self) {
        io->stop();
        wss->stop();
        second.join();
        ws_thread.join();
    }
    return 0;
}
