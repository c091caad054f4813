#include "session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>

#include "core/core.h"
#include "core/stored_file.h"

void sayLine(const std::string& line) {
    std::cout << (line + "\n") << std::flush;
}

void sayErrorLine(const std::string& line) {
    std::cerr << (line + "\n") << std::flush;
}

Download::~Download() {
    if (fd >= 0) {
        ::close(fd);
    }
}

std::shared_ptr<Download> openDownload(const std::string& path, std::string& why) {
    // Opened without waiting, so a pipe never holds the asking thread; only
    // a regular file is taken.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        why = "the file cannot be opened";
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    auto download = std::make_shared<Download>();
    download->fd = fd;
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return nullptr;
    }
    download->path = path;
    download->size = static_cast<uint64_t>(st.st_size);
    const size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    download->header = name + "\n" + std::to_string(download->size) + "\n\n";
    return download;
}

Session::Session(TcpSocket t_socket, ConnectionGate::Ticket ticket, std::string peer, const RequestBounds& bounds)
    : m_socket(std::move(t_socket)),
      ticket_(std::move(ticket)),
      peer_(std::move(peer)),
      upload_bound_(m_socket.get_executor(), bounds),
      download_bound_(m_socket.get_executor(), bounds),
      drain_timer_(m_socket.get_executor()) {}

// Pending operations are dropped at shutdown: an upload still running is cut off.
Session::~Session() { endUpload(); }

void Session::start() { doRead(); }

bool Session::process(std::string& name, double& process) {
    std::lock_guard<std::mutex> lock(progress_mtx_);
    name = file_name_;
    process = file_size_ == 0 ? -0.1 : static_cast<double>(write_position_) / static_cast<double>(file_size_);
    return is_trans_;
}

void Session::doRead() {
    if (ended_) {
        return;
    }
    if (m_requestBuf_.size() > 0) {
        // The next header began in the read that ended the last upload.
        readHeader();
        return;
    }
    auto self = shared_from_this();
    m_socket.async_wait(TcpSocket::wait_read, [this, self](const std::error_code& wait_ec) {
        if (wait_ec) {
            readingEnded(wait_ec);
            return;
        }
        readHeader();
    });
}

// The upload is under way from the first byte of its header: a header
// still arriving keeps the connection from being closed for another.
void Session::readHeader() {
    auto self = shared_from_this();
    beginTransfer();
    upload_counted_ = true;
    upload_bound_.deadline().beginHeader(RequestDeadline::Clock::now());
    armUploadBound();
    asio::async_read_until(m_socket, m_requestBuf_, "\n\n", [this, self](const std::error_code& ec, size_t bytes) {
        if (ec) {
            // Also a header over the limit: the session reads no more.
            endUploadTransfer();
            readingEnded(ec);
            return;
        }
        processRead(bytes);
    });
}

