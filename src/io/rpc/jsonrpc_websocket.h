#pragma once

// JSON-RPC over WebSocket: every message is one request text and gets one
// reply message of the same opcode (empty for a notification).

#include <chrono>
#include <cstdint>
#include <memory>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "io/rpc/jsonrpc_service.h"

using ws_rpc_server = websocketpp::server<websocketpp::config::asio>;

class JsonRpcWss {
public:
    // Listens on `port` (IPv6 wildcard, dual-stack where the system allows;
    // IPv4 when IPv6 is not available). Throws std::system_error when the
    // port cannot be bound (EMFILE when the process has no descriptor left).
    JsonRpcWss(JsonRpcServicePtr service, int port);
    ~JsonRpcWss();

    JsonRpcWss(const JsonRpcWss&) = delete;
    JsonRpcWss& operator=(const JsonRpcWss&) = delete;

    // Runs the I/O loop on the calling thread until stop().
    void start();
    // Stops the I/O loop; open connections are dropped. Any thread.
    void stop();

    uint16_t port() const;

private:
    void onMessage(websocketpp::connection_hdl hdl, ws_rpc_server::message_ptr msg);
    void acceptNext();
    void onAccept(const ws_rpc_server::connection_ptr& connection, const websocketpp::lib::error_code& ec);
    void retryAcceptLater();

    static constexpr std::chrono::milliseconds kAcceptBackoff{100};

    // Declared before the endpoint: the endpoint's sockets and timers are torn
    // down while their I/O context still exists.
    asio::io_context asio_service_;
    asio::steady_timer accept_retry_{asio_service_};
    ws_rpc_server server1_;
    JsonRpcServicePtr rpc_service_;
};
