#pragma once

// JSON-RPC over WebSocket: every message is one request text and gets one
// reply message of the same opcode (empty for a notification).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/connection_limit.h"
#include "io/rpc/asio_server.h"
#include "io/rpc/jsonrpc_service.h"

class JsonRpcWss {
public:
    // Listens on `port` (IPv6 wildcard, dual-stack where the system allows;
    // IPv4 when IPv6 is not available). Throws std::system_error when the
    // port cannot be bound (EMFILE when the process has no descriptor left).
    // Of `limits`, max_connections, max_per_peer, idle_before_eviction,
    // max_pending_write and the body rate of request_bounds apply (a message
    // is in use, and bounded, from its first frame's header on).
    JsonRpcWss(JsonRpcServicePtr service, int port, const TcpServerLimits& limits = {});
    ~JsonRpcWss();

    JsonRpcWss(const JsonRpcWss&) = delete;
    JsonRpcWss& operator=(const JsonRpcWss&) = delete;

    // Runs the I/O loop on the calling thread until stop().
    void start();
    // Stops the I/O loop; open connections are dropped. Any thread.
    void stop();

    uint16_t port() const;

    // Connections held, refused and reported; any thread.
    const ConnectionGate& connectionGate() const;
    // The most reply bytes that one connection had waiting behind the write
    // in progress; any thread.
    size_t peakQueuedBytes() const;

private:
    // The WebSocket library stays inside the server's source: parsing its
    // headers would cost every includer about six CPU seconds.
    class Impl;
    std::unique_ptr<Impl> impl_;
};
