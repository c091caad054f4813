#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "core/connection_limit.h"
#include "core/request_deadline.h"

// The directory into which uploads are stored (with the final slash).
extern const char* const kDownloadDirectory;

// The HTTP server of the upload endpoint: the library's server with a bound
// on the connections it holds, queued ones included (each holds a
// descriptor), and on those of one address. A connection without room is
// closed at once, unless the gate closes an idle one for it. Connections
// serve their requests as the library does (keep-alive, time-outs), and end
// promptly when the server stops, also in the middle of an upload. An idle
// connection gives its worker up when others wait for one. Workers are
// shared between peer addresses: a freed worker goes to the waiting address
// with the fewest in use, so one address's connections, however many, never
// keep another's waiting past the next free worker.
//
// A request holds a worker from its first byte until it is answered, so it
// is held to `bounds` (core/request_deadline.h): its head whole in time, its
// body arriving at the minimum rate. Only the time the worker waits on the
// peer is judged, never the time it spends storing. A connection past its
// bound is closed without an answer and a Warning names its peer.
class UploadServer : public httplib::Server {
public:
    // `port` names the server in the warnings about its connections;
    // `connection_limit`, `per_peer` and `idle_before_eviction` as for
    // ConnectionGate.
    explicit UploadServer(int port, size_t connection_limit = serverConnectionLimit(), size_t per_peer = 0,
                          std::chrono::milliseconds idle_before_eviction = ConnectionGate::kIdleBeforeEviction,
                          const RequestBounds& bounds = RequestBounds());

    const ConnectionGate& connections() const { return gate_; }
    // Admitted connections that wait for a worker.
    size_t waitingForWorker() const { return waiting_.load(); }

private:
    bool process_and_close_socket(socket_t sock) override;
    void warnPastBound(socket_t sock, bool in_head, bool too_long) const;

    ConnectionGate gate_;
    RequestBounds bounds_;
    // Admitted connections that wait for a worker.
    std::atomic<size_t> waiting_{0};
};

// Runs the HTTP upload server in a thread of its own and stops it at
// shutdown. Stopping always finishes, also when it comes before the thread
// has started to listen. The connection bound holds when `server` is an
// UploadServer.
class HttpUploadThread {
public:
    HttpUploadThread(httplib::Server& server, const std::string& host, int port,
                     const std::string& directory = kDownloadDirectory);
    ~HttpUploadThread();
    HttpUploadThread(const HttpUploadThread&) = delete;
    HttpUploadThread& operator=(const HttpUploadThread&) = delete;

    // Removes the unfinished uploads of the directory, registers the route
    // and listens; skips the listen when exit_flag is already set. A port
    // that cannot be bound is logged as an Error.
    void start(const std::atomic<bool>& exit_flag);
    // Makes the listen return and joins the thread.
    void stop();

private:
    httplib::Server& server_;
    std::string host_;
    int port_;
    std::string directory_;
    std::shared_ptr<std::thread> thread_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> stopping_{false};
};
