#include "main/upload_server.h"

#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
// A request head's longest line (room for the longest path the library
// answers itself) and its whole length; honest heads are a few hundred bytes.
constexpr size_t kMaxHeadLine = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH + 64;
constexpr size_t kMaxHead = 64 * 1024;
// How long a wait whose bound check is already due waits for bytes on their
// way before the bound is judged.
constexpr std::chrono::milliseconds kDueCheckWait{10};

// Set while a request is served by an UploadServer connection: the handlers
// ask through it that the connection end after the answer, when they leave a
// body unread.
thread_local bool* close_after_answer = nullptr;

// Waits until the descriptor is ready for `events`, the deadline passes, the
// server stops listening or `give_up` says so; true when ready. What is
// ready already counts before `give_up` and the deadline: bytes that have
// arrived are never taken for a peer that keeps silent.
bool waitReady(int fd, short events, Clock::time_point deadline, const std::atomic<socket_t>& listening,
               const std::function<bool()>& give_up = nullptr) {
    for (auto wait = std::chrono::milliseconds(0);;) {
        if (listening.load() == INVALID_SOCKET) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (n > 0) {
            return true;
        }
        if ((n < 0 && errno != EINTR) || (give_up && give_up())) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        wait = std::min(left, kStopCheck);
    }
}

// Since when the bytes waiting on a connection a worker takes count, for
// its bound. The socket does not tell when they came while it waited for a
// worker. Counted as if they had just come, they would be credit that lets
// a crawl hold the worker the longer, the longer the queue it waited in;
// judged from the accept, they would cut a peer that connected first and
// began its request later at a good pace. Taken as having come at the
// bound's rate (from the accept at the earliest), they are neither credit
// nor debt: a crawl is judged behind its rate from its first check on,
// however long it waited, and a peer at a good pace is not.
Clock::time_point queuedSince(socket_t sock, Clock::time_point accepted, size_t min_rate) {
    int waiting = 0;
    if (min_rate == 0 || ::ioctl(sock, FIONREAD, &waiting) != 0 || waiting <= 0) {
        return Clock::time_point::max();  // nothing there: what comes is new
    }
    const auto at_rate = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(waiting) / static_cast<double>(min_rate)));
    return std::max(accepted, Clock::now() - at_rate);
}

