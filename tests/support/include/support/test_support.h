#pragma once

// Small helpers for the system-management tests: temporary directories, a
// blocking loopback client with time-outs, and waiting with a watchdog.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

class TempDir {
public:
    explicit TempDir(const std::string& tag = "brontal") {
        std::string pattern = (fs::temp_directory_path() / (tag + "-XXXXXX")).string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Waits until the predicate holds; false after the watchdog's 10 s.
inline bool waitFor(const std::function<bool()>& predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return predicate();
}

inline std::string pattern(size_t size, unsigned seed = 1) {
    std::string data(size, '\0');
    unsigned x = seed;
    for (auto& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return data;
}

// A loopback TCP client whose reads give up after a few seconds.
class Client {
public:
    explicit Client(unsigned short port, time_t read_timeout_s = 5) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{read_timeout_s, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads exactly `size` bytes, or what came before the time-out or close.
    std::string receive(size_t size) {
        std::string data;
        char buf[65536];
        while (data.size() < size) {
            const ssize_t n = ::recv(fd_, buf, std::min(sizeof(buf), size - data.size()), 0);
            if (n <= 0) {
                break;
            }
            data.append(buf, static_cast<size_t>(n));
        }
        return data;
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// True when the server ended the connection (an end of stream or a reset),
// false when it kept it open until the client's time-out.
inline bool closedByServer(const Client& peer) {
    char c;
    const ssize_t n = ::recv(peer.fd(), &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace testing_support
