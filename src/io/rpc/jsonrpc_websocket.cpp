#include "io/rpc/jsonrpc_websocket.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "core/core.h"
#include "core/request_peer.h"
#include "global/out_of_descriptors.h"
#include "io/rpc/asio_server.h"
#include "whole_line_log.h"

namespace {

// Where a connection hears that a client's message has begun to arrive.
struct MessageWatch {
    std::function<void()> begins;  // set once the connection is admitted
    bool sending = false;          // the server is making a reply's message, not reading one
    // The payload bytes of the message arriving so far: the library reads
    // into it frame by frame and reports nothing until it is whole.
    std::function<size_t()> arrived;
};

// The watch that the connection made next takes; set around its creation on
// the I/O thread (the library makes a connection's message manager without
// arguments).
thread_local std::shared_ptr<MessageWatch> next_watch;

// The library asks its connection's message manager for a message to read
// into as soon as the header of a message's first frame is in: the first
// bytes of a request, long before the message handler sees it whole.
template <typename Message>
class WatchedMessages : public websocketpp::message_buffer::alloc::con_msg_manager<Message> {
    using Base = websocketpp::message_buffer::alloc::con_msg_manager<Message>;

public:
    using ptr = std::shared_ptr<WatchedMessages>;
    using typename Base::message_ptr;

    WatchedMessages() : watch_(next_watch) {}

    using Base::get_message;
    message_ptr get_message(websocketpp::frame::opcode::value op, size_t size) {
        const bool data = op == websocketpp::frame::opcode::text || op == websocketpp::frame::opcode::binary;
        message_ptr message = Base::get_message(op, size);
        if (data && watch_ && !watch_->sending && watch_->begins) {
            watch_->arrived = [weak = std::weak_ptr<Message>(message)]() -> size_t {
                const auto m = weak.lock();
                return m ? m->get_payload().size() : 0;
            };
            watch_->begins();
        }
        return message;
    }

private:
    std::shared_ptr<MessageWatch> watch_;
};

struct WatchedConfig : websocketpp::config::asio {
    using alog_type = WholeLineLog<concurrency_type, websocketpp::log::alevel>;
    using elog_type = WholeLineLog<concurrency_type, websocketpp::log::elevel>;
    using con_msg_manager_type = WatchedMessages<message_type>;
    using endpoint_msg_manager_type = websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type>;
};

using ws_rpc_server = websocketpp::server<WatchedConfig>;

}  // namespace

class JsonRpcWss::Impl {
public:
    Impl(JsonRpcServicePtr service, int port, const TcpServerLimits& limits);

    void start();
    void stop() { asio_service_.stop(); }
    uint16_t port() const;
    const ConnectionGate& connectionGate() const { return *gate_; }
    size_t peakQueuedBytes() const { return peak_queued_.load(); }

private:
    struct Peer;
    using PeerPtr = std::shared_ptr<Peer>;

    void onMessage(const PeerPtr& peer, websocketpp::connection_hdl hdl, ws_rpc_server::message_ptr msg);
    // Bounds, from now, the message arriving (or, while reading is paused,
    // the replies the peer takes).
    void beginBound(const PeerPtr& peer, const std::weak_ptr<ws_rpc_server::connection_type>& connection);
    // The connection's use as its state has it: busy and bounded while a
    // message arrives or reading is paused, else idle and unbounded.
    static void settleUse(Peer& peer);
    static void noteProgress(Peer& peer, ws_rpc_server::connection_type& connection);
    // False when the connection was closed instead, chosen to make room.
    bool answer(const PeerPtr& peer, const ws_rpc_server::connection_ptr& connection,
                const ws_rpc_server::message_ptr& msg);
    bool overBound(const ws_rpc_server::connection_ptr& connection) const;
    void awaitDrain(const PeerPtr& peer, const ws_rpc_server::connection_ptr& connection);
    void onDrainCheck(const PeerPtr& peer, const ws_rpc_server::connection_ptr& connection);
    void acceptNext();
    void onAccept(const ws_rpc_server::connection_ptr& connection, const std::shared_ptr<MessageWatch>& watch,
                  const websocketpp::lib::error_code& ec);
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

// What the server keeps of one connection. The connection's own handlers
// own it, so it ends with the connection.
//
// Invariant: the slot is busy, and the bound runs, exactly while a message
// arrives or reading is paused (besides the moment a request is answered).
// While paused the bound counts the replies the peer takes, whatever
// messages of the read before the pause begin or end meanwhile; a message
// arriving is bounded by its own bytes otherwise.
struct JsonRpcWss::Impl::Peer {
    Peer(asio::io_context& io, ConnectionGate::Ticket t, std::shared_ptr<MessageWatch> w, const RequestBounds& b)
        : ticket(std::move(t)), watch(std::move(w)), drain(io), bound(io.get_executor(), b) {}

