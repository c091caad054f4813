/*
 * Gives each benchmark thread a blocking loopback connection that sends one JSON-RPC request text
 * and waits for one reply, framed by the SOF encoder and PackageDispatch decoder or as WebSocket
 * text frames after an HTTP upgrade. Input left over from a receive is kept for the next one. Any
 * socket failure prints the error and exits the process.
 */
#pragma once

// A blocking raw-socket JSON-RPC client on loopback, speaking SOF frames or
// WebSocket messages: the floor that the load drivers measure the servers
// and the client library against. A failure ends the driver.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "message.h"
#include "support/net.h"

namespace bench {

// The key is fixed and the reply's accept value is never checked; only the status line matters.
inline std::string upgradeRequest(int port) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// One blocking connection speaking either SOF frames or WebSocket messages.
class Connection {
public:
    // A failed connect ends the process, and the WebSocket upgrade completes here, before any
    // send.
    Connection(int port, bool ws) : ws_(ws) {
        fd_ = testing_support::connectLoopback(port, true);
        if (fd_ < 0) {
            std::perror("connect");
            std::exit(1);
        }
        if (ws_) handshake(port);
    }
    ~Connection() { ::close(fd_); }

    // A partial ::send is resumed from where it stopped; MSG_NOSIGNAL turns a closed peer into an
    // error instead of SIGPIPE.
    void send(const std::string& text) {
        out_.clear();
        if (ws_) {
            // A masked text frame (clients must mask; a zero mask keeps it cheap).
            out_.push_back(static_cast<char>(0x81));
            if (text.size() < 126) {
                out_.push_back(static_cast<char>(0x80 | text.size()));
            } else {
                // Longer texts use the 126 marker and a 16-bit big-endian length: 300 bytes gives
                // 0xFE, 0x01, 0x2C.
                out_.push_back(static_cast<char>(0x80 | 126));
                out_.push_back(static_cast<char>(text.size() >> 8));
                out_.push_back(static_cast<char>(text.size() & 0xFF));
            }
            // XOR with a zero key leaves the payload unchanged, so the text is appended as is.
            out_.insert(out_.end(), 4, '\0');
            out_.insert(out_.end(), text.begin(), text.end());
        } else {
            encode(text, out_);
        }
        const char* p = out_.data();
        size_t n = out_.size();
        while (n > 0) {
            ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (k <= 0) fail("send");
            p += k;
            n -= static_cast<size_t>(k);
        }
    }

    std::string receive() {
        if (!ws_) {
            while (frames_.empty()) fill([this](size_t) {});
            std::string f = std::move(frames_.front());
            frames_.erase(frames_.begin());
            return f;
        }
        for (;;) {
            // Server frames are read as unmasked, so the header is 2, 4 or 10 bytes; the low 7
            // bits of byte 1 are the length or the marker 126 or 127.
            if (in_.size() >= 2) {
                size_t len = static_cast<unsigned char>(in_[1]) & 0x7F;
                size_t head = 2;
                if (len == 126) {
                    if (in_.size() < 4) goto more;
                    len = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
                    head = 4;
                } else if (len == 127) {
                    if (in_.size() < 10) goto more;
                    len = 0;
                    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(in_[i]);
                    head = 10;
                }
                // Only once the whole payload is buffered is the message taken out; bytes after it
                // stay in in_ for the next call.
                if (in_.size() >= head + len) {
                    std::string msg(in_.begin() + static_cast<long>(head), in_.begin() + static_cast<long>(head + len));
                    in_.erase(in_.begin(), in_.begin() + static_cast<long>(head + len));
                    return msg;
                }
            }
        more:
            fill([](size_t) {});
        }
    }

private:
    [[noreturn]] static void fail(const char* what) {
        std::perror(what);
        std::exit(1);
    }

    // One recv of up to 16 KiB per call, and the callable argument is unused; the decoder calls
    // back once per complete SOF frame.
    template <typename F>
    void fill(F&&) {
        char buf[16384];
        ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
        if (k <= 0) fail("recv");
        if (ws_) {
            in_.insert(in_.end(), buf, buf + k);
        } else {
            decoder_.dispatch(buf, static_cast<size_t>(k),
                              [this](char* p, unsigned long n) { frames_.emplace_back(p, n); });
        }
    }

    // Reads one byte at a time up to the blank line, so no byte of a later frame is taken into the
    // header.
    void handshake(int port) {
        const std::string req = upgradeRequest(port);
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) fail("send");
        std::string head;
        char c;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            if (::recv(fd_, &c, 1, 0) != 1) fail("handshake");
            head.push_back(c);
        }
        if (head.rfind("HTTP/1.1 101", 0) != 0) {
            std::fprintf(stderr, "handshake refused: %s\n", head.c_str());
            std::exit(1);
        }
    }

    int fd_;
    bool ws_;
    std::vector<char> out_;
    std::vector<char> in_;
    PackageDispatch decoder_;
    std::vector<std::string> frames_;
};

// Round trips of `call` issued at a fixed rate for `seconds`, in
// microseconds, sorted; percentile(rtt, p) picks from them.
template <typename Call>
std::vector<double> roundTripsAtRate(int rate, double seconds, Call&& call) {
    using Clock = std::chrono::steady_clock;
    // Rate 1000 over 5 s gives a 1 ms period and 5000 calls. next advances by the period however
    // long a call took, so after a slow call sleep_until returns at once until the schedule
    // catches up.
    const auto period = std::chrono::nanoseconds(1000000000L / rate);
    const long total = static_cast<long>(seconds * rate);
    std::vector<double> rtt;
    rtt.reserve(static_cast<size_t>(total));
    auto next = Clock::now();
    for (long i = 0; i < total; ++i) {
        std::this_thread::sleep_until(next);
        next += period;
        const auto t = Clock::now();
        call();
        rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    std::sort(rtt.begin(), rtt.end());
    return rtt;
}

// Index floor(p × n), clamped to the last: of 5000 values, p = 0.99 picks index 4950 and p = 1 the
// largest.
inline double percentile(const std::vector<double>& sorted, double p) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

}  // namespace bench