Clock::duration timeoutOf(time_t sec, time_t usec) {
    return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// A connection's socket as the library's request processing reads and
// writes it: reads are buffered (the request head is read byte by byte), and
// every wait gives up when the server stops.
//
// It also holds each request to its time bound, from beginRequest() at the
// request's first byte to endRequest(): the head until its blank line, the
// body from there, counted in the bytes handed to the library (which takes
// the head a byte at a time, so nothing of the body is taken with it). Only
// a wait for the peer judges the bound, so time spent storing never counts
// against it. Once past, every read and write fails: the connection ends
// without an answer. Bytes that were already there when a worker took the
// connection are judged as if they had come at the rate from some time
// after its accept (see queuedSince()).
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, const std::atomic<socket_t>& listening, Clock::duration read_timeout,
                     Clock::duration write_timeout, const RequestBounds& bounds, Clock::time_point accepted)
        : sock_(sock),
          listening_(listening),
          read_timeout_(read_timeout),
          write_timeout_(write_timeout),
          deadline_(bounds),
          arrived_by_(accepted) {}

    bool is_readable() const override { return !past_ && (begin_ < end_ || waitReadable()); }

    bool is_writable() const override {
        return !past_ && waitReady(sock_, POLLOUT, Clock::now() + write_timeout_, listening_);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (past_) {
            return -1;
        }
        // The library asks no more than a body of known length still holds,
        // and a chunked one read here ends after its last chunk: waiting for
        // the least it must see never waits for bytes not coming.
        const size_t least = std::min(size, std::exchange(least_first_body_read_, 0));
        size_t got = 0;
        do {
            const ssize_t n = chunks_ != Chunks::kNone ? readDechunked(ptr + got, size - got)
                                                       : readSome(ptr + got, size - got);
            if (n <= 0) {
                return got > 0 ? static_cast<ssize_t>(got) : n;
            }
            got += static_cast<size_t>(n);
        } while (got < least);
        return static_cast<ssize_t>(got);
    }

    // The head is read; the body's first read is to hand over at least
    // `bytes` (less only when the body is shorter). The library's form
    // parser drops a first piece shorter than the form's opening boundary
    // line and then finds no form, as a peer on a slow link splits a body
    // anywhere.
    void leastFirstBodyRead(size_t bytes) { least_first_body_read_ = bytes; }
    // The body that follows comes in chunks: reads hand over what the chunks
    // hold, and the end of the stream after the last one. The form parser
    // sees each chunk as a piece of its own, so a first chunk shorter than
    // the boundary line would fail it as a short first read does.
    void dechunkBody() {
        chunks_ = Chunks::kSize;
        chunk_left_ = 0;
        chunk_digits_ = 0;
        chunk_extension_ = false;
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
        noteFreshBytes();
        return begin_ < end_ || waitReady(sock_, POLLIN, Clock::now() + keep_alive, listening_, give_up);
    }

    // The first byte of a request is in.
    void beginRequest() {
        least_first_body_read_ = 0;
        chunks_ = Chunks::kNone;
        deadline_.beginHeader(std::min(Clock::now(), arrived_by_));
        head_lines_ = 0;
        head_bytes_ = 0;
        line_length_ = 0;
        line_end_ = '\0';
    }
    // The request is answered: nothing is bounded until the next one.
    void endRequest() {
        deadline_.end();
        arrived_by_ = Clock::time_point::max();
    }
    // True once the request in progress went past its bound; `in_head` then
    // tells whether its head was still arriving.
    bool pastBound(bool& in_head) const {
        in_head = past_in_head_;
        return past_;
    }
    // True when the request was cut for a head longer than the server takes.
    bool headTooLong() const { return head_too_long_; }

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
    // What is buffered, else what one receive brings.
    ssize_t readSome(char* ptr, size_t size) {
        if (begin_ < end_) {
            const size_t n = std::min(size, end_ - begin_);
            std::memcpy(ptr, buffer_ + begin_, n);
            begin_ += n;
            noteTaken(ptr, n);
            return static_cast<ssize_t>(n);
        }
        if (!is_readable()) {
            return -1;
        }
        if (size >= sizeof(buffer_)) {
            const ssize_t n = receive(ptr, size);
            if (n > 0) {
                noteTaken(ptr, static_cast<size_t>(n));
            }
            return n;
        }
        const ssize_t n = receive(buffer_, sizeof(buffer_));
        if (n <= 0) {
            return n;
        }
        begin_ = 0;
        end_ = static_cast<size_t>(n);
        return readSome(ptr, size);
    }

    // The next bytes of a chunked body's content; 0 after its last chunk and
    // trailer, -1 when the peer ends or breaks the framing before.
    ssize_t readDechunked(char* ptr, size_t size) {
        for (;;) {
            if (chunks_ == Chunks::kDone) {
                return 0;
            }
            if (chunks_ == Chunks::kData) {
                const ssize_t n = readSome(ptr, static_cast<size_t>(std::min<uint64_t>(size, chunk_left_)));
                if (n <= 0) {
                    return -1;
                }
                chunk_left_ -= static_cast<uint64_t>(n);
                if (chunk_left_ == 0) {
                    chunks_ = Chunks::kDataEnd;
                }
                return n;
            }
            char c = 0;
            if (readSome(&c, 1) <= 0 || !takeFraming(c)) {
                return -1;
            }
        }
    }

    // One byte of the framing around the chunks; false when it breaks it.
    bool takeFraming(char c) {
        switch (chunks_) {
            case Chunks::kSize: {
                const int digit = hexDigit(c);
                if (c == '\n') {
                    if (chunk_digits_ == 0) {
                        return false;
                    }
                    chunks_ = chunk_left_ == 0 ? Chunks::kTrailer : Chunks::kData;
                    chunk_digits_ = 0;
                    chunk_extension_ = false;
                    chunk_line_ = 0;
                } else if (chunk_extension_ || c == '\r' || c == ' ' || c == '\t') {
                } else if (c == ';') {
                    chunk_extension_ = true;
                } else if (digit < 0 || ++chunk_digits_ > 15) {
                    return false;
                } else {
                    chunk_left_ = chunk_left_ * 16 + static_cast<uint64_t>(digit);
                }
                return true;
            }
            case Chunks::kDataEnd:
                if (c == '\n') {
                    chunks_ = Chunks::kSize;
                }
                return c == '\r' || c == '\n';
            case Chunks::kTrailer:
                if (c == '\n') {
                    if (chunk_line_ == 0) {
                        chunks_ = Chunks::kDone;
                    }
                    chunk_line_ = 0;
                } else if (c != '\r') {
                    ++chunk_line_;
                }
                return true;
            default:
                return false;
        }
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    // Nothing buffered and nothing waiting on the socket: what comes next is
    // the peer's from now on.
    void noteFreshBytes() const {
        if (arrived_by_ != Clock::time_point::max() && begin_ == end_) {
            pollfd p{sock_, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) {
                arrived_by_ = Clock::time_point::max();
            }
        }
    }

    // Waits until the peer's next bytes are there, judging the bound at each
    // of its checks that comes while nothing is there.
    bool waitReadable() const {
        // While a request is bounded, the bound judges a stall: the
        // library's few seconds of read time-out would cut an upload that
        // pauses once, which the bound forgives.
        noteFreshBytes();
        const auto timeout_at = deadline_.running() ? Clock::time_point::max() : Clock::now() + read_timeout_;
        for (;;) {
            auto until = timeout_at;
            if (deadline_.running()) {
                // A check that is due waits a moment for bytes already on their way.
                until = std::min(until, std::max(deadline_.nextCheck(), Clock::now() + kDueCheckWait));
            }
            if (waitReady(sock_, POLLIN, until, listening_)) {
                return true;
            }
            const auto now = Clock::now();
            if (listening_.load() == INVALID_SOCKET || now >= timeout_at) {
                return false;  // the server stops, or the library's time-out
            }
            if (deadline_.running() && now >= deadline_.nextCheck()) {
                past_in_head_ = deadline_.inHeader();
                if (deadline_.pastBound(now)) {
                    past_ = true;
                    return false;
                }
            }
        }
    }

    // Tells the bound about bytes handed to the library: a blank line (the
    // library's "\r\n", or a bare "\n") after the request line ends the head.
    void noteTaken(const char* data, size_t size) {
        if (!deadline_.running()) {
            return;
        }
        size_t at = 0;
        while (deadline_.inHeader() && at < size) {
            const char c = data[at++];
            // The library holds a head line whole before it judges it: one
            // without end, sent fast, would grow the daemon within the
            // head's time bound.
            if (++head_bytes_ > kMaxHead || line_length_ >= kMaxHeadLine) {
                past_ = past_in_head_ = head_too_long_ = true;
                return;
            }
            if (c != '\n') {
                ++line_length_;
                line_end_ = c;
                continue;
            }
            const bool blank = line_length_ == 0 || (line_length_ == 1 && line_end_ == '\r');
            line_length_ = 0;
            if (blank && ++head_lines_ > 1) {
                // A body not yet sent (a peer that waits for "100 Continue")
                // is the peer's from now on.
                noteFreshBytes();
                deadline_.beginBody(std::min(Clock::now(), arrived_by_));
            } else if (!blank) {
                ++head_lines_;
            }
        }
        deadline_.moved(size - at);
    }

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
    size_t least_first_body_read_ = 0;
    // Where a chunked body read through dechunkBody() has come to.
    enum class Chunks { kNone, kSize, kData, kDataEnd, kTrailer, kDone };
    Chunks chunks_ = Chunks::kNone;
    uint64_t chunk_left_ = 0;
    size_t chunk_digits_ = 0;
    bool chunk_extension_ = false;
    size_t chunk_line_ = 0;  // of a trailer line
    // The request's bound; the library's waits are const.
    mutable RequestDeadline deadline_;
    // Bytes read before the first wait for the peer arrived by this time.
    mutable Clock::time_point arrived_by_;
    mutable bool past_ = false;
    mutable bool past_in_head_ = false;
    bool head_too_long_ = false;
    // Where the head has come to: its lines so far and the one arriving.
    size_t head_lines_ = 0;
    size_t head_bytes_ = 0;
    size_t line_length_ = 0;
    char line_end_ = '\0';
};

