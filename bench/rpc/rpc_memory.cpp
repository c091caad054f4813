// Memory of the daemon for one large JSON-RPC request: sends
// "VisionLineLaser.toRobotBase" with a long point list over TCP (SOF frames)
// several times in a row and reads the daemon's resident set around each.
//
//   rpc_memory --pid PID [--port 30200] [--points 1400000] [--repeat 4] [--long]
//
// Before each request the peak resident set of the daemon is reset
// (/proc/PID/clear_refs, needs the same user or root); after the reply its
// VmHWM is the peak of that request. Points are short integers by default
// ("[12,345,6,0,0,0]", about 17 bytes each), with --long full-precision
// decimals (about 118 bytes each).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "message.h"
#include "support/net.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Scans the status file for the line whose key is exactly field followed by a colon, so a longer
// key that shares the prefix does not match. atol skips the spaces and stops at " kB", so the
// result is in kB. If the key is missing or the file cannot be read, the program exits with status
// 1 instead of printing a wrong figure.
long statusKb(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::atol(line.c_str() + n + 1);
        }
    }
    std::fprintf(stderr, "no %s for pid %d\n", field, pid);
    std::exit(1);
}

// Writing 5 to clear_refs resets the process's peak resident set (VmHWM) to its current resident
// set. The flush makes the write happen before the stream is checked, so a refused write (another
// user's process) exits with status 1.
void resetPeak(int pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5" << std::flush;
    if (!out) {
        std::fprintf(stderr, "cannot reset the peak of pid %d\n", pid);
        std::exit(1);
    }
}

class Connection {
public:
    // A negative descriptor from connectLoopback is treated as a failed connect, and fail exits
    // with the errno message.
    explicit Connection(int port) {
        fd_ = testing_support::connectLoopback(port, true);
        if (fd_ < 0) fail("connect");
    }
    ~Connection() { ::close(fd_); }

    // Sends the encoded frame in full, looping because send may take only part of it. MSG_NOSIGNAL
    // turns a closed peer into a send error instead of SIGPIPE. It then reads 64 KiB chunks into a
    // decoder until the decoder's callback delivers a complete message. Any read error or end of
    // stream exits the program.
    std::string call(const std::string& request) {
        std::vector<char> frame;
        encode(request, frame);
        const char* p = frame.data();
        size_t left = frame.size();
        while (left > 0) {
            const ssize_t k = ::send(fd_, p, left, MSG_NOSIGNAL);
            if (k <= 0) fail("send");
            p += k;
            left -= static_cast<size_t>(k);
        }
        std::string reply;
        bool done = false;
        // The decoder is created for each call, so bytes that follow the reply in the last chunk
        // are dropped and not carried into the next call.
        PackageDispatch decoder;
        std::vector<char> buffer(1 << 16);
        while (!done) {
            const ssize_t k = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (k <= 0) fail("recv");
            // If one chunk completes more than one message, reply keeps the last one.
            decoder.dispatch(buffer.data(), static_cast<size_t>(k), [&](char* data, unsigned long len) {
                reply.assign(data, len);
                done = true;
            });
        }
        return reply;
    }

private:
    int fd_;
};

