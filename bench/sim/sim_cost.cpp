// What the simulated head costs a running daemon's servers: each figure is a
// rate against the daemon as a ratio to a bare server of the same protocol in
// this process, measured in rounds that alternate which side goes first.
//
//   sim_cost modbus [seconds] [rounds]
//     one libmodbus client reads holding registers 200 to 502 (three
//     requests: 125 + 125 + 53) from the daemon on port 502; the floor is a
//     bare libmodbus server (a register map, modbus_receive, modbus_reply).
//   sim_cost modbus-detect [seconds] [rounds]
//     the same after switching detection on (register 200 = 1) and waiting
//     for a detected seam (register 201 = 1): the line-laser daemon's
//     pipeline then runs on every frame while it is polled.
//   FLOOR_CPUS (a list as taskset takes it, e.g. 0 or 0,4 or 0-3) pins the
//   bare libmodbus server's thread, so that it can share the cores of the
//   daemon's Modbus thread and meet the same load.
//   sim_cost dlp [seconds] [rounds]
//     one SOF client calls "VisionStructLight.getDlpStatus" on port 30200;
//     the floor is a bare server that echoes each SOF frame back.
//
// The daemon is started by bench/sim/run.sh inside tests/system/nsrun; this
// driver waits up to a minute for its port.
#include <modbus/modbus.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_rpc_connection.h"
#include "support/net.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kModbusPort = 502;
constexpr int kRpcPort = 30200;

bool waitForPort(int port) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!testing_support::portOpen(port)) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "nothing listens on %d\n", port);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Operations per second of `op` for `seconds`; exits on a failed operation.
double rate(const char* side, double seconds, const std::function<bool()>& op) {
    long done = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (!op()) {
            std::fprintf(stderr, "an operation on the %s failed after %ld: %s\n", side, done, modbus_strerror(errno));
            std::exit(1);
        }
        ++done;
    }
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Rounds of floor and daemon, the one going first changing every round.
void compare(const char* unit, double seconds, int rounds, const std::function<bool()>& floor_op,
             const std::function<bool()>& daemon_op) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        double floor_rate = 0, daemon_rate = 0;
        if (r % 2 == 0) {
            floor_rate = rate("floor", seconds, floor_op);
            daemon_rate = rate("daemon", seconds, daemon_op);
        } else {
            daemon_rate = rate("daemon", seconds, daemon_op);
            floor_rate = rate("floor", seconds, floor_op);
        }
        const double ratio = daemon_rate / floor_rate;
        ratios.push_back(ratio);
        std::printf("round %d: floor %9.0f %s/s, daemon %9.0f %s/s, ratio %.2f\n", r + 1, floor_rate, unit,
                    daemon_rate, unit, ratio);
        std::fflush(stdout);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("ratio to the floor: median %.2f, %.2f to %.2f\n", ratios[ratios.size() / 2], ratios.front(),
                ratios.back());
}

// Pins the calling thread to the CPUs of a taskset-style list ("0,4",
// "0-3"); an empty or unset list leaves it alone.
bool pinTo(const char* list) {
    if (list == nullptr || *list == '\0') return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        const size_t dash = item.find('-');
        const int first = std::atoi(item.c_str());
        const int last = dash == std::string::npos ? first : std::atoi(item.c_str() + dash + 1);
        for (int cpu = first; cpu <= last && cpu >= 0 && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
    }
    return CPU_COUNT(&set) > 0 && pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// A bare libmodbus server with registers 0 to 1023, one client at a time.
class BareModbusServer {
public:
    BareModbusServer() : port_(testing_support::freePort()) {
        ctx_ = modbus_new_tcp("127.0.0.1", port_);
        map_ = modbus_mapping_new(0, 0, 1024, 0);
        listen_fd_ = modbus_tcp_listen(ctx_, 1);
        if (ctx_ == nullptr || map_ == nullptr || listen_fd_ < 0) {
            std::fprintf(stderr, "bare libmodbus server: %s\n", modbus_strerror(errno));
            std::exit(1);
        }
        thread_ = std::thread([this] {
            if (!pinTo(std::getenv("FLOOR_CPUS"))) {
                std::fprintf(stderr, "cannot pin the floor to FLOOR_CPUS=%s\n", std::getenv("FLOOR_CPUS"));
                std::exit(1);
            }
            if (modbus_tcp_accept(ctx_, &listen_fd_) < 0) return;
            uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                const int n = modbus_receive(ctx_, query);
                if (n < 0) return;
                if (n > 0 && modbus_reply(ctx_, query, n, map_) < 0) return;
            }
        });
    }
    ~BareModbusServer() {
        thread_.join();
        ::close(listen_fd_);
        modbus_mapping_free(map_);
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    int port() const { return port_; }

private:
    int port_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int listen_fd_ = -1;
    std::thread thread_;
};

modbus_t* modbusClient(int port) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, 255);
    modbus_set_response_timeout(ctx, 10, 0);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "cannot connect to %d\n", port);
        std::exit(1);
    }
    return ctx;
}

