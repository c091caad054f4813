#include "io/rpc/jsonrpc_websocket.h"

#include <string>

#include "core/core.h"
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
    if (ec) {
        // No IPv6 on this machine: serve IPv4 clients instead of failing.
        server1_.listen(asio::ip::tcp::v4(), port16);
    }
    server1_.start_accept();
}

JsonRpcWss::~JsonRpcWss() = default;

void JsonRpcWss::start() {
    LOG_INFO("Brontal", "Websocket rpc server startup.");
    runIoContext(asio_service_);
}

void JsonRpcWss::stop() { asio_service_.stop(); }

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
