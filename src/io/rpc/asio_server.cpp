#include "io/rpc/asio_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

#include "core/console_line.h"
#include "io/rpc/jsonrpc_service.h"

void refuseConnection(asio::ip::tcp::socket& socket) {
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void runIoContext(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            std::cerr << (std::string("io_context handler error: ") + e.what() + "\n") << std::flush;
        } catch (...) {
            std::cerr << "io_context handler error\n" << std::flush;
        }
    }
}

void printTransportError(const char* prefix, const std::string& detail) {
    console_line((std::string(prefix) + detail).c_str());
}

std::string errorCodeText(const asio::error_code& ec) {
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

// ---- TcpSession ----------------------------------------------------------
// Everything after the constructor runs on the session's strand, so the
// reader, the write queue and the request timer need no lock of their own.

template <typename T>
TcpSession<T>::TcpSession(asio::ip::tcp::socket socket, UserTypePtr user_data, const TcpServerLimits& limits,
                          ConnectionGate::Ticket ticket)
    : socket_(std::move(socket)),
      user_data_(std::move(user_data)),
      reader_(limits.max_frame),
      strand_(asio::make_strand(socket_.get_executor())),
      request_timer_(strand_, limits.request_bounds),
      writes_(limits.max_pending_write),
      ticket_(std::move(ticket)) {
    asio::error_code ignored;
    socket_.set_option(asio::socket_base::reuse_address(true), ignored);
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    int one = 1;
    (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
    cb_ = std::make_shared<T>();
    peer_ = peerAddress(socket_.native_handle());
}

template <typename T>
void TcpSession<T>::doRead() {
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->startRead(); });
}

template <typename T>
void TcpSession<T>::doWrite(const char* data, size_t len) {
    doWrite(std::string(data, len));
}

template <typename T>
void TcpSession<T>::doWrite(std::string reply) {
    asio::dispatch(strand_, [self = this->shared_from_this(), frame = OutFrame::of(std::move(reply))]() mutable {
        self->queueWrite(std::move(frame));
    });
}

template <typename T>
void TcpSession<T>::startRead() {
    if (closed_) {
        return;
    }
    socket_.async_read_some(
        asio::buffer(buffer_),
        asio::bind_executor(strand_, [self = this->shared_from_this()](const asio::error_code& ec, size_t n) {
            self->onRead(ec, n);
        }));
}

template <typename T>
void TcpSession<T>::onRead(const asio::error_code& ec, size_t n) {
    if (ec) {
        // A read that the server's own close aborted says nothing new.
        if (!closed_) {
            printTransportError("doRead error,code:", errorCodeText(ec));
        }
        closeNow();
        return;
    }
    size_t frames = 0;  // completed in this read
    try {
        bool evicted = false;
        bool answered = false;
        in_read_ = true;
        const bool framed = reader_.feed(buffer_.data(), n, [this, &evicted, &answered, &frames](
                                                                char* payload, unsigned long len) {
            ++frames;
            // Closed for a new connection just before this request came:
            // neither it nor any after it is served.
            evicted = evicted || !ticket_.beginRequest();
            if (evicted) {
                return;
            }
            cb_->onRecieve(this->shared_from_this(), payload, len);
            answered = true;
        });
        in_read_ = false;
        // A request is in use from its first byte, not only once it is
        // whole, so a large one arriving slowly is never closed for another
        // connection. Replies given in this read left the connection busy
        // until it is known whether the next request has begun; they go out
        // only now, so the peer never sees a reply before its connection
        // counts as idle.
        if (!evicted && framed && !reader_.idle()) {
            evicted = !ticket_.beginRequest();
        } else if (!evicted && answered) {
            ticket_.endRequest();
        }
        if (evicted) {
            write_deferred_ = false;
            closeNow();
            return;
        }
        if (write_deferred_) {
            write_deferred_ = false;
            startWrite();
        }
        if (!framed) {
            printTransportError("doRead error,frame longer than ", std::to_string(reader_.maxFrame()) + " bytes");
            closeNow();
            return;
        }
    } catch (const std::exception& e) {
        in_read_ = false;
        write_deferred_ = false;
        printTransportError("doRead error,exception:", e.what());
        closeNow();
        return;
    } catch (...) {
        in_read_ = false;
        write_deferred_ = false;
        printTransportError("doRead error,exception", "");
        closeNow();
        return;
    }
    boundRequest(frames, n);
    if (writes_.pauseReading()) {
        // Resumed when the peer has taken its replies; meanwhile the peer
        // is bounded by the rate at which it takes them.
        request_timer_.deadline().beginBody(RequestDeadline::Clock::now());
        taken_ = bytesTaken(socket_.native_handle(), sent_);
        armRequestTimer();
        return;
    }
    startRead();
}

