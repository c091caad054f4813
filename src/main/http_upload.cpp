#include "main/http_upload.h"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "core/console_line.h"
#include "core/core.h"
#include "core/thread_name.h"
#include "core/file_transfer/file_server.h"

const char* const kDownloadDirectory = "/root/Downloads/";

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRelistenBackoff{100};
// How often a connection waiting on its peer looks whether the server stops.
constexpr std::chrono::milliseconds kStopCheck{100};
// After a refused body the peer may still be sending it: reading it away for
// a moment lets the answer reach the peer instead of a reset.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kWriteBuffer = 256 * 1024;
constexpr size_t kReadBuffer = 16 * 1024;

// Set while a request is served by an UploadServer connection: the handlers
// ask through it that the connection end after the answer, when they leave a
// body unread.
thread_local bool* close_after_answer = nullptr;

void closeAfterAnswer(httplib::Response& res) {
    if (close_after_answer != nullptr) {
        *close_after_answer = true;
        res.set_header("Connection", "close");
    }
}

// An upload is received into a file of this name (mkstemp's template)
// beside the stored files, until it is complete.
constexpr char kUploadTemporary[] = ".upload-XXXXXX";
constexpr size_t kUploadTemporaryPrefix = sizeof(".upload-") - 1;

bool isOutOfSpace(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// The bytes an unprivileged writer may still store in the directory's file
// system; none when it cannot be told.
std::optional<uint64_t> freeSpace(const std::string& directory) {
    struct statvfs fs {};
    if (::statvfs(directory.c_str(), &fs) != 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// The declared body length; none for a chunked body or a malformed header.
std::optional<uint64_t> declaredLength(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) {
        return std::nullopt;
    }
    const std::string value = req.get_header_value("Content-Length");
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 19) {
        return std::nullopt;
    }
    return std::stoull(value);
}

bool hasBody(const httplib::Request& req) {
    const auto length = declaredLength(req);
    return (length && *length > 0) || req.has_header("Transfer-Encoding");
}

bool isUploadRoute(const httplib::Request& req) { return req.method == "POST" && req.path == "/upload"; }

void answerNoFile(httplib::Response& res) {
    console_line("// 请求错误");
    res.status = 400;
    res.set_content("No file uploaded.", "text/plain");
}

void answerFailed(httplib::Response& res) {
    console_line("Failed to save file");
    res.status = 500;
    res.set_content("Failed to save file.", "text/plain");
}

// Any other method or path: the status the library gives (404 for an
// unknown route) with a line that says what the server takes.
void answerOtherRoute(httplib::Response& res) {
    res.set_content("Files are uploaded with POST /upload, the file in the multipart form field \"file\".\n",
                    "text/plain");
}

void answerNoSpace(httplib::Response& res) {
    res.status = 413;
    res.set_content("Not enough space to store the file.", "text/plain");
}

// The answer 413 before any byte is stored, when the declared body exceeds
// the free space; the connection then ends, the body unread.
bool refusedForSpace(const std::string& directory, const httplib::Request& req, httplib::Response& res) {
    const auto length = declaredLength(req);
    const auto free = length ? freeSpace(directory) : std::nullopt;
    if (!length || !free || *length <= *free) {
        return false;
    }
    LOG_WARNING(kMainLogger, "Http upload of {} bytes refused: {} bytes free in {}", *length, *free, directory);
    answerNoSpace(res);
    closeAfterAnswer(res);
    return true;
}

// One upload on its way to the disk: a new temporary file beside the target,
// renamed over it only when every byte reached the disk, so a cut-off upload
// or a full disk leaves the old file, and two uploads of one name never mix.
class UploadFile {
public:
    explicit UploadFile(std::string directory) : directory_(std::move(directory)) {}
    ~UploadFile() { discard(); }
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    bool open(const std::string& name) {
        std::string temp = directory_ + kUploadTemporary;
        std::vector<char> temp_path(temp.begin(), temp.end());
        temp_path.push_back('\0');
        fd_ = ::mkstemp(temp_path.data());
        if (fd_ < 0) {
            return fail();
        }
        temp_.assign(temp_path.data());
        target_ = directory_ + name;
        buffer_.reserve(kWriteBuffer);
        return ::fchmod(fd_, 0644) == 0 || fail();
    }

    bool append(const char* data, size_t size) {
        if (buffer_.size() + size > kWriteBuffer && !flush()) {
            return false;
        }
        if (size >= kWriteBuffer) {
            return writeAll(data, size);
        }
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }

    bool commit() {
        if (!flush() || ::fsync(fd_) != 0) {
            return fail();
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 || std::rename(temp_.c_str(), target_.c_str()) != 0) {
            return fail();
        }
        temp_.clear();
        return true;
    }

    void discard() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
        }
    }

    bool outOfSpace() const { return isOutOfSpace(error_); }

