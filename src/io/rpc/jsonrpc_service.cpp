#include "io/rpc/jsonrpc_service.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

#include "core/request_peer.h"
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

// A large request leaves its freed blocks in the allocator's arenas, where
// they would stay (and the next large request on another thread would take
// more): hand them back to the system once it has been answered, and once
// more at the next request, after the transport has let go of its copies.
// The allocator raises its threshold for mapping a block of its own with
// every large block freed (up to 32 MB), and its trim threshold with it:
// after one large request the buffers of the next ones come from the
// per-thread arenas and stay there. A fixed threshold keeps large buffers
// mapped and handed back on release, and arena tops trimmed.
void fixAllocatorThresholds() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024); });
}

void returnLargeRequestMemory(size_t bytes) {
    static std::atomic<bool> pending{false};
    constexpr size_t kLarge = 1024 * 1024;
    if (bytes >= kLarge) {
        pending.store(true);
        malloc_trim(0);
    } else if (pending.load() && pending.exchange(false)) {
        malloc_trim(0);
    }
}

}  // namespace

JsonRpcService::JsonRpcService() { fixAllocatorThresholds(); }

JsonRpcService::~JsonRpcService() = default;

std::string JsonRpcService::handleRequest(const std::string& request) {
    return handleRequest(request.data(), request.size());
}

std::string JsonRpcService::handleRequest(const char* data, size_t size) {
    std::string reply;
    try {
        reply = HandleRequest(data, size);
    } catch (const std::exception& e) {
        reply = guardReply("parse error: ", e.what());
    } catch (...) {
        reply = guardReply("parse error: ", "unkonw exception");
    }
    returnLargeRequestMemory(size + reply.size());
    return reply;
}

void JsonRpcCallBack::onRecieve(std::shared_ptr<TcpSession<JsonRpcCallBack>> session, char* data, size_t len) {
    // The payload stays in the session's buffer while it is answered.
    const UserTypePtr service = session->getUserType();
    const RequestPeerScope caller(session->peer());
    session->doWrite(service->handleRequest(data, len));
}
