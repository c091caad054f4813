#pragma once

// The connection under the client objects, and the request identifiers.

#include <array>
#include <atomic>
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

// One TCP connection carrying SOF frames. Send() writes a request and reads
// the next reply frame itself, on the calling thread: a call costs the two
// system calls a plain socket client makes, no thread switch, and no thread
// waits busily. Calls from several threads take turns, each holding the
// connection from its write until it has taken its reply, so frames never
// interleave and a reply goes to the call that sent its request.
//
// The I/O thread running the io_context only watches the idle connection
// for its end (the daemon closing it, or end()); a reply arriving does not
// wake it. It then marks the connection ended and finishes.
//
// The connection ends for good when a read or write fails, when the daemon
// closes it, or when end() or close() is called: a waiting call and every
// later one then throw std::system_error. There is no time-out and no
// reconnection.
class AsioConnector : public jsonrpccxx::IClientConnector {
public:
    // Resolves and connects synchronously, then arms the watch for the end;
    // throws std::system_error when the name does not resolve or no address
    // accepts.
    AsioConnector(asio::io_context& io, const std::string& ip, const std::string& port);
    ~AsioConnector() override;

    std::string Send(const std::string& request) override;

    // Hands the I/O thread its watch for the end of the connection.
    void watchForEnd();
    // The frame handler: one complete reply frame.
    void readCallback(char* data, size_t len);

    // Ends the connection, waits until no call uses the socket and releases
    // it. The io_context must not be running; afterwards the connector may
    // outlive it, and calls throw.
    void close();

    // Ends the connection with `reason` (any thread): a call reading wakes.
    void end(const std::error_code& reason);

private:
    // Reads until a reply frame is ready; false when the connection ended
    // first. Under call_mtx_.
    bool readReply();
    // Records the end; the first reason stays.
    void markEnded(const std::error_code& reason);
    [[noreturn]] void throwEnded();

    std::array<char, 10240> buffer_;
    std::optional<asio::ip::tcp::resolver> resolver_;
    std::optional<asio::ip::tcp::socket> socket_;
    std::unique_ptr<PackageDispatch> dispatcher_;
    // Held by a call from its write until its reply is taken; guards
    // buffer_, dispatcher_, reply_, ready_ and the socket's use.
    std::mutex call_mtx_;
    std::string reply_;
    bool ready_ = false;  // a reply is in reply_, not yet taken
    std::mutex end_mtx_;  // reason_
    std::atomic<bool> ended_{false};
    std::error_code reason_;
};
