#pragma once

// JSON-RPC over WebSocket: every message is one request text and gets one
// reply message of the same opcode (empty for a notification).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "core/connection_limit.h"
#include "io/rpc/asio_server.h"
#include "io/rpc/jsonrpc_service.h"

using ws_rpc_server = websocketpp::server<websocketpp::config::asio>;

class JsonRpcWss {
public:
    // Listens on `port` (IPv6 wildcard, dual-stack where the system allows;
    // IPv4 when IPv6 is not available). Throws std::system_error when the
    // port cannot be bound (EMFILE when the process has no descriptor left).
    // Of `limits`, max_connections, max_per_peer, idle_before_eviction and
    // max_pending_write apply.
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
    const ConnectionGate& connectionGate() const { return *gate_; }
    // The most reply bytes that one connection had waiting behind the write
    // in progress; any thread.
    size_t peakQueuedBytes() const { return peak_queued_.load(); }

private:
    struct Peer;
    using PeerPtr = std::shared_ptr<Peer>;

    void onMessage(const PeerPtr& peer, websocketpp::connection_hdl hdl, ws_rpc_server::message_ptr msg);
    // False when the connection was closed instead, chosen to make room.
    bool answer(const PeerPtr& peer, const ws_rpc_server::connection_ptr& connection,
                const ws_rpc_server::message_ptr& msg);
    bool overBound(const ws_rpc_server::connection_ptr& connection) const;
    void awaitDrain(const PeerPtr& peer, const ws_rpc_server::connection_ptr& connection);
    void onDrainCheck(const PeerPtr& peer, const ws_rpc_server::connection_ptr& connection);
    void acceptNext();
    void onAccept(const ws_rpc_server::connection_ptr& connection, const websocketpp::lib::error_code& ec);
    void retryAcceptLater();

    static constexpr std::chrono::milliseconds kAcceptBackoff{100};
    // How often a connection whose reading is paused looks at its queue.
    static constexpr std::chrono::milliseconds kDrainPoll{5};

    // Declared before the endpoint: the endpoint's sockets and timers are torn
    // down while their I/O context still exists.
    asio::io_context asio_service_;
    asio::steady_timer accept_retry_{asio_service_};
    ws_rpc_server server1_;
    JsonRpcServicePtr rpc_service_;
    TcpServerLimits limits_;
    std::unique_ptr<ConnectionGate> gate_;  // made once the port is known
    std::atomic<size_t> peak_queued_{0};
};