// Set on the accepting thread while it asks a new connection's task for
// its socket: the server then hands the socket over instead of serving it.
thread_local socket_t* asked_socket = nullptr;
// The slot of the connection a worker serves and when it was accepted.
thread_local ConnectionGate::Ticket* connection_ticket = nullptr;
thread_local Clock::time_point connection_accepted;

// A connection that has sent no request this long after its accept gives
// its worker up while other connections wait for one: idle peers
// cannot hold every worker for their keep-alive time while uploads wait
// behind them.
constexpr std::chrono::seconds kIdleWhileOthersWait{1};
// After a request the connection is in use: a client that asks every second
// keeps it; one silent this long after its last answer gives it up as well.
constexpr std::chrono::seconds kIdleAfterARequest{3};

// Workers shared between peer addresses: a freed worker goes to the address
// with the fewest workers in use among those with connections waiting, and
// there to its connection that waits longest (between addresses alike, the
// one waiting longest breaks a tie). In arrival order alone, an address
// that keeps reopening connections cut by their time bound would have
// queued ahead of everyone else and take every worker freed; this way a
// newcomer is served at the next free worker, however many connections
// another address queues. Tasks queued at shutdown still run (each ends a
// connection), and none runs once shutdown() returned.
class FairWorkers {
public:
    explicit FairWorkers(size_t threads) {
        for (size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }
    FairWorkers(const FairWorkers&) = delete;
    FairWorkers& operator=(const FairWorkers&) = delete;
    ~FairWorkers() { shutdown(); }

    void enqueue(const std::string& peer, std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            peers_[peer].queued.push_back(Queued{next_order_++, std::move(task)});
            ++queued_;
        }
        cond_.notify_one();
    }

