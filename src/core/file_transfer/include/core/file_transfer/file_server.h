#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio.hpp>

#include "core/connection_limit.h"
#include "core/request_deadline.h"

using IoService = asio::io_context;
using TcpSocket = asio::ip::tcp::socket;
using TcpAcceptor = asio::ip::tcp::acceptor;

class Session;
struct Download;

// The file-transfer server: accepts connections on its port, one session
// each (uploads into the download directory, downloads on request).
// Construction binds the port and makes the download directory the
// process's current directory; both failures throw. It also removes what
// uploads cut off by a kill left behind.
//
// Upload progress concerns the newest connection. A download goes only to
// a connection of the host that asked for it (its loopback addresses count
// as one host): the newest that its peer still sends on, else the newest
// that can still be written (a peer may shut down its sending side and
// keep receiving). The connection is chosen on the I/O thread, after every
// connection that the system has completed is taken in, so a client that
// connected before it asked is among them. A new connection of a host
// closes that host's connections whose peers have stopped sending and that
// have no download in flight or queued. A connection whose peer has gone
// is closed as soon as the server sees it, and every download it did not
// deliver is logged.
//
// Connections are admitted through a gate: at most `connection_limit`, of
// which `per_peer` (0: a quarter) from one address; a new connection past
// either bound closes the connection idle longest (no transfer for
// `idle_before_eviction`), else it is closed at once. A connection in use
// is held to `bounds`: an upload header whole in time, content and
// downloads moving at the minimum rate; past them it is closed.
class FileServer {
public:
    FileServer(IoService& t_ioService, short t_port, const std::string& t_workDirectory,
               size_t connection_limit = serverConnectionLimit(), size_t per_peer = 0,
               std::chrono::milliseconds idle_before_eviction = ConnectionGate::kIdleBeforeEviction,
               const RequestBounds& bounds = RequestBounds());
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // Any thread.
    bool process(std::string& name, double& process);

    // Sends the regular file at `filePath` to the client at `peer` (an
    // address as peerAddress() gives it). Opens the file on the calling
    // thread and hands it to the I/O thread without waiting. False when the
    // file cannot be opened or is not a regular file. A file that finds no
    // connection of the peer's host is not sent; a file that shrinks while
    // it goes out closes its connection; every failure is logged as an
    // Error. Any thread.
    bool sendFile(const std::string& filePath, const std::string& peer);

    // The bound port (the given one, or the system's choice for port 0).
    unsigned short port() const;

private:
    void doAccept();
    // Takes in every connection the system has completed; false when an
    // accept failed for another reason than an empty queue.
    bool takeWaitingConnections();
    void admit(TcpSocket socket);
    void forget(const Session* ended);
    // Forgets the sessions that have ended or whose peers have gone, and
    // closes those of the host of `newcomer` that no longer read and have
    // nothing in flight.
    void forgetClosed(const std::string& newcomer = std::string());
    void deliver(const std::shared_ptr<Download>& download, const std::string& peer);
    void createWorkDirectory();

    TcpAcceptor m_acceptor;
    asio::steady_timer retry_timer_;
    // The newest session, for upload progress: other threads read it.
    std::shared_ptr<Session> session_;
    mutable std::mutex session_mtx_;
    // The sessions that may take a download, oldest first; I/O thread only.
    std::vector<std::shared_ptr<Session>> open_;
    std::string m_workDirectory;
    std::unique_ptr<ConnectionGate> gate_;  // made once the port is known
    RequestBounds bounds_;
};
