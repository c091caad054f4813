// Load driver for the client library against a running daemon, with the raw
// SOF client as the floor in the same run:
//   - getLaserStatus round trips per second on one connection, and with 8
//     connections in 8 threads (8 VisionSdk objects against 8 raw sockets);
//   - p50/p99 round trip at a fixed rate, raw and library by turns in rounds,
//     then call by call;
//   - the driver's CPU time against the wall time over back-to-back calls on
//     one connection (every thread of the process counts);
//   - the driver's memory over many calls on one VisionSdk;
//   - time and peak memory for one large reply from a scripted server in a
//     child process (so its buffer is not counted here), each client in a
//     fresh process of its own;
//   - with --only work: the raw client on one connection doing 0, 2, 4 and
//     8 us of work of its own after each reply, in rounds by turns: what a
//     client's own work between a reply and its next request costs in wall
//     time (more than itself when the cores have time to fall idle).
//
//   sdk_load [--port 30200] [--seconds 5] [--rounds 8] [--rate 1000] [--calls 1000000] [--mb 50]
//            [--cpu-calls 100000] [--only rates|latency|cpu|memory|big|work]
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "raw_rpc_connection.h"
#include <brontal/vision_sdk.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 30200;
    double seconds = 5;
    int rate = 1000;
    long calls = 1000000;
    long mb = 50;
    long cpu_calls = 100000;
    int rounds = 8;
    // Only this case: "rates", "latency", "cpu", "memory", "big" or "work"
    // (never part of the whole run); all the others when empty.
    std::string only;
};

const std::string kRawRequest = R"({"id":1,"jsonrpc":"2.0","method":"VisionLineLaser.getLaserStatus"})";

long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    }
    return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Calls per second of `threads` threads, each running `call` on a client of
// its own made by `make` (outside the timed part).
template <typename Make>
double rate(int threads, double seconds, Make make) {
    std::atomic<long> done{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            auto call = make();
            ++ready;
            while (!go) std::this_thread::yield();
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            long n = 0;
            while (Clock::now() < end) {
                call();
                ++n;
            }
            done += n;
        });
    }
    while (ready < threads) std::this_thread::yield();
    const auto t0 = Clock::now();
    go = true;
    for (auto& th : pool) th.join();
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - t0).count();
}

std::function<std::function<void()>()> rawClient(int port) {
    return [port] {
        auto conn = std::make_shared<bench::Connection>(port, false);
        return std::function<void()>([conn] {
            conn->send(kRawRequest);
            conn->receive();
        });
    };
}

// The raw client working `work_us` on the CPU after each reply, as a
// client's own handling of a reply and building of its next request would.
std::function<std::function<void()>()> rawClientWorking(int port, int work_us) {
    return [port, work_us] {
        auto conn = std::make_shared<bench::Connection>(port, false);
        return std::function<void()>([conn, work_us] {
            conn->send(kRawRequest);
            conn->receive();
            const auto until = Clock::now() + std::chrono::microseconds(work_us);
            while (Clock::now() < until) {
            }
        });
    };
}

std::function<std::function<void()>()> sdkClient(int port) {
    return [port] {
        auto sdk = std::make_shared<VisionSdk>("127.0.0.1", std::to_string(port));
        auto laser = sdk->getLineLaser();
        return std::function<void()>([sdk, laser] { (void)laser->getLaserStatus(); });
    };
}

// CPU time of the whole process (every thread) and wall time over `calls`
// back-to-back calls on one client; the client is made outside the count.
struct CpuUse {
    double cpu_s = 0;
    double wall_s = 0;
};

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

CpuUse cpuUse(long calls, const std::function<std::function<void()>()>& make) {
    auto call = make();
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    for (long i = 0; i < calls; ++i) call();
    CpuUse u;
    u.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    u.cpu_s = processCpuSeconds() - cpu0;
    return u;
}

struct Latency {
    double p50 = 0;
    double p99 = 0;
};

Latency percentiles(const std::vector<double>& rtt) {
    return {bench::percentile(rtt, 0.50), bench::percentile(rtt, 0.99)};
}

// A child process that answers each connection's first request with one
// reply of `mb` MiB (a string result), then waits for the next connection.
pid_t bigReplyServer(long mb, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(fd);
        return pid;
    }
    std::string payload = R"({"id":"big","jsonrpc":"2.0","result":")";
    payload.append(static_cast<size_t>(mb) << 20, 'v');
    payload += "\"}";
    std::string frame;
    encode(payload, frame);
    for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) ::_exit(0);
        char buf[4096];
        if (::recv(c, buf, sizeof buf, 0) <= 0) {
            ::close(c);
            continue;
        }
        size_t off = 0;
        while (off < frame.size()) {
            const ssize_t k = ::send(c, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            if (k <= 0) break;
            off += static_cast<size_t>(k);
        }
        char drain[64];
        while (::recv(c, drain, sizeof drain, 0) > 0) {
        }
        ::close(c);
    }
}

