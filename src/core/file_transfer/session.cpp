#include "session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <iostream>
#include <utility>

#include "console_line.h"
#include "core/core.h"

void sayLine(const std::string& line) {
    std::cout << (line + "\n") << std::flush;
}

void sayErrorLine(const std::string& line) {
    std::cerr << (line + "\n") << std::flush;
}

Session::Session(TcpSocket t_socket, ConnectionGate::Ticket ticket, std::string peer, const RequestBounds& bounds)
    : m_socket(std::move(t_socket)),
      ticket_(std::move(ticket)),
      peer_(std::move(peer)),
      reader_(*this, bounds),
      writer_(*this, bounds) {}

void Session::start() { reader_.start(); }

bool Session::process(std::string& name, double& process) { return reader_.progress(name, process); }

void Session::handleError(const std::string& t_functionName, const std::error_code& t_ec) {
    sayErrorLine("handleError in " + t_functionName + " due to " + t_ec.category().name() + ":" +
                 std::to_string(t_ec.value()) + " " + t_ec.message());
}

void Session::queueDownload(std::shared_ptr<Download> download) {
    if (ended_) {
        LOG_ERROR(kMainLogger, "Download of {} to {} not sent: its connection has closed", download->path, peer_);
        return;
    }
    writer_.queue(std::move(download));
}

void Session::watchHangUp() {
    if (ended_ || watching_hang_up_) {
        return;
    }
    {
        // A peer that closed (rather than only ended its sending side) and
        // then vanished answers no probe: the probes end the connection.
        const int on = 1;
        const int idle = 10;
        const int interval = 5;
        const int count = 3;
        const int fd = m_socket.native_handle();
        (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
    }
    watching_hang_up_ = true;
    auto self = shared_from_this();
    m_socket.async_wait(TcpSocket::wait_error, [this, self](const std::error_code& ec) {
        watching_hang_up_ = false;
        if (ec || ended_) {
            return;
        }
        pollfd watched{m_socket.native_handle(), 0, 0};
        (void)::poll(&watched, 1, 0);
        if ((watched.revents & (POLLHUP | POLLERR)) != 0) {
            int error = 0;
            socklen_t length = sizeof(error);
            (void)::getsockopt(watched.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            close(error != 0 ? std::string("its client has gone: ") + std::strerror(error)
                             : std::string("its client has gone"));
            return;
        }
        // Urgent data, which this protocol has none of: taken away, so the
        // wait does not end at once again.
        char urgent = 0;
        (void)::recv(watched.fd, &urgent, 1, MSG_OOB | MSG_DONTWAIT);
        watchHangUp();
    });
}

void Session::readingEnded(const std::error_code& ec) {
    // A connection the session closed itself (the gate chose it, say) is
    // not reported: its reads end aborted, after it ended.
    const bool reported = !ended_ && ec != asio::error::operation_aborted;
    if (reported) {
        // Written before the upload is seen to end: whoever sees it ended
        // (another thread asking for the progress) finds the line there.
        handleError("operator()", ec);
    }
    reader_.end();
    if (!reported) {
        return;
    }
    reading_ended_ = true;
    if (ec != asio::error::eof) {
        close("its connection broke: " + ec.message());
        return;
    }
    watchHangUp();
}

void Session::beginTransfer() {
    if (transfers_++ == 0) {
        // The gate closes only idle connections, and from the I/O thread that
        // runs this too: this one was not chosen.
        (void)ticket_.beginRequest();
    }
}

void Session::endTransfer() {
    if (--transfers_ == 0) {
        ticket_.endRequest();
    }
}

// The connection can take no download any more; its place in the gate is
// given back now, not when the last pending operation lets the session go.
void Session::markEnded(const std::string& why) {
    if (ended_) {
        return;
    }
    // A download the client took whole in the meantime was delivered.
    writer_.noteTaken();
    ended_ = true;
    writer_.logUndelivered(why);
    ticket_.release();
    if (when_ended_) {
        std::exchange(when_ended_, nullptr)();
    }
}

void Session::evict() { close("its connection was closed for a new one"); }

void Session::close(const std::string& why) {
    markEnded(why);
    reader_.stop();
    writer_.stop();
    std::error_code ignored;
    m_socket.shutdown(TcpSocket::shutdown_both, ignored);
    m_socket.close(ignored);
}