    // In use from the first bytes of a request to its reply.
    ConnectionGate::Ticket ticket;
    std::shared_ptr<MessageWatch> watch;
    std::string address;  // the peer's, as peerAddress() gives it
    // While the replies queued for the peer are over the bound, reading is
    // paused; requests that were already read wait here, in order.
    bool paused = false;
    std::deque<ws_rpc_server::message_ptr> waiting;
    asio::steady_timer drain;
    // A message is arriving (from its first frame's header to its end).
    bool receiving = false;
    // What the bound has counted: the arriving message's payload bytes, or
    // the reply bytes queued while reading is paused.
    size_t counted = 0;
    RequestTimer bound;
};

JsonRpcWss::Impl::Impl(JsonRpcServicePtr service, int port, const TcpServerLimits& limits)
    : rpc_service_(std::move(service)), limits_(limits) {
    server1_.set_access_channels(websocketpp::log::alevel::all);
    server1_.clear_access_channels(websocketpp::log::alevel::frame_payload | websocketpp::log::alevel::frame_header);
    server1_.init_asio(&asio_service_);
    server1_.set_reuse_addr(true);
    // Each connection gets its own message handler when it is accepted.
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
    gate_ = std::make_unique<ConnectionGate>("JSON-RPC WebSocket server", this->port(), limits_.max_connections,
                                             limits_.max_per_peer, limits_.idle_before_eviction);
    acceptNext();
}

void JsonRpcWss::Impl::start() {
    LOG_INFO(kMainLogger, "Websocket rpc server startup.");
    runIoContext(asio_service_);
}

// The library's own accept loop starts the next accept at once after a
// failure: out of descriptors it would spin and log without end. This loop
// pauses instead and accepts again once descriptors are free.
void JsonRpcWss::Impl::acceptNext() {
    auto watch = std::make_shared<MessageWatch>();
    next_watch = watch;
    ws_rpc_server::connection_ptr connection = server1_.get_connection();
    next_watch.reset();
    if (!connection) {
        retryAcceptLater();
        return;
    }
    websocketpp::lib::error_code ec;
    server1_.async_accept(
        connection,
        [this, connection, watch](const websocketpp::lib::error_code& accept_ec) {
            onAccept(connection, watch, accept_ec);
        },
        ec);
    if (ec) {
        connection->terminate(ec);  // no longer listening
    }
}

void JsonRpcWss::Impl::onAccept(const ws_rpc_server::connection_ptr& connection,
                                const std::shared_ptr<MessageWatch>& watch, const websocketpp::lib::error_code& ec) {
    if (ec) {
        connection->terminate(ec);
        if (ec != websocketpp::error::operation_canceled) {
            retryAcceptLater();
        }
        return;
    }
    // Idle connections beyond the limit would use up the descriptors that
    // every other server and the work-space files need.
    // An idle connection the gate chooses to make room ends at once: a
    // closing handshake would wait on a peer that does not answer.
    std::weak_ptr<ws_rpc_server::connection_type> chosen = connection;
    ConnectionGate::Ticket ticket =
        gate_->tryAdmit(peerAddress(connection->get_raw_socket().native_handle()), [this, chosen] {
            asio::post(asio_service_, [chosen] {
                if (auto victim = chosen.lock()) {
                    victim->terminate(websocketpp::lib::error_code());
                }
            });
        });
    if (!ticket) {
        refuseConnection(connection->get_raw_socket());
        acceptNext();
        return;  // never started: released with the last reference
    }
    auto peer = std::make_shared<Peer>(asio_service_, std::move(ticket), watch, limits_.request_bounds);
    peer->address = peerAddress(connection->get_raw_socket().native_handle());
    // A request is in use from its first bytes, not only once it is whole:
    // a large one arriving slowly is never closed for another connection.
    // Were the connection chosen just before, its end is already on its way.
    // From then on it is bounded in time, so that one that crawls or stops
    // does not hold the connection in use for ever; one that begins while
    // reading is paused came in the read before the pause, whose bound goes
    // on.
    watch->begins = [this, weak = std::weak_ptr<Peer>(peer), chosen] {
        if (auto p = weak.lock()) {
            (void)p->ticket.beginRequest();
            p->receiving = true;
            if (!p->paused) {
                beginBound(p, chosen);
            }
        }
    };
    connection->set_message_handler(
        [this, peer](websocketpp::connection_hdl hdl, ws_rpc_server::message_ptr msg) { onMessage(peer, hdl, msg); });
    // The slot is given back as the connection ends, not when the last
    // handler holding it goes.
    auto release = [peer](websocketpp::connection_hdl) {
        peer->ticket.release();
        peer->waiting.clear();
        asio::error_code ignored;
        peer->drain.cancel(ignored);
        peer->bound.cancel();
    };
    connection->set_close_handler(release);
    connection->set_fail_handler(release);
    connection->start();
    acceptNext();
}

void JsonRpcWss::Impl::retryAcceptLater() {
    accept_retry_.expires_after(kAcceptBackoff);
    accept_retry_.async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            acceptNext();
        }
    });
}

