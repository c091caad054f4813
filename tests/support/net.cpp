#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>

namespace testing_support {

namespace {

// Port 0 here lets bind choose a port.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

namespace {

// Whether `port` can be bound now (the socket is closed again at once).
bool bindable(int port, int& bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr = loopback(port);
    socklen_t length = sizeof(addr);
    // getsockname reads back the port actually bound, which is the only way to learn it when port
    // 0 was asked for.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
    ::close(fd);
    bound = ok ? ntohs(addr.sin_port) : -1;
    return ok;
}

}  // namespace

int freePort() {
    // Below the system's range of ephemeral ports: between this call and the
    // caller's listen, no outgoing connection of another test (CI runs many
    // at once) can take it, as one can take a port the system handed out.
    int low = 32768;
    // If the file is missing or unreadable, `low` keeps 32768.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    constexpr int kFirst = 10000;
    // Random picks are used only when at least 1000 ports lie below the ephemeral range; with low
    // = 32768 they come from 10000..32767.
    if (low > kFirst + 1000) {
        std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<int> port(kFirst, low - 1);
        int bound = -1;
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (bindable(port(pick), bound)) {
                return bound;
            }
        }
    }
    // Fallback: the system hands out an ephemeral port, or -1 is returned if even that bind fails.
    int bound = -1;
    return bindable(0, bound) ? bound : -1;
}

int connectLoopback(int port, bool no_delay) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (no_delay) {
        // TCP_NODELAY turns off Nagle batching so small writes leave at once; a failure of
        // setsockopt is ignored.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    if (!connectSocket(fd, port)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectLoopbackFrom(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // `source` must be dotted IPv4 text; the local port stays 0, so the system picks the source
    // port.
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 || !connectSocket(fd, port)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool connectSocket(int fd, int port) {
    const sockaddr_in addr = loopback(port);
    // On failure the descriptor is left open; both callers close it.
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool portOpen(int port) {
    // Any accepted connection counts as open; it is closed again at once.
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool sendAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; a zero
        // return also counts as failure.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

void setReadTimeout(int fd, time_t seconds) {
    if (fd >= 0) {
        // A timeout of 0 seconds leaves reads blocking without limit; a failed connect leaves fd_
        // at -1 and nothing is set.
        timeval tv{seconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
}

}  // namespace

Client::Client(int port, time_t read_timeout_s, bool no_delay) : fd_(connectLoopback(port, no_delay)) {
    setReadTimeout(fd_, read_timeout_s);
}

Client::Client(const std::string& source, int port, time_t read_timeout_s) : fd_(connectLoopbackFrom(source, port)) {
    setReadTimeout(fd_, read_timeout_s);
}

std::string Client::receive(size_t size) {
    std::string data;
    char buf[65536];
    // Stops early on end of stream, an error or the read timeout, so the result can be shorter
    // than `size`.
    while (data.size() < size) {
        const ssize_t n = receiveSome(buf, std::min(sizeof(buf), size - data.size()));
        if (n <= 0) {
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

ssize_t Client::receiveSome(char* buffer, size_t size) {
    return ::recv(fd_, buffer, size, 0);
}

void Client::close() {
    // Safe to call twice: the second call sees -1.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool closedByServer(const Client& peer) {
    char c;
    const ssize_t n = ::recv(peer.fd(), &c, 1, 0);
    // A read timeout with no data means still open; a received byte is consumed and also reads as
    // open.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace testing_support