bool Session::readData(const std::string& header) {
    std::istringstream requestStream(header);
    std::string name;
    std::string size_text;
    requestStream >> name >> size_text;
    size_t size = 0;
    if (!size_text.empty()) {
        // Without a size the upload is empty; any other size text leaves
        // no way to find where its content ends.
        if (size_text.size() > 19 || size_text.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        size = static_cast<size_t>(std::stoull(size_text));
    }
    const size_t backslash = name.find_last_of('\\');
    if (backslash != std::string::npos) {
        name = name.substr(backslash + 1);
    }
    std::lock_guard<std::mutex> lock(progress_mtx_);
    file_name_ = name;
    file_size_ = size;
    return true;
}

void Session::createFile() {
    // A name leading outside the download directory, or that of another
    // upload's temporary file, is refused like a file that cannot be
    // created: its content is received and dropped.
    std::string why = unstorableReason(file_name_);
    if (why.empty()) {
        auto file = std::make_unique<StoredFile>(file_name_);
        if (file->open()) {
            recv_file_ = std::move(file);
        } else {
            why = std::strerror(file->error());
        }
    }
    const int64_t position = recv_file_ ? 0 : -1;
    {
        std::lock_guard<std::mutex> lock(progress_mtx_);
        write_position_ = position;
    }
    // Each refusal is logged with its reason, but only so many a
    // connection: a peer repeating a refused header thousands of times a
    // second would otherwise rotate the whole log history away.
    if (!recv_file_ && ++refused_uploads_ <= kLoggedRefusals) {
        sayErrorLine("78: Failed to create: " + file_name_);
        LOG_ERROR(kMainLogger, "Upload of {} from {} refused: the file cannot be created: {}", file_name_, peer_, why);
        if (refused_uploads_ == kLoggedRefusals) {
            LOG_ERROR(kMainLogger, "Further refused uploads on this connection from {} are not logged", peer_);
        }
    }
}

void Session::writeContent(const char* data, size_t size) {
    if (!recv_file_ || size == 0) {
        return;
    }
    if (!recv_file_->write(data, size)) {
        dropUpload(std::strerror(recv_file_->error()));
        return;
    }
    std::lock_guard<std::mutex> lock(progress_mtx_);
    write_position_ += static_cast<int64_t>(size);
}

void Session::commit() {
    if (!recv_file_) {
        return;
    }
    if (!recv_file_->commit()) {
        const std::string reason = std::strerror(recv_file_->error());
        if (recv_file_->renamed()) {
            sayErrorLine("Stored " + file_name_ + ", but its folder could not be flushed: " + reason);
            LOG_ERROR(kMainLogger, "Upload of {} from {} stored, but its folder could not be flushed: {}",
                      file_name_, peer_, reason);
            recv_file_.reset();
            return;
        }
        dropUpload(reason);
        return;
    }
    recv_file_.reset();
}

// The file being received cannot be stored: what arrived is removed, an
// existing file keeps its content, and the rest of the content is dropped;
// the connection is idle again meanwhile.
void Session::dropUpload(const std::string& reason) {
    sayErrorLine("Failed to store " + file_name_ + ": " + reason);
    LOG_ERROR(kMainLogger, "Upload of {} from {} not stored: {}", file_name_, peer_, reason);
    recv_file_.reset();
    {
        std::lock_guard<std::mutex> lock(progress_mtx_);
        write_position_ = -1;
    }
    endUploadTransfer();
}

void Session::processRead(size_t t_bytesTransferred) {
    const auto begin = asio::buffers_begin(m_requestBuf_.data());
    const std::string header(begin, begin + static_cast<std::ptrdiff_t>(t_bytesTransferred));
    m_requestBuf_.consume(t_bytesTransferred);
    if (!readData(header)) {
        LOG_ERROR(kMainLogger, "Upload header from {} has no valid size: connection closed", peer_);
        endUploadTransfer();
        close("its client broke the protocol");
        return;
    }
    body_left_ = file_size_;
    upload_bound_.deadline().beginBody(RequestDeadline::Clock::now());
    armUploadBound();
    createFile();
    if (!recv_file_) {
        // Refused: its content is only read away.
        endUploadTransfer();
    }
    // Content that came with the header goes to the file first; what
    // follows the announced size is the next header.
    while (true) {
        const size_t taken = static_cast<size_t>(
            std::min<uint64_t>({m_requestBuf_.size(), body_left_, static_cast<uint64_t>(MaxLength)}));
        sayLine("processRead write " + std::to_string(taken) + " bytes.");
        if (taken == 0) {
            break;
        }
        asio::buffer_copy(asio::buffer(m_buf.data(), taken), m_requestBuf_.data());
        m_requestBuf_.consume(taken);
        body_left_ -= taken;
        upload_bound_.deadline().moved(taken);
        writeContent(m_buf.data(), taken);
    }
    continueUpload(false);
}

// Reads the rest of the announced content, else stores the file and waits
// for the next header. The upload reports a transfer from the first read of
// content after its header until its last byte.
void Session::continueUpload(bool content_read) {
    {
        std::lock_guard<std::mutex> lock(progress_mtx_);
        is_trans_ = content_read && body_left_ > 0;
    }
    if (body_left_ > 0) {
        readContent();
        return;
    }
    upload_bound_.deadline().end();
    armUploadBound();
    commit();
    endUploadTransfer();
    doRead();
}

void Session::readContent() {
    auto self = shared_from_this();
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(body_left_, MaxLength));
    m_socket.async_read_some(asio::buffer(m_buf.data(), wanted),
                             [this, self](const std::error_code& ec, size_t bytes) {
                                 if (ec) {
                                     endUpload();
                                     endUploadTransfer();
                                     readingEnded(ec);
                                     return;
                                 }
                                 doReadFileContent(bytes);
                             });
}

void Session::doReadFileContent(size_t t_bytesTransferred) {
    body_left_ -= t_bytesTransferred;
    upload_bound_.deadline().moved(t_bytesTransferred);
    writeContent(m_buf.data(), t_bytesTransferred);
    continueUpload(true);
}