// A request has as long as its bounds allow from its first byte: each read
// tells the deadline whether a frame's header or body is in progress, and
// whether it began in this read (a frame completed before it).
template <typename T>
void TcpSession<T>::boundRequest(size_t frames_done, size_t bytes) {
    RequestDeadline& deadline = request_timer_.deadline();
    const auto now = RequestDeadline::Clock::now();
    if (reader_.idle()) {
        deadline.end();
    } else if (reader_.inHeader()) {
        if (frames_done > 0 || !deadline.inHeader()) {
            deadline.beginHeader(now);
        }
    } else if (frames_done > 0 || !deadline.running() || deadline.inHeader()) {
        deadline.beginBody(now);
    } else {
        deadline.moved(bytes);
    }
    armRequestTimer();
}

template <typename T>
void TcpSession<T>::armRequestTimer() {
    request_timer_.update(
        [self = this->shared_from_this()] {
            if (self->closed_) {
                return;
            }
            printTransportError("doRead error,request past its time bound from ", self->peer_);
            self->closeNow();
        },
        [self = this->shared_from_this()] { self->noteTaken(); });
}

template <typename T>
void TcpSession<T>::noteTaken() {
    if (!writes_.readingPaused() || closed_) {
        return;
    }
    const uint64_t taken = bytesTaken(socket_.native_handle(), sent_);
    if (taken > taken_) {
        request_timer_.deadline().moved(static_cast<size_t>(taken - taken_));
        taken_ = taken;
    }
}

template <typename T>
void TcpSession<T>::queueWrite(OutFrame frame) {
    // Every request gets one reply: the connection is idle from its reply on
    // (counted before the peer can see the reply and act on it), unless the
    // read that brought the request also began the next one (onRead).
    if (!in_read_) {
        ticket_.endRequest();
    }
    if (closed_) {
        return;
    }
    if (writes_.push(std::move(frame))) {
        if (in_read_) {
            write_deferred_ = true;
        } else {
            startWrite();
        }
    }
}

template <typename T>
void TcpSession<T>::startWrite() {
    const OutFrame& frame = writes_.front();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(frame.head), asio::buffer(frame.body)};
    written_ = 0;
    // Runs on the strand after every partial write: while reading is
    // paused for the replies, what the peer takes is its progress.
    auto progress = [this](const asio::error_code& ec, size_t total) -> size_t {
        sent_ += total - written_;
        written_ = total;
        noteTaken();
        return asio::transfer_all()(ec, total);
    };
    asio::async_write(socket_, buffers, progress,
                      asio::bind_executor(strand_, [self = this->shared_from_this()](const asio::error_code& ec,
                                                                                     size_t) { self->onWrite(ec); }));
}

template <typename T>
void TcpSession<T>::onWrite(const asio::error_code& ec) {
    if (ec) {
        printTransportError("doWrite error,code:", errorCodeText(ec));
    }
    const bool more = writes_.pop();
    if (closed_) {
        writes_.clear();
        return;
    }
    if (more) {
        startWrite();
    }
    if (writes_.resumeReading()) {
        boundRequest(1, 0);  // what was partial is bounded afresh
        startRead();
    }
}

template <typename T>
void TcpSession<T>::evict() {
    asio::post(strand_, [self = this->shared_from_this()] { self->closeNow(); });
}

// Ends the connection: the descriptor is released now, not when the server
// is destroyed. Pending operations complete as aborted.
template <typename T>
void TcpSession<T>::closeNow() {
    if (closed_.exchange(true)) {
        return;
    }
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    request_timer_.cancel();
    reader_.reset();
    ticket_.release();
}

// ---- TcpServer -----------------------------------------------------------

template <typename T>
TcpServer<T>::TcpServer(int port, UserTypePtr user_data, std::shared_ptr<asio::io_context> io_context,
                        TcpServerLimits limits)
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
    gate_ = std::make_unique<ConnectionGate>("JSON-RPC server", this->port(), limits_.max_connections,
                                             limits_.max_per_peer, limits_.idle_before_eviction);
    doAccept();
    th_io_ = std::thread([io = io_context_] { runIoContext(*io); });
}

template <typename T>
TcpServer<T>::~TcpServer() {
    io_context_->stop();
    if (th_io_.joinable()) {
        th_io_.join();
    }
    asio::error_code ignored;
    acceptor_.close(ignored);
    sessions_.clear();
}

template <typename T>
void TcpServer<T>::doAccept() {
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
        // that every other server and the work-space files need. The
        // session does not exist yet when the gate may choose it later.
        auto chosen = std::make_shared<std::weak_ptr<TcpSession<T>>>();
        ConnectionGate::Ticket ticket = gate_->tryAdmit(peerAddress(socket.native_handle()), [chosen] {
            if (auto session = chosen->lock()) {
                session->evict();
            }
        });
        if (!ticket) {
            refuseConnection(socket);
            doAccept();
            return;
        }
        try {
            sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                           [](const SessionPtr& s) { return s->closed(); }),
                            sessions_.end());
            auto session = std::make_shared<TcpSession<T>>(std::move(socket), user_data_, limits_, std::move(ticket));
            *chosen = session;
            sessions_.push_back(session);
            session->doRead();
        } catch (const std::exception& e) {
            std::cerr << (std::string("accept error: ") + e.what() + "\n") << std::flush;
        }
        doAccept();
    });
}

template class TcpSession<JsonRpcCallBack>;
template class TcpServer<JsonRpcCallBack>;
