#pragma once

// The connection under the client objects, and the request identifiers.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <asio.hpp>

#include "jsonrpccxx/iclientconnector.hpp"
#include "message.h"

// A new request identifier: 8, 4 and 4 characters of [0-9a-zA-Z] joined
// by "-". Safe to call from any thread.
std::string get_uuid();

// One TCP connection carrying SOF frames. Send() writes a request and waits
// for the next reply frame; the I/O thread running the io_context reads.
// Calls from several threads take turns, each holding the connection from
// its write until it has taken its reply, so frames never interleave and a
// reply goes to the call that sent its request.
//
// The connection ends for good when a read or write fails, when the I/O
// thread meets any exception, or when close() is called: a waiting call
// and every later one then throw std::system_error. There is no time-out
// and no reconnection.
class AsioConnector : public jsonrpccxx::IClientConnector {
public:
    // Resolves and connects synchronously, then arms the first read; throws
    // std::system_error when the name does not resolve or no address accepts.
    AsioConnector(asio::io_context& io, const std::string& ip, const std::string& port);
    ~AsioConnector() override;

    std::string Send(const std::string& request) override;

    void asyncReadSome();
    void readCallback(char* data, size_t len);

    // Ends the connection, waits until no call uses the socket and releases
    // it. The io_context must not be running; afterwards the connector may
    // outlive it, and calls throw.
    void close();

    // Ends the connection with `reason` (any thread).
    void end(const std::error_code& reason);

private:
    // Bits of signal_, the word a waiting call sleeps on.
    static constexpr uint32_t kReady = 1;    // a reply is in reply_, not yet taken
    static constexpr uint32_t kEnded = 2;    // the connection has ended
    static constexpr uint32_t kSleeper = 4;  // a call sleeps on the word: wake it

    // Handles one read's outcome; false when the connection has ended.
    bool onRead(const std::error_code& ec, size_t n);
    // The I/O thread's read: after a reply was handed over, tries the socket
    // without blocking for about as long as the next reply has lately taken
    // to come, then (or when replies come rarely) blocks.
    size_t readNext(std::error_code& ec);
    // Tries the socket without blocking until data, an error or the end of
    // the stream comes, or `limit` has passed (false then, nothing read).
    bool pollRead(std::chrono::nanoseconds limit, size_t& n, std::error_code& ec);
    // Sets `bits` (under mtx_) and wakes a sleeping call.
    void raise(uint32_t bits, std::unique_lock<std::mutex>& lock);
    // Returns once kReady or kEnded is set: spins for about as long as
    // replies have lately taken, then sleeps on signal_.
    void awaitReply();
    [[noreturn]] void throwEnded(std::unique_lock<std::mutex>& lock);

    std::array<char, 10240> buffer_;
    std::optional<asio::ip::tcp::resolver> resolver_;
    std::optional<asio::ip::tcp::socket> socket_;
    std::string reply_;
    std::unique_ptr<PackageDispatch> dispatcher_;
    std::mutex mtx_;  // reply_, ended_, reason_, and kReady/kEnded in signal_
    std::atomic<uint32_t> signal_{0};
    bool ended_ = false;
    std::error_code reason_;
    // How long to spin before sleeping, learnt from recent replies (caller's
    // side only, under call_mtx_).
    uint32_t spin_limit_ns_;
    // Held by a call from its write until its reply is taken.
    std::mutex call_mtx_;
    // The I/O thread's own: whether the last read completed a reply, when it
    // was handed over, and how long to poll for the next one (0: block).
    bool handed_over_ = false;
    std::chrono::steady_clock::time_point handed_at_;
    uint32_t poll_limit_ns_ = 0;
};