void Session::endUpload() {
    if (recv_file_) {
        // Cut off before the announced size: an existing file stays as it was.
        sayErrorLine("Upload of " + file_name_ + " cut off after " + std::to_string(write_position_) + " of " +
                     std::to_string(file_size_) + " bytes: not stored");
        recv_file_.reset();
    }
    std::lock_guard<std::mutex> lock(progress_mtx_);
    is_trans_ = false;
    write_position_ = -1;
}

void Session::handleError(const std::string& t_functionName, const std::error_code& t_ec) {
    sayErrorLine("handleError in " + t_functionName + " due to " + t_ec.category().name() + ":" +
                 std::to_string(t_ec.value()) + " " + t_ec.message());
}

void Session::queueDownload(std::shared_ptr<Download> download) {
    if (ended_) {
        LOG_ERROR(kMainLogger, "Download of {} to {} not sent: its connection has closed", download->path, peer_);
        return;
    }
    downloads_.push_back(std::move(download));
    startNextDownload();
}

void Session::startNextDownload() {
    if (sending_ || downloads_.empty()) {
        return;
    }
    sending_ = downloads_.front();
    downloads_.pop_front();
    if (!download_counted_) {
        // In flight from its first byte until its client has taken its last.
        download_counted_ = true;
        beginTransfer();
        download_bound_.deadline().beginBody(RequestDeadline::Clock::now());
        armDownloadBound();
    }
    sending_->begins = written_;
    out_ = sending_->header.data();
    out_left_ = sending_->header.size();
    writeSome();
}

// One write at a time, each counted as the kernel takes it.
void Session::writeSome() {
    auto self = shared_from_this();
    m_socket.async_write_some(asio::buffer(out_, out_left_),
                              [this, self](const std::error_code& ec, size_t bytes) { doWriteFile(ec, bytes); });
}

void Session::doWriteFile(const std::error_code& t_ec, size_t t_bytes) {
    if (ended_) {
        return;  // the close has told of the download
    }
    if (t_ec) {
        sayErrorLine("Error: " + t_ec.message());
        close("its connection broke: " + t_ec.message());
        return;
    }
    written_ += t_bytes;
    out_ += t_bytes;
    out_left_ -= t_bytes;
    if (out_left_ == 0 && !nextPiece()) {
        if (ended_) {
            return;
        }
        unconfirmed_.push_back(std::exchange(sending_, nullptr));
    }
    noteTaken();
    if (sending_) {
        writeSome();
    } else if (!downloads_.empty()) {
        startNextDownload();
    } else {
        watchDrain();
    }
}

bool Session::nextPiece() {
    Download& download = *sending_;
    if (download.sent == download.size) {
        return false;
    }
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(download.size - download.sent, MaxLength));
    ssize_t got = 0;
    do {
        got = ::read(download.fd, send_buf_.data(), wanted);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // The client counts on the announced size to find the next file:
        // short of it, the connection can carry no more.
        const std::string reason = got == 0 ? "the file shrank while it was sent" : std::strerror(errno);
        if (got < 0) {
            sayLine("Failed while reading file");
        }
        LOG_ERROR(kMainLogger, "Download of {} to {} cut off after {} of {} bytes: {}; connection closed",
                  download.path, peer_, download.sent, download.size, reason);
        sending_.reset();
        close("an earlier download was cut off");
        return false;
    }
    download.sent += static_cast<uint64_t>(got);
    out_ = send_buf_.data();
    out_left_ = static_cast<size_t>(got);
    return true;
}

void Session::noteTaken() {
    if (!download_counted_) {
        return;
    }
    const uint64_t taken = bytesTaken(m_socket.native_handle(), written_);
    if (taken > taken_) {
        download_bound_.deadline().moved(static_cast<size_t>(taken - taken_));
        taken_ = taken;
    }
    while (!unconfirmed_.empty() &&
           unconfirmed_.front()->begins + unconfirmed_.front()->header.size() + unconfirmed_.front()->size <= taken_) {
        unconfirmed_.pop_front();
    }
    if (!downloadsInFlight()) {
        download_counted_ = false;
        download_bound_.deadline().end();
        armDownloadBound();
        drain_every_ = std::chrono::milliseconds(0);
        endTransfer();
    }
}

