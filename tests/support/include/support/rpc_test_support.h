#pragma once

// A service with a small table and a raw loopback client, shared by the
// transport tests.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "io/rpc/jsonrpc_service.h"
#include "message.h"
#include "support/net.h"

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

// A blocking loopback client speaking frames, with a receive watchdog of 10 s.
class RawClient {
public:
    explicit RawClient(uint16_t port) : peer_(port, 10, true) {}

    bool connected() const { return peer_.connected(); }
    int fd() const { return peer_.fd(); }

    bool sendAll(const std::vector<char>& bytes) { return sendAll(bytes.data(), bytes.size()); }
    bool sendAll(const char* p, size_t n) { return peer_.send(p, n); }

    // The next frame's payload; false when the connection ended or the
    // watchdog fired first.
    bool readFrame(std::string& payload) {
        while (frames_.empty()) {
            char buf[4096];
            ssize_t k = peer_.receiveSome(buf, sizeof buf);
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
            ssize_t k = peer_.receiveSome(buf, sizeof buf);
            if (k == 0) return true;
            if (k < 0) return errno == ECONNRESET;
        }
    }

private:
    testing_support::Client peer_;
    PackageDispatch decoder_;
    std::vector<std::string> frames_;
};

inline std::vector<char> frame(const std::string& payload) {
    std::vector<char> out;
    encode(payload, out);
    return out;
}
