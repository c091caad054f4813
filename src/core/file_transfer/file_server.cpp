#include "core/file_transfer/file_server.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "console_line.h"
#include "core/core.h"
#include "core/request_peer.h"
#include "core/stored_file.h"
#include "session.h"

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

}  // namespace

FileServer::FileServer(IoService& t_ioService, short t_port, const std::string& t_workDirectory,
                       size_t connection_limit, size_t per_peer, std::chrono::milliseconds idle_before_eviction,
                       const RequestBounds& bounds)
    : m_acceptor(t_ioService),
      retry_timer_(t_ioService),
      m_workDirectory(t_workDirectory),
      bounds_(bounds) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), static_cast<unsigned short>(t_port));
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(asio::socket_base::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(128);
    // An accept returns at once when no connection is waiting.
    m_acceptor.non_blocking(true);
    gate_ = std::make_unique<ConnectionGate>("file-transfer server", port(), connection_limit, per_peer,
                                             idle_before_eviction);
    sayLine("Server started");
    createWorkDirectory();
    const size_t stale = removeUnfinishedStores(".", [](const std::string&) { return true; }, true);
    if (stale > 0) {
        sayLine("Removed " + std::to_string(stale) + " unfinished upload files");
    }
    doAccept();
}

FileServer::~FileServer() = default;

unsigned short FileServer::port() const { return m_acceptor.local_endpoint().port(); }

void FileServer::createWorkDirectory() {
    std::error_code ec;
    if (!std::filesystem::exists(m_workDirectory, ec) && !std::filesystem::create_directories(m_workDirectory, ec)) {
        sayErrorLine("Coudn't create working directory: " + m_workDirectory);
    }
    std::filesystem::current_path(m_workDirectory);
}

// Connections are taken from the system here and in deliver(), never by an
// accept of the I/O library: one it had made would wait in its queue unseen
// when a download chooses its connection.
void FileServer::doAccept() {
    m_acceptor.async_wait(TcpAcceptor::wait_read, [this](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (!ec && takeWaitingConnections()) {
            doAccept();
            return;
        }
        // Out of descriptors and the like: pause instead of spinning.
        retry_timer_.expires_after(kAcceptRetryDelay);
        retry_timer_.async_wait([this](const std::error_code& timer_ec) {
            if (!timer_ec) {
                doAccept();
            }
        });
    });
}

bool FileServer::takeWaitingConnections() {
    for (;;) {
        std::error_code ec;
        TcpSocket socket = m_acceptor.accept(ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            return true;
        }
        if (ec) {
            return false;
        }
        admit(std::move(socket));
    }
}

void FileServer::admit(TcpSocket socket) {
    const std::string peer = peerAddress(socket.native_handle());
    // Connections that have ended give their places back first, and so do
    // the connections of this host whose peers have stopped sending and
    // that have nothing left to deliver: the host has done with them.
    forgetClosed(peer);
    // The gate chooses from the I/O thread, the one that runs the session.
    auto chosen = std::make_shared<std::weak_ptr<Session>>();
    ConnectionGate::Ticket ticket = gate_->tryAdmit(peer, [chosen] {
        if (auto victim = chosen->lock()) {
            victim->evict();
        }
    });
    if (!ticket) {
        std::error_code ignored;
        socket.shutdown(TcpSocket::shutdown_both, ignored);
        socket.close(ignored);
        return;
    }
    auto session = std::make_shared<Session>(std::move(socket), std::move(ticket), peer, bounds_);
    *chosen = session;
    session->whenEnded([this, ended = session.get()] { forget(ended); });
    open_.push_back(session);
    std::shared_ptr<Session> previous;
    {
        std::lock_guard<std::mutex> lock(session_mtx_);
        previous = std::exchange(session_, session);
    }
    session->start();
}

void FileServer::forget(const Session* ended) {
    open_.erase(std::remove_if(open_.begin(), open_.end(),
                               [ended](const std::shared_ptr<Session>& s) { return s.get() == ended; }),
                open_.end());
}

// A session that no longer reads learns that its connection broke or hung
// up from the socket: one poll over all of them finds what it has not seen
// yet. The end of the peer's sending side alone does not end a session, and
// a session with a download in flight or queued is never replaced.
void FileServer::forgetClosed(const std::string& newcomer) {
    std::vector<pollfd> watched(open_.size());
    for (size_t i = 0; i < open_.size(); ++i) {
        watched[i] = {open_[i]->ended() ? -1 : open_[i]->handle(), POLLRDHUP, 0};
    }
    if (!watched.empty()) {
        (void)::poll(watched.data(), watched.size(), 0);
    }
    std::vector<std::shared_ptr<Session>> still_open;
    std::vector<std::shared_ptr<Session>> closing;
    still_open.reserve(open_.size());
    for (size_t i = 0; i < open_.size(); ++i) {
        const bool broken = open_[i]->ended() || (watched[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        int unread = 0;
        const bool peer_done = (watched[i].revents & POLLRDHUP) != 0;
        if (peer_done) {
            open_[i]->notePeerSendsNoMore();
        }
        // Only once all the peer sent has been read: an upload that came
        // just before the end is still stored.
        const bool drained = open_[i]->readingEnded() ||
                             (peer_done && ::ioctl(watched[i].fd, FIONREAD, &unread) == 0 && unread == 0);
        const bool replaced = drained && sameHost(open_[i]->peer(), newcomer) && !open_[i]->delivering();
        (broken || replaced ? closing : still_open).push_back(std::move(open_[i]));
    }
    open_ = std::move(still_open);
    for (const auto& session : closing) {
        session->close(session->ended() ? "its connection was closed" : "its client has gone");
    }
}

void FileServer::deliver(const std::shared_ptr<Download>& download, const std::string& peer) {
    takeWaitingConnections();
    forgetClosed();
    // The newest connection of the asking host that still sends, else its
    // newest that still receives; never another host's.
    std::shared_ptr<Session> chosen;
    std::shared_ptr<Session> half_closed;
    for (auto it = open_.rbegin(); it != open_.rend() && !chosen; ++it) {
        if (!sameHost((*it)->peer(), peer)) {
            continue;
        }
        if (!(*it)->peerSendsNoMore()) {
            chosen = *it;
        } else if (!half_closed) {
            half_closed = *it;
        }
    }
    if (!chosen) {
        chosen = half_closed;
    }
    if (!chosen) {
        LOG_ERROR(kMainLogger, "Download of {} not sent: no file-transfer connection is open from {}", download->path,
                  peer.empty() ? std::string("the caller (its address is unknown)") : peer);
        return;
    }
    chosen->queueDownload(download);
}

bool FileServer::process(std::string& name, double& process) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(session_mtx_);
        session = session_;
    }
    if (!session) {
        return false;
    }
    return session->process(name, process);
}

bool FileServer::sendFile(const std::string& filePath, const std::string& peer) {
    std::string why;
    auto download = openDownload(filePath, why);
    if (!download) {
        sayErrorLine("Failed to open file: " + filePath);
        LOG_ERROR(kMainLogger, "Download of {} not sent: {}", filePath, why);
        return false;
    }
    // The socket and the session's buffers belong to the I/O thread: hand the
    // download over without waiting for it, so no caller blocks at shutdown.
    asio::post(m_acceptor.get_executor(), [this, download, peer]() { deliver(download, peer); });
    return true;
}