// The last download is written: polled until its client has taken it, soon
// at first (a client that reads along takes it within a moment), then less
// often; the download bound closes a client that stops taking it.
void Session::watchDrain() {
    if (ended_ || !download_counted_ || sending_ || drain_armed_) {
        return;
    }
    drain_every_ = std::min(std::max(drain_every_ * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
    drain_armed_ = true;
    drain_timer_.expires_after(drain_every_);
    auto self = shared_from_this();
    drain_timer_.async_wait([this, self](const std::error_code& ec) {
        drain_armed_ = false;
        if (ec || ended_) {
            return;
        }
        noteTaken();
        watchDrain();
    });
}

bool Session::delivering() {
    noteTaken();
    return downloadsInFlight();
}

void Session::logUndelivered(const std::string& why) {
    if (sending_) {
        const Download& download = *sending_;
        const uint64_t content_from = download.begins + download.header.size();
        const uint64_t content = taken_ > content_from ? std::min(taken_ - content_from, download.size) : 0;
        LOG_ERROR(kMainLogger, "Download of {} to {} cut off after {} of {} bytes: {}", download.path, peer_, content,
                  download.size, why);
        sending_.reset();
    }
    for (const auto& download : unconfirmed_) {
        LOG_ERROR(kMainLogger, "Download of {} to {} not delivered: {} before its client had taken all of it",
                  download->path, peer_, why);
    }
    unconfirmed_.clear();
    for (const auto& download : downloads_) {
        LOG_ERROR(kMainLogger, "Download of {} to {} not sent: {}", download->path, peer_, why);
    }
    downloads_.clear();
}

void Session::armUploadBound() {
    if (ended_) {
        return;
    }
    auto self = shared_from_this();
    upload_bound_.update([this, self] { uploadPastBound(); });
}

void Session::armDownloadBound() {
    if (ended_) {
        return;
    }
    auto self = shared_from_this();
    download_bound_.update([this, self] { downloadPastBound(); }, [this, self] { noteTaken(); });
}

void Session::uploadPastBound() {
    if (ended_) {
        return;
    }
    const RequestBounds& bounds = upload_bound_.deadline().bounds();
    if (upload_bound_.deadline().inHeader()) {
        LOG_WARNING(kMainLogger, "File-transfer connection from {} closed: its upload header was not whole within {} ms",
                    peer_, bounds.header.count());
    } else {
        LOG_WARNING(kMainLogger,
                    "File-transfer connection from {} closed: its upload of {} came slower than {} bytes a second",
                    peer_, file_name_, bounds.min_rate);
    }
    close("its connection was closed for a slow upload");
}

void Session::downloadPastBound() {
    if (ended_) {
        return;
    }
    const std::shared_ptr<Download> download = sending_ ? sending_
                                               : unconfirmed_.empty() ? nullptr
                                                                      : unconfirmed_.front();
    LOG_WARNING(kMainLogger,
                "File-transfer connection from {} closed: the download of {} was taken slower than {} bytes a second",
                peer_, download ? download->path : std::string(), download_bound_.deadline().bounds().min_rate);
    close("its client took it slower than the bound");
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

// The end of the peer's sending side ends only the reading; a broken
// connection, or a peer that broke the protocol, ends the session.
void Session::readingEnded(const std::error_code& ec) {
    const bool reported = !ended_ && ec != asio::error::operation_aborted;
    if (reported && !evicted_) {
        // Written before the upload is seen to end: whoever sees it ended
        // (another thread asking for the progress) finds the line there.
        handleError("operator()", ec);
    }
    endUpload();
    upload_bound_.deadline().end();
    armUploadBound();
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

void Session::endUploadTransfer() {
    if (upload_counted_) {
        upload_counted_ = false;
        endTransfer();
    }
}

// The connection can take no download any more; its place in the gate is
// given back now, not when the last pending operation lets the session go.
void Session::markEnded(const std::string& why) {
    if (ended_) {
        return;
    }
    // A download the client took whole in the meantime was delivered.
    noteTaken();
    ended_ = true;
    logUndelivered(why);
    ticket_.release();
    if (when_ended_) {
        std::exchange(when_ended_, nullptr)();
    }
}

void Session::evict() {
    evicted_ = true;
    close("its connection was closed for a new one");
}

void Session::close(const std::string& why) {
    markEnded(why);
    upload_bound_.cancel();
    download_bound_.cancel();
    drain_timer_.cancel();
    std::error_code ignored;
    m_socket.shutdown(TcpSocket::shutdown_both, ignored);
    m_socket.close(ignored);
}
