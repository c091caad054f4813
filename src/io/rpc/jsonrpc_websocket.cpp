#include "io/rpc/jsonrpc_websocket.h"

#include <string>
#include <system_error>

#include "core/core.h"
#include "global/out_of_descriptors.h"
#include "io/rpc/asio_server.h"

JsonRpcWss::JsonRpcWss(JsonRpcServicePtr service, int port) : rpc_service_(std::move(service)) {
    server1_.set_access_channels(websocketpp::log::alevel::all);
    server1_.clear_access_channels(websocketpp::log::alevel::frame_payload | websocketpp::log::alevel::frame_header);
    server1_.init_asio(&asio_service_);
    server1_.set_reuse_addr(true);
    server1_.set_message_handler(
        [this](websocketpp::connection_hdl hdl, ws_rpc_server::message_ptr msg) { onMessage(hdl, msg); });
    const auto port16 = static_cast<uint16_t>(port);
    websocketpp::lib::error_code ec;
    server1_.listen(asio::ip::tcp::v6(), port16, ec);
    if (ec && !outOfDescriptors(ec)) {
        // No IPv6 on this machine: serve IPv4 clients instead of failing.
        ec.clear();
        server1_.listen(asio::ip::tcp::v4(), port16, ec);
    }
    if (ec) {
        throw std::system_error(ec, "listen on port " + std::to_string(port));
    }
    acceptNext();
}

JsonRpcWss::~JsonRpcWss() = default;

void JsonRpcWss::start() {
    LOG_INFO("Brontal", "Websocket rpc server startup.");
    runIoContext(asio_service_);
}

void JsonRpcWss::stop() { asio_service_.stop(); }

// The library's own accept loop starts the next accept at once after a
// failure: out of descriptors it would spin and log without end. This loop
// pauses instead and accepts again once descriptors are free.
void JsonRpcWss::acceptNext() {
    ws_rpc_server::connection_ptr connection = server1_.get_connection();
    if (!connection) {
        retryAcceptLater();
        return;
    }
    websocketpp::lib::error_code ec;
    server1_.async_accept(
        connection,
        [this, connection](const websocketpp::lib::error_code& accept_ec) { onAccept(connection, accept_ec); }, ec);
    if (ec) {
        connection->terminate(ec);  // no longer listening
    }
}

void JsonRpcWss::onAccept(const ws_rpc_server::connection_ptr& connection, const websocketpp::lib::error_code& ec) {
    if (ec) {
        connection->terminate(ec);
        if (ec != websocketpp::error::operation_canceled) {
            retryAcceptLater();
        }
        return;
    }
    connection->start();
    acceptNext();
}

void JsonRpcWss::retryAcceptLater() {
    accept_retry_.expires_after(kAcceptBackoff);
    accept_retry_.async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            acceptNext();
        }
    });
}

uint16_t JsonRpcWss::port() const {
    websocketpp::lib::asio::error_code ec;
    auto endpoint = const_cast<ws_rpc_server&>(server1_).get_local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void JsonRpcWss::onMessage(websocketpp::connection_hdl hdl, ws_rpc_server::message_ptr msg) {
    websocketpp::lib::error_code ec;
    auto connection = server1_.get_con_from_hdl(hdl, ec);
    if (ec || !connection) {
        return;
    }
    const std::string reply = rpc_service_->handleRequest(msg->get_payload());
    connection->send(reply, msg->get_opcode());
}
