#include "main/upload_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/core.h"
#include "core/thread_name.h"
#include "main/http_upload.h"
#include "upload_routes.h"

const char* const kDownloadDirectory = "/root/Downloads/";

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRelistenBackoff{100};
// How often a connection waiting on its peer looks whether the server stops.
constexpr std::chrono::milliseconds kStopCheck{100};
// After a refused body the peer may still be sending it: reading it away for
// a moment lets the answer reach the peer instead of a reset.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kReadBuffer = 16 * 1024;

// Set while a request is served by an UploadServer connection: the handlers
// ask through it that the connection end after the answer, when they leave a
// body unread.
thread_local bool* close_after_answer = nullptr;

// Waits until the descriptor is ready for `events`, the deadline passes, the
// server stops listening or `give_up` says so; true when ready.
bool waitReady(int fd, short events, Clock::time_point deadline, const std::atomic<socket_t>& listening,
               const std::function<bool()>& give_up = nullptr) {
    for (;;) {
        if (listening.load() == INVALID_SOCKET || (give_up && give_up())) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kStopCheck).count()));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

Clock::duration timeoutOf(time_t sec, time_t usec) {
    return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// A connection's socket as the library's request processing reads and
// writes it: reads are buffered (the request head is read byte by byte), and
// every wait gives up when the server stops.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, const std::atomic<socket_t>& listening, Clock::duration read_timeout,
                     Clock::duration write_timeout)
        : sock_(sock), listening_(listening), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

    bool is_readable() const override {
        return begin_ < end_ || waitReady(sock_, POLLIN, Clock::now() + read_timeout_, listening_);
    }

    bool is_writable() const override {
        return waitReady(sock_, POLLOUT, Clock::now() + write_timeout_, listening_);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (begin_ < end_) {
            const size_t n = std::min(size, end_ - begin_);
            std::memcpy(ptr, buffer_ + begin_, n);
            begin_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!is_readable()) {
            return -1;
        }
        if (size >= sizeof(buffer_)) {
            return receive(ptr, size);
        }
        const ssize_t n = receive(buffer_, sizeof(buffer_));
        if (n <= 0) {
            return n;
        }
        begin_ = 0;
        end_ = static_cast<size_t>(n);
        return read(ptr, size);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        for (;;) {
            const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0 || errno != EINTR) {
                return n;
            }
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(::getsockname, ip, port); }
    socket_t socket() const override { return sock_; }

    // Waits for the first byte of the next request.
    bool waitForRequest(Clock::duration keep_alive, const std::function<bool()>& give_up) const {
        return begin_ < end_ || waitReady(sock_, POLLIN, Clock::now() + keep_alive, listening_, give_up);
    }

    // Ends the connection after an answer that left a body unread: the answer
    // is sent on, and what the peer still sends is read away for a moment, so
    // that the close does not reset the connection before the peer read it.
    void lingeringClose() {
        ::shutdown(sock_, SHUT_WR);
        const auto deadline = Clock::now() + kLingerTime;
        while (waitReady(sock_, POLLIN, deadline, listening_) && receive(buffer_, sizeof(buffer_)) > 0) {
        }
    }

private:
    ssize_t receive(char* ptr, size_t size) {
        for (;;) {
            const ssize_t n = ::recv(sock_, ptr, size, 0);
            if (n >= 0 || errno != EINTR) {
                return n;
            }
        }
    }

    void addressOf(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t length = sizeof(addr);
        char host[NI_MAXHOST] = "";
        char service[NI_MAXSERV] = "";
        if (name(sock_, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
            ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), length, host, sizeof(host), service,
                          sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(service);
        }
    }

    socket_t sock_;
    const std::atomic<socket_t>& listening_;
    Clock::duration read_timeout_;
    Clock::duration write_timeout_;
    char buffer_[kReadBuffer];
    size_t begin_ = 0;
    size_t end_ = 0;
};

// Set on the accepting thread while it asks a new connection's task for
// its socket: the server then hands the socket over instead of serving it.
thread_local socket_t* asked_socket = nullptr;
// The slot of the connection a worker serves and when it was accepted.
thread_local ConnectionGate::Ticket* connection_ticket = nullptr;
thread_local Clock::time_point connection_accepted;

// A connection that has sent no request this long after its accept gives its
// worker up while other connections wait for one: idle peers cannot hold
// every worker for their keep-alive time while uploads wait behind them.
constexpr std::chrono::seconds kIdleWhileOthersWait{1};
// After a request the connection is in use: a client that asks every second
// keeps it; one silent this long after its last answer gives it up as well.
constexpr std::chrono::seconds kIdleAfterARequest{3};

// The library's worker pool behind the connection gate: an admitted
// connection holds its ticket from its accept (it may wait in the queue)
// until it is closed; one without room is closed on the accepting thread.
// The gate ends a connection it chooses to make room through its ticket:
// a worker serving it sees that while it waits for the next request, and a
// queued one is closed when a worker takes it.
class GatedTaskQueue final : public httplib::TaskQueue {
public:
    GatedTaskQueue(ConnectionGate& gate, std::atomic<size_t>& waiting, size_t threads)
        : gate_(gate), waiting_(waiting), pool_(threads) {}