// Builds the inner lists only; the caller adds the surrounding brackets. The fixed seed 7 makes
// the long form send the same decimals on every run. In the short form, i = 1234 gives
// "[34,234,4,0,0,0]", and %.17g prints enough digits to round-trip a double.
std::string pointList(long points, bool long_form) {
    std::string text;
    text.reserve(static_cast<size_t>(points) * (long_form ? 112 : 18));
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> value(-500.0, 500.0);
    char number[64];
    for (long i = 0; i < points; ++i) {
        text += i ? ",[" : "[";
        if (long_form) {
            for (int k = 0; k < 6; ++k) {
                std::snprintf(number, sizeof number, k ? ",%.17g" : "%.17g", value(random));
                text += number;
            }
        } else {
            std::snprintf(number, sizeof number, "%ld,%ld,%ld,0,0,0", i % 100, i % 1000, i % 10);
            text += number;
        }
        text += ']';
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int pid = 0;
    int port = 30200;
    long points = 1400000;
    int repeat = 4;
    bool long_form = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The comma expression prints the error and exits with status 2. Its nullptr only gives
        // the conditional a char* type.
        auto next = [&] { return i + 1 < argc ? argv[++i] : (std::fprintf(stderr, "%s needs a value\n", a.c_str()), std::exit(2), nullptr); };
        if (a == "--pid") pid = std::atoi(next());
        else if (a == "--port") port = std::atoi(next());
        else if (a == "--points") points = std::atol(next());
        else if (a == "--repeat") repeat = std::atoi(next());
        else if (a == "--long") long_form = true;
        else {
            std::fprintf(stderr, "usage: rpc_memory --pid PID [--port P] [--points N] [--repeat K] [--long]\n");
            return 2;
        }
    }
    // Every figure comes from this process's /proc entries, so there is nothing to measure without
    // a pid.
    if (pid <= 0) {
        std::fprintf(stderr, "--pid is required\n");
        return 2;
    }
    const std::string request =
        R"({"id":1,"jsonrpc":"2.0","method":"VisionLineLaser.toRobotBase","params":{"points":[)" +
        pointList(points, long_form) + R"(],"tcp_pose":[100,200,300,0.1,0.2,0.3]}})";
    // A small request sent after each large one shows whether the daemon's resident set stays up
    // once an unrelated request has been served.
    const std::string small = R"({"id":2,"jsonrpc":"2.0","method":"VisionLineLaser.getLaserStatus"})";
    Connection connection(port);
    // Baseline for the "after" and "next req" columns, which are measured against the start, not
    // against each run.
    const long start_kb = statusKb(pid, "VmRSS");
    std::printf("points %ld, request %.1f MB, daemon RSS at start %.1f MB\n", points, request.size() / 1e6,
                start_kb / 1024.0);
    std::printf("%3s %10s %10s %12s %8s %14s %14s %6s\n", "run", "reply MB", "RSS MB", "peak +MB", "factor",
                "after +MB", "next req +MB", "s");
    for (int run = 1; run <= repeat; ++run) {
        // Read before the reset, so the peak growth is measured against the resident set this run
        // started from.
        const long before_kb = statusKb(pid, "VmRSS");
        resetPeak(pid);
        const auto t0 = std::chrono::steady_clock::now();
        const std::string reply = connection.call(request);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Because the peak was reset just before the call, VmHWM now holds the highest resident
        // set during this request alone.
        const long peak_kb = statusKb(pid, "VmHWM");
        // The transport lets go of its copy of the reply once it is written.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long after_kb = statusKb(pid, "VmRSS");
        // The reply to the small request is not checked; only the memory it leaves behind is read.
        connection.call(small);
        const long next_kb = statusKb(pid, "VmRSS");
        // One result point per point sent: one opening bracket each, plus
        // the result's own.
        const long brackets = static_cast<long>(std::count(reply.begin(), reply.end(), '['));
        // 34 is the length of the expected prefix. Each point yields one list, and the result adds
        // one more, so 3 points must give 4 opening brackets.
        if (reply.compare(0, 34, R"({"id":1,"jsonrpc":"2.0","result":[)") != 0 || brackets != points + 1) {
            std::fprintf(stderr, "unexpected reply (%ld lists): %.200s\n", brackets, reply.c_str());
            return 1;
        }
        // The factor divides the growth in bytes by the request's size. For example, a 50 MB
        // request with 200 MB of growth prints 4.00.
        const double growth_mb = (peak_kb - before_kb) / 1024.0;
        std::printf("%3d %10.1f %10.1f %12.1f %8.2f %14.1f %14.1f %6.2f\n", run, reply.size() / 1e6,
                    before_kb / 1024.0, growth_mb, (peak_kb - before_kb) * 1024.0 / static_cast<double>(request.size()),
                    (after_kb - start_kb) / 1024.0, (next_kb - start_kb) / 1024.0, seconds);
    }
    return 0;
}