struct BigResult {
    double seconds = 0;
    long peak_kib = 0;
    size_t bytes = 0;
};

// Runs `receive` in a child process of its own, so that neither side meets
// the heap that the other left behind (the allocator keeps freed memory and
// raises its thresholds as large blocks come and go).
template <typename Receive>
BigResult inFreshProcess(Receive receive) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        resetPeak();
        const long base = statusKiB("VmRSS:");
        const auto t0 = Clock::now();
        BigResult r;
        r.bytes = receive();
        r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        r.peak_kib = statusKiB("VmHWM:") - base;
        const ssize_t k = ::write(fds[1], &r, sizeof r);
        ::_exit(k == sizeof r ? 0 : 1);
    }
    ::close(fds[1]);
    BigResult r;
    if (::read(fds[0], &r, sizeof r) != sizeof r) {
        std::fprintf(stderr, "the measuring child failed\n");
        std::exit(1);
    }
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return r;
}

void bigReply(const Options& o) {
    int port = 0;
    const pid_t child = bigReplyServer(o.mb, port);
    const double mib = static_cast<double>(o.mb);
    const BigResult sdk = inFreshProcess([&] {
        VisionSdk sdk("127.0.0.1", std::to_string(port));
        return sdk.getSensorControl()->getVersion().size();
    });
    const BigResult raw = inFreshProcess([&] {
        bench::Connection conn(port, false);
        conn.send(kRawRequest);
        // The floor reads the result as any client must: parsed.
        return nlohmann::json::parse(conn.receive()).at("result").get<std::string>().size();
    });
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    std::printf("  one %ld MiB reply: library %.3f s, peak +%.0f MiB (x%.2f the payload, result %zu bytes); "
                "raw frame and parse %.3f s, peak +%.0f MiB (x%.2f, %zu bytes); time ratio %.2f\n",
                o.mb, sdk.seconds, sdk.peak_kib / 1024.0, sdk.peak_kib / 1024.0 / mib, sdk.bytes, raw.seconds,
                raw.peak_kib / 1024.0, raw.peak_kib / 1024.0 / mib, raw.bytes, sdk.seconds / raw.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
        if (a == "--port") o.port = std::atoi(next());
        else if (a == "--seconds") o.seconds = std::atof(next());
        else if (a == "--rate") o.rate = std::atoi(next());
        else if (a == "--calls") o.calls = std::atol(next());
        else if (a == "--mb") o.mb = std::atol(next());
        else if (a == "--rounds") o.rounds = std::max(1, std::atoi(next()));
        else if (a == "--cpu-calls") o.cpu_calls = std::max(1L, std::atol(next()));
        else if (a == "--only") o.only = next();
        else if (a == "--big-only") o.only = "big";
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    const auto run = [&o](const char* name) { return o.only.empty() || o.only == name; };
    if (o.only == "big") {
        bigReply(o);
        return 0;
    }
    // The daemon may still be starting.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        try {
            VisionSdk probe("127.0.0.1", std::to_string(o.port));
            probe.getLineLaser()->getLaserStatus();
            break;
        } catch (const std::exception& e) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "no daemon on port %d: %s\n", o.port, e.what());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::printf("getLaserStatus against the daemon on port %d, %.0f s per case\n", o.port, o.seconds);
    for (const int threads : {1, 8}) {
        if (!run("rates")) {
            break;
        }
        // Raw and library alternate in short rounds, each going first by
        // turns, so drift of the machine's load touches both sides alike.
        double raw = 0, sdk = 0;
        for (int round = 0; round < o.rounds; ++round) {
            const double slice = o.seconds / o.rounds;
            if (round % 2 == 0) {
                raw += rate(threads, slice, rawClient(o.port));
                sdk += rate(threads, slice, sdkClient(o.port));
            } else {
                sdk += rate(threads, slice, sdkClient(o.port));
                raw += rate(threads, slice, rawClient(o.port));
            }
        }
        raw /= o.rounds;
        sdk /= o.rounds;
        std::printf("  %d connection(s) in %d thread(s): raw %.0f calls/s, library %.0f calls/s, ratio %.2f\n",
                    threads, threads, raw, sdk, sdk / raw);
    }

    if (run("latency")) {
        // In rounds by turns, as the rates: a burst of the machine's other
        // work then falls on both sides' tails alike.
        auto raw_call = rawClient(o.port)();
        auto sdk_call = sdkClient(o.port)();
        std::vector<double> raw_rtt, sdk_rtt;
        for (int round = 0; round < o.rounds; ++round) {
            const double slice = o.seconds / o.rounds;
            const auto measure = [&](std::vector<double>& into, const std::function<void()>& call) {
                const std::vector<double> rtt = bench::roundTripsAtRate(o.rate, slice, call);
                into.insert(into.end(), rtt.begin(), rtt.end());
            };
            if (round % 2 == 0) {
                measure(raw_rtt, raw_call);
                measure(sdk_rtt, sdk_call);
            } else {
                measure(sdk_rtt, sdk_call);
                measure(raw_rtt, raw_call);
            }
        }
        const Latency raw = percentiles(raw_rtt);
        const Latency sdk = percentiles(sdk_rtt);
        std::printf("  at %d calls/s: raw p50 %.0f us p99 %.0f us; library p50 %.0f us p99 %.0f us; p99 ratio %.2f\n",
                    o.rate, raw.p50, raw.p99, sdk.p50, sdk.p99, sdk.p99 / raw.p99);

        // Call by call: each client still at the rate, the other's call half a
        // period away, so a change of the machine's state within a round
        // cannot fall on one side's tail only.
        std::vector<double> raw_alt, sdk_alt;
        bool raw_turn = true;
        bench::roundTripsAtRate(2 * o.rate, o.seconds, [&] {
            const auto t = Clock::now();
            (raw_turn ? raw_call : sdk_call)();
            (raw_turn ? raw_alt : sdk_alt).push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
            raw_turn = !raw_turn;
        });
        std::sort(raw_alt.begin(), raw_alt.end());
        std::sort(sdk_alt.begin(), sdk_alt.end());
        const Latency raw_c = percentiles(raw_alt);
        const Latency sdk_c = percentiles(sdk_alt);
        std::printf("  at %d calls/s each, call by call: raw p50 %.0f us p99 %.0f us; library p50 %.0f us p99 %.0f us; "
                    "p99 ratio %.2f\n",
                    o.rate, raw_c.p50, raw_c.p99, sdk_c.p50, sdk_c.p99, sdk_c.p99 / raw_c.p99);
    }

    if (o.only == "work") {
        const int works[] = {0, 2, 4, 8};
        double calls[4] = {};
        for (int round = 0; round < o.rounds; ++round) {
            for (int k = 0; k < 4; ++k) {
                const int i = (k + round) % 4;
                calls[i] += rate(1, o.seconds / o.rounds, rawClientWorking(o.port, works[i]));
            }
        }
        std::printf("  raw client on 1 connection with its own work after each reply:");
        for (int i = 0; i < 4; ++i) {
            const double per_call = 1e6 * o.rounds / calls[i];
            std::printf(" %d us: %.1f us a call (%+.1f)%s", works[i], per_call, per_call - 1e6 * o.rounds / calls[0],
                        i < 3 ? ";" : "\n");
        }
    }

    if (run("cpu")) {
        // Raw first, then the library: each measured alone, so the other's
        // threads are not counted.
        const CpuUse raw = cpuUse(o.cpu_calls, rawClient(o.port));
        const CpuUse sdk = cpuUse(o.cpu_calls, sdkClient(o.port));
        std::printf("  %ld back-to-back calls: raw CPU %.2f s of %.2f s wall (%.2f); library CPU %.2f s of %.2f s wall "
                    "(%.2f); CPU/wall ratio to raw %.2f\n",
                    o.cpu_calls, raw.cpu_s, raw.wall_s, raw.cpu_s / raw.wall_s, sdk.cpu_s, sdk.wall_s,
                    sdk.cpu_s / sdk.wall_s, (sdk.cpu_s / sdk.wall_s) / (raw.cpu_s / raw.wall_s));
    }

    if (run("memory")) {
        VisionSdk sdk("127.0.0.1", std::to_string(o.port));
        auto laser = sdk.getLineLaser();
        for (int i = 0; i < 10000; ++i) laser->getLaserStatus();  // warm up
        const long start = statusKiB("VmRSS:");
        std::printf("  memory over %ld calls on one VisionSdk, RSS in KiB:", o.calls);
        std::printf(" %ld", start);
        const long step = std::max(1L, o.calls / 5);
        for (long i = 1; i <= o.calls; ++i) {
            laser->getLaserStatus();
            if (i % step == 0) std::printf(" %ld", statusKiB("VmRSS:"));
        }
        std::printf(" (growth %ld KiB)\n", statusKiB("VmRSS:") - start);
    }

    if (run("big")) {
        bigReply(o);
    }
    return 0;
}