    // Runs what is queued, then ends the workers.
    void shutdown() {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            stopping_ = true;
        }
        cond_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

private:
    struct Queued {
        uint64_t order;
        std::function<void()> task;
    };
    struct Peer {
        std::deque<Queued> queued;
        size_t running = 0;
    };
    using Peers = std::map<std::string, Peer>;

    // The address served next; some address has a connection waiting.
    Peers::iterator next() {
        auto best = peers_.end();
        for (auto it = peers_.begin(); it != peers_.end(); ++it) {
            const Peer& peer = it->second;
            if (peer.queued.empty()) {
                continue;
            }
            if (best == peers_.end() || peer.running < best->second.running ||
                (peer.running == best->second.running &&
                 peer.queued.front().order < best->second.queued.front().order)) {
                best = it;
            }
        }
        return best;
    }

    void work() {
        std::unique_lock<std::mutex> lock(mtx_);
        for (;;) {
            cond_.wait(lock, [this] { return queued_ > 0 || stopping_; });
            if (queued_ == 0) {
                return;
            }
            // An address stays in the map while it has a connection queued
            // or served, so its entry outlives this task.
            const auto peer = next();
            std::function<void()> task = std::move(peer->second.queued.front().task);
            peer->second.queued.pop_front();
            --queued_;
            ++peer->second.running;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            if (--peer->second.running == 0 && peer->second.queued.empty()) {
                peers_.erase(peer);
            }
        }
    }

    std::mutex mtx_;
    std::condition_variable cond_;
    Peers peers_;
    size_t queued_ = 0;
    uint64_t next_order_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The workers behind the connection gate: an admitted connection holds its
// ticket from its accept (it may wait for a worker) until it is closed; one
// without room is closed on the accepting thread. The gate ends a connection
// it chooses to make room through its ticket: a worker serving it sees that
// while it waits for the next request, and a queued one is closed when a
// worker takes it.
class GatedTaskQueue final : public httplib::TaskQueue {
public:
    GatedTaskQueue(ConnectionGate& gate, std::atomic<size_t>& waiting, size_t threads)
        : gate_(gate), waiting_(waiting), workers_(threads) {}

    void enqueue(std::function<void()> fn) override {
        // The library hands the connection over as a task that serves it:
        // run on this thread, the task gives its socket back unserved.
        socket_t sock = INVALID_SOCKET;
        asked_socket = &sock;
        fn();
        asked_socket = nullptr;
        std::string peer = peerAddress(sock);
        auto ticket = std::make_shared<ConnectionGate::Ticket>(gate_.tryAdmit(peer, [] {}));
        if (!*ticket) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
            return;
        }
        ++waiting_;
        workers_.enqueue(std::move(peer), [this, ticket, fn = std::move(fn), accepted = Clock::now()]() {
            --waiting_;
            connection_accepted = accepted;
            connection_ticket = ticket.get();
            fn();
            connection_ticket = nullptr;
            ticket->release();
        });
    }

