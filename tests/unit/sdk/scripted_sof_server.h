/*
 * Listens on loopback at a port the kernel picks and serves one connection at a time on a single
 * thread, until the client closes, the handler closes the Peer or the destructor stops it.
 * Received bytes go through one PackageDispatch per connection. Each decoded request is recorded
 * under the mutex before the handler sees it. The destructor sets stop_ and shuts down the
 * listening socket and the current connection, so that a blocked accept or recv returns and the
 * thread can be joined. The two free helpers look at this process's own /proc folders and sockets.
 */
#pragma once

// A SOF-frame server on loopback whose answers a test writes: every
// received request goes to the test's handler, which answers through the
// Peer (whole frames, raw bytes, a close). The library under test talks to
// it over a real TCP connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "message.h"
#include "support/wait.h"

namespace sdktest {

using json = nlohmann::json;

using testing_support::waitFor;

// Entries of a /proc folder: the process's threads or descriptors.
inline size_t countEntries(const char* dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d)) {
            // Names starting with '.' are skipped, which drops "." and "..". A folder that cannot
            // be opened counts as 0.
            n += e->d_name[0] != '.';
        }
        ::closedir(d);
    }
    return n;
}

// Bytes the client's socket on local `port` (in this process) has received
// that its reader has not taken yet; -1 while there is no such socket.
inline long unreadBytes(int port) {
    // Descriptors 0 to 2 are skipped. A descriptor that is not a socket fails getsockname and is
    // passed over. The first IPv4 socket bound to the port is used, and FIONREAD gives its queued
    // bytes.
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
            ntohs(addr.sin_port) == port) {
            int n = 0;
            return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
        }
    }
    return -1;
}

class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}

    void writeRaw(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed client into an error return instead of SIGPIPE, and any error or zero ends
            // the write silently.
            const ssize_t k = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (k <= 0) {
                return;
            }
            done += static_cast<size_t>(k);
        }
    }
    void reply(const std::string& payload) {
        std::string frame;
        encode(payload, frame);
        writeRaw(frame);
    }
    // A JSON-RPC result for `request`.
    void result(const json& request, const json& value) {
        // The request's id is echoed. at() throws if the request has no id.
        reply(json{{"id", request.at("id")}, {"jsonrpc", "2.0"}, {"result", value}}.dump());
    }
    // Only marks the peer. serve then returns and run closes the descriptor.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }
    int fd() const { return fd_; }
    // The client's port on this connection.
    int clientPort() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // The result is not checked, so a failed lookup gives port 0. Tests pass this port to
        // unreadBytes.
        return ntohs(addr.sin_port);
    }

private:
    int fd_;
    bool closed_ = false;
};

class ScriptedSofServer {
public:
    using Handler = std::function<void(Peer&, const std::string& request)>;
    using OnAccept = std::function<void(Peer&)>;

    explicit ScriptedSofServer(Handler handler, OnAccept on_accept = nullptr)
        : handler_(std::move(handler)), on_accept_(std::move(on_accept)) {
        // The zeroed address asks for port 0, so the kernel chooses a free port, which getsockname
        // reads back.
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts last, once port_ and the listening socket are ready.
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptedSofServer() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (conn_ >= 0) {
                ::shutdown(conn_, SHUT_RDWR);
            }
        }
        // Joined before listen_ is closed, so run never calls accept on a closed descriptor.
        thread_.join();
        ::close(listen_);
    }

    std::string port() const { return std::to_string(port_); }

    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    size_t requestCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }
    // True once the client has closed its side of a connection.
    bool clientClosed() const { return client_closed_; }
    size_t connections() const { return connections_; }

private:
    void run() {
        while (!stop_) {
            // Fails once the destructor has shut the listening socket down, which ends the thread.
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Published under the mutex so the destructor, on its own thread, can shut this
                // connection down.
                conn_ = fd;
            }
            ++connections_;
            serve(fd);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                conn_ = -1;
            }
            ::close(fd);
        }
    }

    void serve(int fd) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Peer peer(fd);
        if (on_accept_) {
            on_accept_(peer);
            if (peer.closed()) {
                return;
            }
        }
        // A new decoder for each connection, fed every chunk in turn, so no partial frame carries
        // into the next connection.
        PackageDispatch decoder;
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
            if (k <= 0) {
                // Set again at the end of each connection, so a later connection that ends in an
                // error clears it.
                client_closed_ = k == 0;
                return;
            }
            decoder.dispatch(buf.data(), static_cast<size_t>(k), [&](char* p, unsigned long n) {
                std::string text(p, n);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(text);
                }
                // Requests that arrive after the handler closed the peer are still recorded but
                // not answered.
                if (!peer.closed()) {
                    handler_(peer, text);
                }
            });
            if (peer.closed()) {
                return;
            }
        }
    }

    Handler handler_;
    OnAccept on_accept_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> client_closed_{false};
    std::atomic<size_t> connections_{0};
    mutable std::mutex mutex_;
    // Guarded by mutex_; -1 while no connection is being served.
    int conn_ = -1;
    std::vector<std::string> requests_;
};

}  // namespace sdktest