private:
    bool fail() {
        error_ = errno;
        discard();
        return false;
    }

    bool flush() {
        const bool ok = writeAll(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

    bool writeAll(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n == 0) {
                    errno = ENOSPC;
                }
                return fail();
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    std::string directory_;
    std::string temp_;
    std::string target_;
    std::vector<char> buffer_;
    int fd_ = -1;
    int error_ = 0;
};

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

bool isUploadTemporaryName(const std::string& name) {
    const std::string temporary = kUploadTemporary;
    if (name.size() != temporary.size() || name.compare(0, kUploadTemporaryPrefix, temporary, 0,
                                                        kUploadTemporaryPrefix) != 0) {
        return false;
    }
    return std::all_of(name.begin() + kUploadTemporaryPrefix, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

size_t removeUnfinishedUploads(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return 0;  // nothing uploaded there yet
    }
    size_t removed = 0;
    const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!isUploadTemporaryName(name)) {
            continue;
        }
        const std::string path = prefix + name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (::unlink(path.c_str()) == 0) {
            ++removed;
            LOG_INFO(kMainLogger, "Removed the unfinished http upload {}", path);
        } else {
            LOG_ERROR(kMainLogger, "Unfinished http upload {} could not be removed: {}", path, std::strerror(errno));
        }
    }
    ::closedir(dir);
    return removed;
}

std::string plainUploadName(const std::string& name) {
    const size_t separator = name.find_last_of("/\\");
    const std::string plain = separator == std::string::npos ? name : name.substr(separator + 1);
    return isSafeRelativeName(plain) ? plain : std::string();
}

void handleUploadInto(const std::string& directory, const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& content_reader) {
    if (!req.is_multipart_form_data()) {
        // No form, so no file: the body is read away, keeping the connection.
        const bool read = !hasBody(req) || content_reader([](const char*, size_t) { return true; });
        if (!read) {
            closeAfterAnswer(res);
        }
        answerNoFile(res);
        return;
    }
    if (refusedForSpace(directory, req, res)) {
        return;
    }

    // The first field "file" goes to disk as it arrives; other fields and
    // later "file" fields are read and dropped, so memory stays bounded.
    UploadFile file(directory);
    bool in_file = false;
    bool seen = false;
    bool unusable = false;   // its name is refused or no file could be made
    bool write_failed = false;
    const bool read = content_reader(
        [&](const httplib::MultipartFormData& part) {
            in_file = part.name == "file" && !seen;
            if (in_file) {
                seen = true;
                const std::string name = plainUploadName(part.filename);
                unusable = name.empty() || !file.open(name);
            }
            return true;
        },
        [&](const char* data, size_t size) {
            if (!in_file || unusable) {
                return true;
            }
            write_failed = !file.append(data, size);
            return !write_failed;
        });

    if (!read && !write_failed) {
        // Cut off or not a well-formed form: nothing is stored.
        file.discard();
        closeAfterAnswer(res);
        answerNoFile(res);
        return;
    }
    if (!seen) {
        answerNoFile(res);
        return;
    }
    if (!unusable && !write_failed && file.commit()) {
        res.status = 200;
        res.set_content("File uploaded successfully!", "text/plain");
        return;
    }
    if (write_failed) {
        closeAfterAnswer(res);
    }
    if (!unusable && file.outOfSpace()) {
        LOG_WARNING(kMainLogger, "Http upload refused: {} ran out of space", directory);
        answerNoSpace(res);
        return;
    }
    answerFailed(res);
}

void handle_upload(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& content_reader) {
    handleUploadInto(kDownloadDirectory, req, res, content_reader);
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
    thread_ = std::make_shared<std::thread>([this, &exit_flag]() {
        setThreadName("Http upload Server");
        LOG_INFO(kMainLogger, "Http upload server startup.");
        const std::string directory = directory_;
        // A body comes only through the streaming handler; a request without
        // one reaches the plain handler, which finds no file.
        server_.Post("/upload", [directory](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
            handleUploadInto(directory, req, res, reader);
        });
        server_.Post("/upload", [directory](const httplib::Request& req, httplib::Response& res) {
            const httplib::ContentReader no_body([](httplib::ContentReceiver) { return true; },
                                                 [](httplib::MultipartContentHeader, httplib::ContentReceiver) {
                                                     return true;
                                                 });
            handleUploadInto(directory, req, res, no_body);
        });
        // A peer that waits for "100 Continue" learns of a body too large
        // before it sends it.
        server_.set_expect_100_continue_handler([directory](const httplib::Request& req, httplib::Response& res) {
            if (!isUploadRoute(req) || !refusedForSpace(directory, req, res)) {
                return 100;
            }
            // This early answer goes out without the length the library
            // adds to the others.
            res.set_header("Content-Length", std::to_string(res.body.size()));
            return res.status;
        });
        // The library reads the body of any other request into memory before
        // it answers that the route is unknown: answer without reading it.
        server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            if (isUploadRoute(req) || !hasBody(req)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            res.status = 404;
            answerOtherRoute(res);
            closeAfterAnswer(res);
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
                if (isUploadRoute(req) || !res.body.empty()) {
                    return httplib::Server::HandlerResponse::Unhandled;
                }
                answerOtherRoute(res);
                return httplib::Server::HandlerResponse::Handled;
            }));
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
