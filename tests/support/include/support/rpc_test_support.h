#pragma once

// A service with a small table and a raw loopback client, shared by the
// transport tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/rpc/jsonrpc_service.h"
#include "message.h"

class TestService : public JsonRpcService {
public:
    TestService() {
        Add("T.echo", jsonrpccxx::GetHandle(std::function<std::string(std::string)>([](std::string s) { return s; })),
            {"s"});
        Add("T.blob", jsonrpccxx::GetHandle(std::function<std::string(int)>([](int n) { return std::string(n, 'b'); })),
            {"n"});
        Add("T.status", jsonrpccxx::GetHandle(std::function<bool()>([] { return true; })), {});
    }
};

// A blocking loopback client with a receive watchdog of 10 s.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool sendAll(const std::vector<char>& bytes) { return sendAll(bytes.data(), bytes.size()); }
    bool sendAll(const char* p, size_t n) {
        while (n > 0) {
            ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    // The next frame's payload; false when the connection ended or the
    // watchdog fired first.
    bool readFrame(std::string& payload) {
        while (frames_.empty()) {
            char buf[4096];
            ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
            if (k <= 0) return false;
            decoder_.dispatch(buf, static_cast<size_t>(k),
                              [this](char* p, unsigned long n) { frames_.emplace_back(p, n); });
        }
        payload = frames_.front();
        frames_.erase(frames_.begin());
        return true;
    }

    // True when the peer closed the connection (recv gives 0 or an error
    // before the watchdog).
    bool closedByPeer() {
        char buf[256];
        for (;;) {
            ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
            if (k == 0) return true;
            if (k < 0) return errno == ECONNRESET;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    PackageDispatch decoder_;
    std::vector<std::string> frames_;
};

inline std::vector<char> frame(const std::string& payload) {
    std::vector<char> out;
    encode(payload, out);
    return out;
}