    void shutdown() override { workers_.shutdown(); }

private:
    ConnectionGate& gate_;
    std::atomic<size_t>& waiting_;
    FairWorkers workers_;
};

}  // namespace

void UploadServer::warnPastBound(socket_t sock, bool in_head, bool too_long) const {
    if (too_long) {
        LOG_WARNING(kMainLogger, "HTTP upload connection from {} closed: its request head had a line over {} bytes "
                    "or was over {} bytes", peerAddress(sock), kMaxHeadLine, kMaxHead);
    } else if (in_head) {
        LOG_WARNING(kMainLogger, "HTTP upload connection from {} closed: its request head was not whole within {} ms",
                    peerAddress(sock), bounds_.header.count());
    } else {
        LOG_WARNING(kMainLogger, "HTTP upload connection from {} closed: its request body came slower than {} bytes "
                    "a second", peerAddress(sock), bounds_.min_rate);
    }
}

void closeAfterAnswer(httplib::Response& res) {
    if (close_after_answer != nullptr) {
        *close_after_answer = true;
        res.set_header("Connection", "close");
    }
}

UploadServer::UploadServer(int port, size_t connection_limit, size_t per_peer,
                           std::chrono::milliseconds idle_before_eviction, const RequestBounds& bounds)
    : gate_("HTTP upload server", port, connection_limit, per_peer, idle_before_eviction), bounds_(bounds) {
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
                                timeoutOf(write_timeout_sec_, write_timeout_usec_), bounds_,
                                queuedSince(sock, connection_accepted, bounds_.min_rate));
        bool close_after = false;
        close_after_answer = &close_after;
        // Idle from its accept: a peer that has sent nothing since has had
        // its time, and a flood of idle connections queued from one address
        // drains at once, not a second a worker, past the peer's own next
        // connection queued behind them. A request already there is never
        // idleness (the wait looks for it first).
        Clock::time_point idle_since = connection_accepted;
        Clock::duration idle_allowed = kIdleWhileOthersWait;
        const std::function<bool()> give_up = [this, ticket, &idle_since, &idle_allowed]() {
            return (ticket != nullptr && ticket->evicted()) ||
                   (waiting_.load() > 0 && Clock::now() - idle_since >= idle_allowed);
        };
        // A form's boundary is part of its content type: its opening line
        // ("--", the boundary, CRLF) is no longer than the type and four. A
        // chunked form is read as a body without a length that ends after
        // its last chunk, so that its first read is whole as well; only on
        // the upload route, whose handler streams it to disk (any other
        // request with a body is answered unread, which its framing tells).
        const std::function<void(httplib::Request&)> least_form_start = [&stream](httplib::Request& req) {
            if (!isUploadRoute(req) || !req.is_multipart_form_data()) {
                return;
            }
            stream.leastFirstBodyRead(req.get_header_value("Content-Type").size() + 4);
            if (strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0) {
                req.headers.erase("Transfer-Encoding");
                req.headers.erase("Content-Length");
                stream.dechunkBody();
            }
        };
        for (size_t left = keep_alive_max_count_; left > 0; --left) {
            if (!stream.waitForRequest(std::chrono::seconds(keep_alive_timeout_sec_), give_up)) {
                break;
            }
            // A request begins (its first bytes are in): the connection is
            // in use until it is answered, within the request's bound.
            if (ticket != nullptr && !ticket->beginRequest()) {
                break;
            }
            stream.beginRequest();
            bool connection_closed = false;
            served = process_request(stream, left == 1, connection_closed, least_form_start);
            stream.endRequest();
            if (ticket != nullptr) {
                ticket->endRequest();
            }
            idle_since = Clock::now();
            idle_allowed = kIdleAfterARequest;
            // Past its bound the connection is done, whatever the library
            // made of the cut request: its next bytes are no request.
            bool past_in_head = false;
            if (!served || connection_closed || close_after || stream.pastBound(past_in_head)) {
                break;
            }
        }
        close_after_answer = nullptr;
        bool in_head = false;
        if (stream.pastBound(in_head)) {
            warnPastBound(sock, in_head, stream.headTooLong());
        } else if (close_after) {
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
