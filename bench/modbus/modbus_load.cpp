// Load driver for the Modbus slave on loopback, over a stand-in runtime.
//
// Throughput: one client reads holding registers 200 to 502 (three requests
// of at most 125 registers) as fast as the slave answers, each answered after
// a full update of the line-laser map.
//
// Latency beside another peer, for the same number of seconds each: the
// client's request latency alone (the floor); beside a peer that sends its
// request one byte every 0.4 s; beside a peer that sends valid requests as
// fast as it is answered (the share of the one polling thread that any busy
// client takes); beside a peer that sends nothing but requests the slave
// refuses; beside a peer that connects again and again beyond the slave's
// connection limit. Each figure is given as a ratio to the floor of the same
// run.
//
//   modbus_load [seconds] [port]
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "io/modbus_slave/modbus_adaptation_linelaser.h"
#include "io/modbus_slave/modbus_slave.h"
#include "support/fake_vision_linelaser.h"
#include "support/net.h"

namespace {

using Clock = std::chrono::steady_clock;

// Small, so that the surplus case fills it with a few idle connections.
constexpr size_t kConnectionLimit = 4;

int connectRaw(int port) {
    return testing_support::connectLoopback(port, true);
}

// The longest request there is (write 123 registers, 259 bytes): at one byte
// every 0.4 s it stays incomplete for 103 s, longer than any run.
std::vector<uint8_t> longWrite() {
    const int count = MODBUS_MAX_WRITE_REGISTERS;
    std::vector<uint8_t> f = {0, 1, 0, 0, 0, static_cast<uint8_t>(7 + 2 * count), 255, MODBUS_FC_WRITE_MULTIPLE_REGISTERS,
                              0x0F, 0xA0, 0, static_cast<uint8_t>(count), static_cast<uint8_t>(2 * count)};
    f.resize(f.size() + 2 * count, 0);
    return f;
}

// A peer that misbehaves on its own thread until the run ends.
class Peer {
public:
    enum class Kind { ByteEvery400ms, ValidRequests, RefusedRequests, SurplusConnections };

    Peer(int port, Kind kind) : port_(port), fd_(connectRaw(port)) {
        thread_ = std::thread([this, kind] {
            if (kind == Kind::ByteEvery400ms) {
                dribble();
            } else if (kind == Kind::ValidRequests) {
                // Holding registers 200 to 324; the answer is 259 bytes.
                repeat({0, 3, 0, 0, 0, 6, 255, MODBUS_FC_READ_HOLDING_REGISTERS, 0, 200, 0, 125}, 259);
            } else if (kind == Kind::RefusedRequests) {
                // A function code the slave does not serve: an exception answer.
                repeat({0, 2, 0, 0, 0, 2, 255, 0x41}, 9);
            } else {
                knock();
            }
        });
    }
    ~Peer() {
        done_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    long actions() const { return actions_; }

private:
    void dribble() {
        const std::vector<uint8_t> f = longWrite();
        for (size_t i = 0; i < f.size() && !done_; ++i) {
            if (send(fd_, &f[i], 1, MSG_NOSIGNAL) != 1) return;
            ++actions_;
            for (int t = 0; t < 40 && !done_; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Fills the slave's remaining places with idle connections, then connects
    // again and again: each new connection is closed at once.
    void knock() {
        std::vector<int> idle;
        while (idle.size() + 2 < kConnectionLimit && !done_) {
            const int fd = connectRaw(port_);
            if (answered(fd)) {
                idle.push_back(fd);
            } else {
                close(fd);
            }
        }
        while (!done_) {
            const int fd = connectRaw(port_);
            if (fd >= 0 && !answered(fd)) ++actions_;
            close(fd);
        }
        for (const int fd : idle) close(fd);
    }
    static bool answered(int fd) {
        const uint8_t request[] = {0, 4, 0, 0, 0, 6, 255, MODBUS_FC_READ_HOLDING_REGISTERS, 0, 0, 0, 1};
        uint8_t reply[11];
        return fd >= 0 && send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
               recv(fd, reply, sizeof reply, MSG_WAITALL) == sizeof reply;
    }
    void repeat(const std::vector<uint8_t>& request, ssize_t reply_size) {
        uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!done_) {
            if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
            if (recv(fd_, reply, static_cast<size_t>(reply_size), MSG_WAITALL) != reply_size) return;
            ++actions_;
        }
    }

    const int port_;
    int fd_;
    std::atomic<bool> done_{false};
    std::atomic<long> actions_{0};
    std::thread thread_;
};

struct Latency {
    double median_us;
    double p99_us;
    size_t requests;
};

// One request of the client at a time for `seconds`: 125 holding registers
// from 200 on.
bool measure(modbus_t* ctx, double seconds, Latency* out) {
    std::vector<double> us;
    uint16_t regs[125];
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto start = Clock::now();
        if (modbus_read_registers(ctx, 200, 125, regs) != 125) return false;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    *out = Latency{us[us.size() / 2], us[us.size() * 99 / 100], us.size()};
    return true;
}

void report(const char* what, const Latency& l, const Latency& floor) {
    std::printf("%-36s %7zu requests, median %6.1f us (x%.2f), p99 %7.1f us (x%.2f)\n", what, l.requests,
                l.median_us, l.median_us / floor.median_us, l.p99_us, l.p99_us / floor.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int port = argc > 2 ? std::atoi(argv[2]) : 15020;
    auto api = std::make_shared<FakeVisionLineLaser>();
    ModbusSlaveTcp slave(std::make_shared<ModbusAdaptationLineLaser>(api), port, kConnectionLimit);
    if (slave.startModbusTcp() != 0) {
        std::fprintf(stderr, "cannot listen on %d\n", port);
        return 1;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, 255);
    modbus_set_response_timeout(ctx, 10, 0);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    uint16_t regs[125];
    long requests = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        for (int first = 200; first <= 502; first += 125) {
            const int count = first + 125 > 503 ? 503 - first : 125;
            if (modbus_read_registers(ctx, first, count, regs) != count) {
                std::fprintf(stderr, "read failed\n");
                return 1;
            }
            ++requests;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::printf("%ld requests in %.2f s: %.0f requests/s, %ld map updates\n", requests, elapsed,
                requests / elapsed, static_cast<long>(api->state.count("getLaserTime")));

    Latency alone{};
    if (!measure(ctx, seconds, &alone)) {
        std::fprintf(stderr, "read failed\n");
        return 1;
    }
    std::printf("Request latency of one client, %.0f s per case:\n", seconds);
    report("alone (floor)", alone, alone);
    const std::pair<Peer::Kind, const char*> cases[] = {
        {Peer::Kind::ByteEvery400ms, "beside a byte-every-0.4 s peer"},
        {Peer::Kind::ValidRequests, "beside a peer of valid requests"},
        {Peer::Kind::RefusedRequests, "beside a peer of refused requests"},
        {Peer::Kind::SurplusConnections, "beside connections over the limit"},
    };
    for (const auto& [kind, what] : cases) {
        Latency beside{};
        Peer peer(port, kind);
        if (!measure(ctx, seconds, &beside)) {
            std::fprintf(stderr, "read failed %s\n", what);
            return 1;
        }
        report(what, beside, alone);
        const char* counted = kind == Peer::Kind::ByteEvery400ms       ? "sent bytes of its 259-byte request:"
                              : kind == Peer::Kind::SurplusConnections ? "saw connections closed at once:"
                                                                       : "was answered";
        std::printf("  (the peer %s %ld meanwhile)\n", counted, peer.actions());
    }

    modbus_close(ctx);
    modbus_free(ctx);
    slave.stopModbusTcp();
    return 0;
}
