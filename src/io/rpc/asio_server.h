#pragma once

// JSON-RPC over TCP: a listening server and one session per connection. Each
// session reassembles SOF frames, hands every completed payload to its
// callback object and writes the replies back in request order.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "core/connection_limit.h"
#include "message.h"

class JsonRpcService;
using UserTypePtr = std::shared_ptr<JsonRpcService>;

// Bounds that keep one connection from exhausting the daemon.
struct TcpServerLimits {
    uint32_t max_frame = 32000000;                           // payload bytes a frame may declare
    std::chrono::milliseconds stall_timeout{30000};          // a partial frame without progress is dropped
    size_t max_pending_write = 4 * 1024 * 1024;              // queued reply bytes before reading pauses
    std::chrono::milliseconds accept_backoff{100};           // pause after a failed accept
    size_t max_connections = serverConnectionLimit();        // connections held at once; more are closed
};

// Closes a connection that the server will not serve: at once, without
// reading what the peer may have sent.
inline void refuseConnection(asio::ip::tcp::socket& socket) {
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Runs an I/O context until it is stopped; an exception that escapes a
// handler is reported and the loop goes on, so the process does not end.
inline void runIoContext(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            std::cerr << "io_context handler error: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "io_context handler error" << std::endl;
        }
    }
}

// One line on standard output, written whole even when both I/O threads
// report at once.
inline void printTransportError(const char* prefix, const std::string& detail) {
    std::string line = std::string(prefix) + detail + "\n";
    std::cout << line << std::flush;
}

inline std::string errorCodeText(const asio::error_code& ec) {
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

template <typename T>
class TcpSession : public std::enable_shared_from_this<TcpSession<T>> {
public:
    TcpSession(asio::ip::tcp::socket socket, UserTypePtr user_data, const TcpServerLimits& limits = {},
               ConnectionGate::Ticket ticket = {})
        : socket_(std::move(socket)),
          user_data_(std::move(user_data)),
          dispatcher_(limits.max_frame),
          strand_(asio::make_strand(socket_.get_executor())),
          stall_timer_(strand_),
          limits_(limits),
          ticket_(std::move(ticket)) {
        asio::error_code ignored;
        socket_.set_option(asio::socket_base::reuse_address(true), ignored);
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        int one = 1;
        (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
        cb_ = std::make_shared<T>();
    }

    // Starts the read loop; the pending read keeps the session alive.
    void doRead() {
        asio::dispatch(strand_, [self = this->shared_from_this()] { self->startRead(); });
    }

    // Frames the reply and queues it behind any reply still being written.
    void doWrite(const char* data, size_t len) { doWrite(std::string(data, len)); }

    // The same, taking the reply over: it goes out behind its frame header
    // as it is, so a large reply is never held twice.
    void doWrite(std::string reply) {
        OutFrame frame;
        frame.head = encodeHeader(static_cast<uint32_t>(reply.size()));
        frame.body = std::move(reply);
        asio::dispatch(strand_, [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
            self->queueWrite(std::move(frame));
        });
    }

    UserTypePtr getUserType() const { return user_data_; }

    // True once the connection has ended and its socket is closed.
    bool closed() const { return closed_.load(); }

private:
    void startRead() {
        if (closed_) {
            return;
        }
        socket_.async_read_some(asio::buffer(buffer_),
                                asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                                 const asio::error_code& ec, size_t n) {
                                    self->onRead(ec, n);
                                }));
    }

    void onRead(const asio::error_code& ec, size_t n) {
        if (ec) {
            printTransportError("doRead error,code:", errorCodeText(ec));
            closeNow();
            return;
        }
        try {
            const int r = dispatcher_.dispatch(buffer_.data(), n, [this](char* payload, unsigned long len) {
                cb_->onRecieve(this->shared_from_this(), payload, len);
            });
            if (r == PackageDispatch::kTooLong) {
                printTransportError("doRead error,frame longer than ", std::to_string(limits_.max_frame) + " bytes");
                closeNow();
                return;
            }
        } catch (const std::exception& e) {
            printTransportError("doRead error,exception:", e.what());
            closeNow();
            return;
        } catch (...) {
            printTransportError("doRead error,exception", "");
            closeNow();
            return;
        }
        armStallTimer();
        if (queued_bytes_ > limits_.max_pending_write) {
            read_paused_ = true;  // resumed when the peer has taken its replies
            return;
        }
        startRead();
    }

    void armStallTimer() {
        if (dispatcher_.idle()) {
            if (stall_armed_) {
                stall_timer_.cancel();
                stall_armed_ = false;
            }
            return;
        }
        stall_armed_ = true;
        stall_timer_.expires_after(limits_.stall_timeout);
        stall_timer_.async_wait([self = this->shared_from_this()](const asio::error_code& ec) {
            if (ec || self->closed_ || self->dispatcher_.idle() ||
                self->stall_timer_.expiry() > std::chrono::steady_clock::now()) {
                return;
            }
            printTransportError("doRead error,partial frame stalled", "");
            self->closeNow();
        });
    }

    struct OutFrame {
        std::array<char, 7> head{};
        std::string body;
        size_t size() const { return head.size() + body.size(); }
    };

    void queueWrite(OutFrame frame) {
        if (closed_) {
            return;
        }
        queued_bytes_ += frame.size();
        writes_.push_back(std::move(frame));
        if (writes_.size() == 1) {
            startWrite();
        }
    }

    void startWrite() {
        const OutFrame& frame = writes_.front();
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(frame.head), asio::buffer(frame.body)};
        asio::async_write(socket_, buffers,
                          asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                           const asio::error_code& ec, size_t) { self->onWrite(ec); }));
    }

    void onWrite(const asio::error_code& ec) {
        if (ec) {
            printTransportError("doWrite error,code:", errorCodeText(ec));
        }
        queued_bytes_ -= writes_.front().size();
        writes_.pop_front();
        if (closed_) {
            writes_.clear();
            queued_bytes_ = 0;
            return;
        }
        if (!writes_.empty()) {
            startWrite();
        }
        if (read_paused_ && queued_bytes_ <= limits_.max_pending_write) {
            read_paused_ = false;
            startRead();
        }
    }

    // Ends the connection: the descriptor is released now, not when the
    // server is destroyed. Pending operations complete as aborted.
    void closeNow() {
        if (closed_.exchange(true)) {
            return;
        }
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        stall_timer_.cancel();
        dispatcher_.reset();
        ticket_.release();
    }

    asio::ip::tcp::socket socket_;
    std::array<char, 1024> buffer_{};
    std::shared_ptr<T> cb_;
    UserTypePtr user_data_;
    PackageDispatch dispatcher_;
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer stall_timer_;
    TcpServerLimits limits_;
    ConnectionGate::Ticket ticket_;  // the server's count of this connection, given back at the close
    std::deque<OutFrame> writes_;
    size_t queued_bytes_ = 0;
    bool read_paused_ = false;
    bool stall_armed_ = false;
    std::atomic<bool> closed_{false};
};

