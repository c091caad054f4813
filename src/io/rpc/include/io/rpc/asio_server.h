#pragma once

// JSON-RPC over TCP: a listening server and one session per connection. Each
// session reassembles SOF frames, hands every completed payload to its
// callback object and writes the replies back in request order.
//
// The bodies of TcpSession and TcpServer are in asio_server.cpp, which
// instantiates them for JsonRpcCallBack, the daemon's one callback. A
// server over another callback type adds its explicit instantiation there.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "core/connection_limit.h"
#include "core/request_deadline.h"
#include "io/rpc/tcp_session_parts.h"

class JsonRpcService;
using UserTypePtr = std::shared_ptr<JsonRpcService>;

// Bounds that keep one connection from exhausting the daemon.
struct TcpServerLimits {
    uint32_t max_frame = 32000000;                           // payload bytes a frame may declare
    // How long a request may take to arrive: a peer past it is dropped, and
    // its connection no longer holds a busy slot.
    RequestBounds request_bounds{};
    size_t max_pending_write = 4 * 1024 * 1024;              // queued reply bytes before reading pauses
    std::chrono::milliseconds accept_backoff{100};           // pause after a failed accept
    size_t max_connections = serverConnectionLimit();        // connections held at once; more are closed
    size_t max_per_peer = 0;                                  // of those, from one address (0: its share)
    // A connection that has served no request this long may be closed for a
    // new one when the server, or the new one's address, is at its bound.
    std::chrono::milliseconds idle_before_eviction = ConnectionGate::kIdleBeforeEviction;
};

// Closes a connection that the server will not serve: at once, without
// reading what the peer may have sent.
void refuseConnection(asio::ip::tcp::socket& socket);

// Runs an I/O context until it is stopped; an exception that escapes a
// handler is reported and the loop goes on, so the process does not end.
void runIoContext(asio::io_context& io);

// One line on standard output, written whole even when both I/O threads
// report at once.
void printTransportError(const char* prefix, const std::string& detail);

std::string errorCodeText(const asio::error_code& ec);

template <typename T>
class TcpSession : public std::enable_shared_from_this<TcpSession<T>> {
public:
    TcpSession(asio::ip::tcp::socket socket, UserTypePtr user_data, const TcpServerLimits& limits = {},
               ConnectionGate::Ticket ticket = {});

    // Starts the read loop; the pending read keeps the session alive.
    void doRead();

    // Frames the reply and queues it behind any reply still being written.
    void doWrite(const char* data, size_t len);

    // The same, taking the reply over: it goes out behind its frame header
    // as it is, so a large reply is never held twice.
    void doWrite(std::string reply);

    UserTypePtr getUserType() const { return user_data_; }

    // The peer's address, as peerAddress() gives it.
    const std::string& peer() const { return peer_; }

    // True once the connection has ended and its socket is closed.
    bool closed() const { return closed_.load(); }

    // Ends the connection soon, on its strand: the server chose it, idle, to
    // make room for a new one. Any thread.
    void evict();

private:
    void startRead();
    void onRead(const asio::error_code& ec, size_t n);
    void queueWrite(OutFrame frame);
    void startWrite();
    void onWrite(const asio::error_code& ec);
    void closeNow();
    // The request's time bound after a read, or when reading resumes.
    void boundRequest(size_t frames_done, size_t bytes);
    void armRequestTimer();
    // While reading is paused for the replies: what the peer has taken of
    // them since (what left the send queue) moves the request's bound.
    void noteTaken();

    asio::ip::tcp::socket socket_;
    std::array<char, 1024> buffer_{};
    std::shared_ptr<T> cb_;
    UserTypePtr user_data_;
    SofReader reader_;
    asio::strand<asio::any_io_executor> strand_;
    RequestTimer request_timer_;
    WriteQueue writes_;
    ConnectionGate::Ticket ticket_;  // the server's count of this connection, given back at the close
    std::atomic<bool> closed_{false};
    bool in_read_ = false;  // the read handler is handing requests on (strand only)
    // Replies given while in_read_ wait to be sent until the connection's
    // use is counted (onRead).
    bool write_deferred_ = false;
    size_t written_ = 0;  // bytes of the front reply written so far (strand only)
    uint64_t sent_ = 0;   // bytes of replies the kernel took (strand only)
    uint64_t taken_ = 0;  // of those, what had left the send queue at the last look
    std::string peer_;  // the peer's address, as peerAddress() gives it
};

template <typename T>
class TcpServer {
public:
    using SessionPtr = std::shared_ptr<TcpSession<T>>;

    // Listens on every IPv4 address at `port` and starts its own I/O thread.
    // Throws asio::system_error when the port cannot be opened, bound or
    // listened on.
    TcpServer(int port, UserTypePtr user_data, std::shared_ptr<asio::io_context> io_context,
              TcpServerLimits limits = {});

    // The owner stops the I/O context first; stopping it here as well keeps
    // the join from hanging when it did not.
    ~TcpServer();

    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Connections held, refused and reported; any thread.
    const ConnectionGate& connectionGate() const { return *gate_; }

    void doAccept();

private:
    std::shared_ptr<asio::io_context> io_context_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<SessionPtr> sessions_;
    UserTypePtr user_data_;
    TcpServerLimits limits_;
    std::unique_ptr<ConnectionGate> gate_;  // made once the port is known
    asio::steady_timer backoff_;
    std::thread th_io_;
};