uint16_t JsonRpcWss::Impl::port() const {
    websocketpp::lib::asio::error_code ec;
    auto endpoint = const_cast<ws_rpc_server&>(server1_).get_local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

// A peer that sends requests and never reads its replies would otherwise
// grow the reply queue without end. Past the bound the connection stops
// reading until the peer has taken its replies, as the TCP server does; a
// slow peer that reads in the end is served in full and in order.
void JsonRpcWss::Impl::onMessage(const PeerPtr& peer, websocketpp::connection_hdl hdl, ws_rpc_server::message_ptr msg) {
    websocketpp::lib::error_code ec;
    auto connection = server1_.get_con_from_hdl(hdl, ec);
    if (ec || !connection) {
        return;
    }
    peer->receiving = false;
    if (peer->paused) {
        // The rest of the chunk that was read before the pause; the pause's
        // bound goes on.
        peer->waiting.push_back(std::move(msg));
        return;
    }
    if (!answer(peer, connection, msg)) {
        return;
    }
    if (overBound(connection)) {
        peer->paused = true;
        // This handler runs inside the connection's read completion, on its
        // strand, before the next read is issued: clearing the read flag
        // here means no read is outstanding while paused. The posted
        // pause_reading() would let one more read start, and resuming with
        // that read still pending would put two reads on one buffer.
        connection->handle_pause_reading();
        beginBound(peer, connection);
        awaitDrain(peer, connection);
        return;
    }
    settleUse(*peer);
}

void JsonRpcWss::Impl::beginBound(const PeerPtr& peer,
                                  const std::weak_ptr<ws_rpc_server::connection_type>& connection) {
    if (peer->paused) {
        const auto c = connection.lock();
        peer->counted = c ? c->get_buffered_amount() : 0;
    } else {
        peer->counted = peer->watch->arrived ? peer->watch->arrived() : 0;
    }
    peer->bound.deadline().beginBody(RequestDeadline::Clock::now());
    peer->bound.update(
        [peer, connection] {
            const auto c = connection.lock();
            if (!c) {
                return;
            }
            printTransportError("websocket error,request past its time bound from ", peer->address);
            c->terminate(websocketpp::lib::error_code());
        },
        [peer, connection] {
            if (const auto c = connection.lock()) {
                noteProgress(*peer, *c);
            }
        });
}

void JsonRpcWss::Impl::settleUse(Peer& peer) {
    if (peer.receiving || peer.paused) {
        return;
    }
    peer.bound.deadline().end();
    peer.bound.cancel();
    peer.ticket.endRequest();
}

// Tells the bound what the peer did since it last looked: the bytes of the
// message arriving, or, while reading is paused, the replies it took.
void JsonRpcWss::Impl::noteProgress(Peer& peer, ws_rpc_server::connection_type& connection) {
    if (peer.paused) {
        const size_t queued = connection.get_buffered_amount();
        if (queued < peer.counted) {
            peer.bound.deadline().moved(peer.counted - queued);
        }
        peer.counted = queued;
    } else if (peer.receiving && peer.watch->arrived) {
        const size_t arrived = peer.watch->arrived();
        if (arrived > peer.counted) {
            peer.bound.deadline().moved(arrived - peer.counted);
        }
        peer.counted = arrived;
    }
}

bool JsonRpcWss::Impl::answer(const PeerPtr& peer, const ws_rpc_server::connection_ptr& connection,
                        const ws_rpc_server::message_ptr& msg) {
    if (!peer->ticket.beginRequest()) {
        // Closed for a new connection just before this request came.
        connection->terminate(websocketpp::lib::error_code());
        return false;
    }
    const RequestPeerScope caller(peer->address);
    const std::string reply = rpc_service_->handleRequest(msg->get_payload());
    peer->watch->sending = true;
    connection->send(reply, msg->get_opcode());
    peer->watch->sending = false;
    const size_t queued = connection->get_buffered_amount();
    size_t peak = peak_queued_.load();
    while (queued > peak && !peak_queued_.compare_exchange_weak(peak, queued)) {
    }
    return true;
}

bool JsonRpcWss::Impl::overBound(const ws_rpc_server::connection_ptr& connection) const {
    return connection->get_buffered_amount() > limits_.max_pending_write;
}

// The library reports no write completion, so a paused connection looks at
// its queue on a short timer; only paused connections have one running. The
// pending wait holds the connection: with no read outstanding, nothing else
// would keep it alive.
void JsonRpcWss::Impl::awaitDrain(const PeerPtr& peer, const ws_rpc_server::connection_ptr& connection) {
    peer->drain.expires_after(kDrainPoll);
    peer->drain.async_wait([this, peer, connection](const asio::error_code& ec) {
        if (!ec) {
            onDrainCheck(peer, connection);
        }
    });
}

void JsonRpcWss::Impl::onDrainCheck(const PeerPtr& peer, const ws_rpc_server::connection_ptr& connection) {
    if (connection->get_state() != websocketpp::session::state::open) {
        return;  // ended: its close gives the slot back
    }
    noteProgress(*peer, *connection);
    while (!overBound(connection) && !peer->waiting.empty()) {
        auto msg = std::move(peer->waiting.front());
        peer->waiting.pop_front();
        if (!answer(peer, connection, msg)) {
            return;
        }
    }
    if (overBound(connection)) {
        peer->counted = connection->get_buffered_amount();
        awaitDrain(peer, connection);
        return;
    }
    peer->paused = false;
    // A message that had begun before the pause is bounded afresh.
    if (peer->receiving) {
        beginBound(peer, connection);
    }
    settleUse(*peer);
    connection->resume_reading();
}

JsonRpcWss::JsonRpcWss(JsonRpcServicePtr service, int port, const TcpServerLimits& limits)
    : impl_(std::make_unique<Impl>(std::move(service), port, limits)) {}

JsonRpcWss::~JsonRpcWss() = default;

void JsonRpcWss::start() { impl_->start(); }

void JsonRpcWss::stop() { impl_->stop(); }

uint16_t JsonRpcWss::port() const { return impl_->port(); }

const ConnectionGate& JsonRpcWss::connectionGate() const { return impl_->connectionGate(); }

size_t JsonRpcWss::peakQueuedBytes() const { return impl_->peakQueuedBytes(); }