    void enqueue(std::function<void()> fn) override {
        // The library hands the connection over as a task that serves it:
        // run on this thread, the task gives its socket back unserved.
        socket_t sock = INVALID_SOCKET;
        asked_socket = &sock;
        fn();
        asked_socket = nullptr;
        auto ticket = std::make_shared<ConnectionGate::Ticket>(gate_.tryAdmit(peerAddress(sock), [] {}));
        if (!*ticket) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
            return;
        }
        ++waiting_;
        pool_.enqueue([this, ticket, fn = std::move(fn), accepted = Clock::now()]() {
            --waiting_;
            connection_accepted = accepted;
            connection_ticket = ticket.get();
            fn();
            connection_ticket = nullptr;
            ticket->release();
        });
    }

    void shutdown() override { pool_.shutdown(); }
    void on_idle() override { pool_.on_idle(); }

private:
    ConnectionGate& gate_;
    std::atomic<size_t>& waiting_;
    httplib::ThreadPool pool_;
};

}  // namespace

void closeAfterAnswer(httplib::Response& res) {
    if (close_after_answer != nullptr) {
        *close_after_answer = true;
        res.set_header("Connection", "close");
    }
}

UploadServer::UploadServer(int port, size_t connection_limit, size_t per_peer,
                           std::chrono::milliseconds idle_before_eviction)
    : gate_("HTTP upload server", port, connection_limit, per_peer, idle_before_eviction) {
    new_task_queue = [this]() -> httplib::TaskQueue* {
        return new GatedTaskQueue(gate_, waiting_, CPPHTTPLIB_THREAD_POOL_COUNT);
    };
}

// The library's own connection loop, with waits that end when the server
// stops and an end of the connection that a handler can ask for.
bool UploadServer::process_and_close_socket(socket_t sock) {
    if (asked_socket != nullptr) {
        *asked_socket = sock;
        return false;
    }
    bool served = false;
    ConnectionGate::Ticket* const ticket = connection_ticket;
    if (ticket == nullptr || !ticket->evicted()) {
        ConnectionStream stream(sock, svr_sock_, timeoutOf(read_timeout_sec_, read_timeout_usec_),
                                timeoutOf(write_timeout_sec_, write_timeout_usec_));
        bool close_after = false;
        close_after_answer = &close_after;
        Clock::time_point idle_since = connection_accepted;
        Clock::duration idle_allowed = kIdleWhileOthersWait;
        const std::function<bool()> give_up = [this, ticket, &idle_since, &idle_allowed]() {
            return (ticket != nullptr && ticket->evicted()) ||
                   (waiting_.load() > 0 && Clock::now() - idle_since >= idle_allowed);
        };
        for (size_t left = keep_alive_max_count_; left > 0; --left) {
            if (!stream.waitForRequest(std::chrono::seconds(keep_alive_timeout_sec_), give_up)) {
                break;
            }
            // A request begins (its first bytes are in): the connection is
            // in use until it is answered, however long the upload takes.
            if (ticket != nullptr && !ticket->beginRequest()) {
                break;
            }
            bool connection_closed = false;
            served = process_request(stream, left == 1, connection_closed, nullptr);
            if (ticket != nullptr) {
                ticket->endRequest();
            }
            idle_since = Clock::now();
            idle_allowed = kIdleAfterARequest;
            if (!served || connection_closed || close_after) {
                break;
            }
        }
        close_after_answer = nullptr;
        if (close_after) {
            stream.lingeringClose();
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

HttpUploadThread::HttpUploadThread(httplib::Server& server, const std::string& host, int port,
                                   const std::string& directory)
    : server_(server), host_(host), port_(port), directory_(directory) {}

HttpUploadThread::~HttpUploadThread() { stop(); }

void HttpUploadThread::start(const std::atomic<bool>& exit_flag) {
    ended_ = false;
    stopping_ = false;
    // Uploads that a kill cut short: nothing of this server receives yet.
    removeUnfinishedUploads(directory_);
    // Said here, not on the server's thread: a start that fails at a later
    // server would otherwise log the stop before this line.
    LOG_INFO(kMainLogger, "Http upload server startup.");
    thread_ = std::make_shared<std::thread>([this, &exit_flag]() {
        setThreadName("Http upload Server");
        const std::string directory = directory_;
        routeUploads(server_, directory);
        // A stop request that came before the listen would be lost.
        const auto stopping = [&]() { return exit_flag.load() || stopping_.load(); };
        bool bound = false;
        if (!stopping()) {
            errno = 0;
            bound = server_.bind_to_port(host_, port_);
            if (!bound) {
                const int error = errno;
                LOG_ERROR(kMainLogger, "Http upload server cannot listen on port {}: {}", port_,
                          error != 0 ? std::strerror(error) : "the address cannot be bound");
            }
        }
        if (bound) {
            // The server ends its listen on an accept error other than running
            // out of descriptors (the system's file table full, no buffers):
            // the endpoint would be gone for good, so it listens again once
            // the system has had a moment.
            while (!server_.listen_after_bind() && !stopping()) {
                LOG_ERROR(kMainLogger, "Http upload server stopped accepting; listening again on port {}", port_);
                do {
                    std::this_thread::sleep_for(kRelistenBackoff);
                } while (!stopping() && !server_.bind_to_port(host_, port_));
            }
        }
        ended_ = true;
    });
}

void HttpUploadThread::stop() {
    if (!thread_) {
        return;
    }
    // The server's stop only reaches a running listen: wait until it runs or
    // the thread has ended (the listen was skipped or could not bind).
    stopping_ = true;
    while (!ended_.load()) {
        if (server_.is_running()) {
            server_.stop();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_->join();
    thread_.reset();
}
