#include "io/rpc/jsonrpc_service.h"

#include "io/rpc/asio_server.h"

namespace {

using jsonrpccxx::json;

// The last-resort reply; its own failures are caught too, so that no
// exception reaches a transport.
std::string guardReply(const char* prefix, const char* what) {
    try {
        const std::string message = std::string(prefix) + what;
        const json reply = {{"id", nullptr}, {"error", {{"code", -32700}, {"message", message}}}, {"jsonrpc", "2.0"}};
        return reply.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})";
    }
}

}  // namespace

JsonRpcService::JsonRpcService() = default;

JsonRpcService::~JsonRpcService() = default;

std::string JsonRpcService::handleRequest(const std::string& request) {
    try {
        return HandleRequest(request);
    } catch (const std::exception& e) {
        return guardReply("parse error: ", e.what());
    } catch (...) {
        return guardReply("parse error: ", "unkonw exception");
    }
}

void JsonRpcCallBack::onRecieve(std::shared_ptr<TcpSession<JsonRpcCallBack>> session, char* data, size_t len) {
    const std::string request(data, len);
    const std::string reply = session->getUserType()->handleRequest(request);
    session->doWrite(reply.data(), reply.size());
}
