#include "session.h"

#include <fcntl.h>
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
      upload_deadline_(bounds),
      download_deadline_(bounds),
      deadline_timer_(m_socket.get_executor()) {}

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
    upload_deadline_.beginHeader(RequestDeadline::Clock::now());
    armDeadline();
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
    // A name leading outside the download directory is refused like a file
    // that cannot be created: its content is received and dropped.
    // Nor may an upload take the name of another one's temporary file.
    const size_t slash = file_name_.find_last_of('/');
    const std::string base = slash == std::string::npos ? file_name_ : file_name_.substr(slash + 1);
    if (isSafeRelativeName(file_name_) && !isStoredFileTemporary(base)) {
        auto file = std::make_unique<StoredFile>(file_name_);
        if (file->open()) {
            recv_file_ = std::move(file);
        }
    }
    const int64_t position = recv_file_ ? 0 : -1;
    {
        std::lock_guard<std::mutex> lock(progress_mtx_);
        write_position_ = position;
    }
    if (!recv_file_) {
        sayErrorLine("78: Failed to create: " + file_name_);
        LOG_ERROR(kMainLogger, "Upload of {} from {} refused: the file cannot be created", file_name_, peer_);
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
            sayErrorLine("Failed to store " + file_name_ + ": " + reason);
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
        close();
        return;
    }
    body_left_ = file_size_;
    upload_deadline_.beginBody(RequestDeadline::Clock::now());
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
        upload_deadline_.moved(taken);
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
    upload_deadline_.end();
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
    upload_deadline_.moved(t_bytesTransferred);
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
    beginTransfer();
    download_deadline_.beginBody(RequestDeadline::Clock::now());
    armDeadline();
    writeBuffer(asio::buffer(sending_->header));
}

template <class Buffer>
void Session::writeBuffer(const Buffer& t_buffer) {
    auto self = shared_from_this();
    asio::async_write(m_socket, t_buffer,
                      [this, self](const std::error_code& ec, size_t bytes) { doWriteFile(ec, bytes); });
}

void Session::doWriteFile(const std::error_code& t_ec, size_t t_bytes) {
    Download& download = *sending_;
    download_deadline_.moved(t_bytes);
    if (t_ec) {
        if (!ended_) {
            sayErrorLine("Error: " + t_ec.message());
            LOG_ERROR(kMainLogger, "Download of {} to {} cut off: {}", download.path, peer_, t_ec.message());
        }
        finishDownload();
        close();
        return;
    }
    if (download.sent == download.size) {
        finishDownload();
        startNextDownload();
        return;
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
        finishDownload();
        close();
        return;
    }
    download.sent += static_cast<uint64_t>(got);
    writeBuffer(asio::buffer(send_buf_.data(), static_cast<size_t>(got)));
}

void Session::finishDownload() {
    sending_.reset();
    download_deadline_.end();
    endTransfer();
}

void Session::armDeadline() {
    if (ended_) {
        return;
    }
    auto next = RequestDeadline::Clock::time_point::max();
    for (const RequestDeadline* deadline : {&upload_deadline_, &download_deadline_}) {
        if (deadline->running()) {
            next = std::min(next, deadline->nextCheck());
        }
    }
    if (next == RequestDeadline::Clock::time_point::max() || (deadline_armed_ && deadline_timer_.expiry() <= next)) {
        return;  // nothing bounded, or a check comes first; it arms the next
    }
    deadline_armed_ = true;
    deadline_timer_.expires_at(next);
    auto self = shared_from_this();
    deadline_timer_.async_wait([this, self](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) {
            return;  // moved earlier, or the session closed
        }
        deadline_armed_ = false;
        checkDeadline();
    });
}

void Session::checkDeadline() {
    if (ended_) {
        return;
    }
    const auto now = RequestDeadline::Clock::now();
    const RequestBounds& bounds = upload_deadline_.bounds();
    if (upload_deadline_.running()) {
        const bool header = upload_deadline_.inHeader();
        if (upload_deadline_.pastBound(now)) {
            if (header) {
                LOG_WARNING(kMainLogger,
                            "File-transfer connection from {} closed: its upload header was not whole within {} ms",
                            peer_, bounds.header.count());
            } else {
                LOG_WARNING(kMainLogger,
                            "File-transfer connection from {} closed: its upload of {} came slower than {} bytes a "
                            "second",
                            peer_, file_name_, bounds.min_rate);
            }
            close();
            return;
        }
    }
    if (download_deadline_.running() && download_deadline_.pastBound(now)) {
        LOG_WARNING(kMainLogger,
                    "File-transfer connection from {} closed: the download of {} was taken slower than {} bytes a "
                    "second",
                    peer_, sending_ ? sending_->path : std::string(), bounds.min_rate);
        close();
        return;
    }
    armDeadline();
}

void Session::dropDownloads(const std::string& reason) {
    for (const auto& download : downloads_) {
        LOG_ERROR(kMainLogger, "Download of {} to {} not sent: {}", download->path, peer_, reason);
    }
    downloads_.clear();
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
    upload_deadline_.end();
    if (!reported) {
        return;
    }
    reading_ended_ = true;
    if (ec != asio::error::eof) {
        close();
    }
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
void Session::markEnded() {
    if (ended_) {
        return;
    }
    ended_ = true;
    dropDownloads("its connection has closed");
    ticket_.release();
    if (when_ended_) {
        std::exchange(when_ended_, nullptr)();
    }
}

void Session::evict() {
    evicted_ = true;
    close();
}

void Session::close() {
    markEnded();
    deadline_timer_.cancel();
    std::error_code ignored;
    m_socket.shutdown(TcpSocket::shutdown_both, ignored);
    m_socket.close(ignored);
}