bool sweep(modbus_t* ctx) {
    uint16_t regs[125];
    for (int first = 200; first <= 502; first += 125) {
        const int count = first + 125 > 503 ? 503 - first : 125;
        if (modbus_read_registers(ctx, first, count, regs) != count) return false;
    }
    return true;
}

// Switches detection on over Modbus and waits up to a minute for a seam.
bool detectionOn(modbus_t* ctx) {
    constexpr int kDetectSwitch = 200;
    if (modbus_write_register(ctx, kDetectSwitch, 1) != 1) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    uint16_t regs[2] = {0, 0};
    while (Clock::now() < deadline) {
        if (modbus_read_registers(ctx, kDetectSwitch, 2, regs) == 2 && regs[0] == 1 && regs[1] == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "no seam detected within a minute (registers 200, 201: %u, %u)\n", regs[0], regs[1]);
    return false;
}

int modbusCase(double seconds, int rounds, bool detect) {
    if (!waitForPort(kModbusPort)) return 1;
    BareModbusServer bare;
    modbus_t* floor_client = modbusClient(bare.port());
    modbus_t* daemon_client = modbusClient(kModbusPort);
    if (detect && !detectionOn(daemon_client)) return 1;
    std::printf("register sweep 200..502 (3 requests)%s, %.0f s per side and round\n",
                detect ? " with detection on" : "", seconds);
    compare("sweeps", seconds, rounds, [&] { return sweep(floor_client); }, [&] { return sweep(daemon_client); });
    modbus_close(floor_client);  // ends the bare server's thread
    modbus_free(floor_client);
    modbus_close(daemon_client);
    modbus_free(daemon_client);
    return 0;
}

// Echoes every SOF frame back on one connection at a time.
class EchoServer {
public:
    EchoServer() : port_(testing_support::freePort()) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
            std::perror("echo server");
            std::exit(1);
        }
        thread_ = std::thread([this] {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::vector<char> frame;
            for (;;) {
                char head[7];
                if (::recv(fd, head, sizeof head, MSG_WAITALL) != sizeof head) break;
                const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(head[3])) << 24) |
                                   (static_cast<uint32_t>(static_cast<unsigned char>(head[4])) << 16) |
                                   (static_cast<uint32_t>(static_cast<unsigned char>(head[5])) << 8) |
                                   static_cast<uint32_t>(static_cast<unsigned char>(head[6]));
                frame.assign(head, head + sizeof head);
                frame.resize(sizeof head + n);
                if (n > 0 && ::recv(fd, frame.data() + sizeof head, n, MSG_WAITALL) != static_cast<ssize_t>(n)) break;
                if (!testing_support::sendAll(fd, frame.data(), frame.size())) break;
            }
            ::close(fd);
        });
    }
    ~EchoServer() {
        thread_.join();
        ::close(listen_fd_);
    }
    int port() const { return port_; }

private:
    int port_;
    int listen_fd_ = -1;
    std::thread thread_;
};

int dlpCase(double seconds, int rounds) {
    if (!waitForPort(kRpcPort)) return 1;
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"VisionStructLight.getDlpStatus"})";
    int rc = 0;
    {
        EchoServer echo;
        bench::Connection floor_connection(echo.port(), false);
        bench::Connection daemon_connection(kRpcPort, false);
        floor_connection.send(request);
        daemon_connection.send(request);
        floor_connection.receive();
        const std::string reply = daemon_connection.receive();
        std::printf("getDlpStatus answers %s\n", reply.c_str());
        if (reply.find("\"result\"") == std::string::npos) rc = 1;
        std::printf("getDlpStatus round trips, %.0f s per side and round\n", seconds);
        auto call = [&request](bench::Connection& c) {
            c.send(request);
            return !c.receive().empty();
        };
        compare("calls", seconds, rounds, [&] { return call(floor_connection); },
                [&] { return call(daemon_connection); });
    }  // the floor connection closes before the echo server joins its thread
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 4);
    if (what == "modbus") return modbusCase(seconds, rounds, false);
    if (what == "modbus-detect") return modbusCase(seconds, rounds, true);
    if (what == "dlp") return dlpCase(seconds, rounds);
    std::fprintf(stderr, "usage: %s modbus|modbus-detect|dlp [seconds] [rounds]\n", argv[0]);
    return 2;
}