template <typename T>
class TcpServer {
public:
    using SessionPtr = std::shared_ptr<TcpSession<T>>;

    // Listens on every IPv4 address at `port` and starts its own I/O thread.
    // Throws asio::system_error when the port cannot be opened, bound or
    // listened on.
    TcpServer(int port, UserTypePtr user_data, std::shared_ptr<asio::io_context> io_context,
              TcpServerLimits limits = {})
        : io_context_(io_context ? std::move(io_context) : std::make_shared<asio::io_context>()),
          acceptor_(*io_context_),
          user_data_(std::move(user_data)),
          limits_(limits),
          backoff_(*io_context_) {
        const asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), static_cast<uint16_t>(port));
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(128);
        gate_ = std::make_unique<ConnectionGate>("JSON-RPC server", this->port(), limits_.max_connections);
        doAccept();
        th_io_ = std::thread([io = io_context_] { runIoContext(*io); });
    }

    // The owner stops the I/O context first; stopping it here as well keeps
    // the join from hanging when it did not.
    ~TcpServer() {
        io_context_->stop();
        if (th_io_.joinable()) {
            th_io_.join();
        }
        asio::error_code ignored;
        acceptor_.close(ignored);
        sessions_.clear();
    }

    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Connections held, refused and reported; any thread.
    const ConnectionGate& connectionGate() const { return *gate_; }

    void doAccept() {
        acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
            if (ec == asio::error::operation_aborted) {
                return;  // the acceptor was closed
            }
            if (ec) {
                // Out of descriptors, say: retry later instead of spinning.
                backoff_.expires_after(limits_.accept_backoff);
                backoff_.async_wait([this](const asio::error_code& e) {
                    if (!e) {
                        doAccept();
                    }
                });
                return;
            }
            // Idle connections beyond the limit would use up the descriptors
            // that every other server and the work-space files need.
            ConnectionGate::Ticket ticket = gate_->tryAdmit();
            if (!ticket) {
                refuseConnection(socket);
                doAccept();
                return;
            }
            try {
                sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                               [](const SessionPtr& s) { return s->closed(); }),
                                sessions_.end());
                auto session =
                    std::make_shared<TcpSession<T>>(std::move(socket), user_data_, limits_, std::move(ticket));
                sessions_.push_back(session);
                session->doRead();
            } catch (const std::exception& e) {
                std::cerr << "accept error: " << e.what() << std::endl;
            }
            doAccept();
        });
    }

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
