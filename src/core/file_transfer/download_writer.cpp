/*
 * Sends queued files to a file-transfer client over one asio socket, each as a header (name, size,
 * blank line) followed by its bytes. openDownload checks and opens a file; queue starts the chain
 * startNextDownload, writeSome, doWriteFile, in which nextPiece reads each piece of the file.
 * Downloads whose bytes are all written wait in unconfirmed_ until the count of bytes the client
 * has taken passes their end, so a transfer ends when the client has the data, not when the socket
 * accepts it. A rate bound closes clients that take data too slowly, and watchDrain polls after
 * the last write. Each handler holds the session's shared pointer, keeping the session alive while
 * it is pending.
 */
#include "download_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "console_line.h"
#include "core/core.h"
#include "session.h"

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
    // Created before the type check, so that its destructor closes the descriptor when a
    // non-regular file is rejected.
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
    // "dir/a.txt" of 10 bytes gives the header "a.txt\n10\n\n"; the client relies on the size to
    // find where the next file begins.
    download->header = name + "\n" + std::to_string(download->size) + "\n\n";
    return download;
}

DownloadWriter::DownloadWriter(Session& session, const RequestBounds& bounds)
    : session_(session),
      bound_(session.socket().get_executor(), bounds),
      drain_timer_(session.socket().get_executor()) {}

void DownloadWriter::queue(std::shared_ptr<Download> download) {
    downloads_.push_back(std::move(download));
    startNextDownload();
}

void DownloadWriter::startNextDownload() {
    // One download is written at a time; others wait in `downloads_`.
    if (sending_ || downloads_.empty()) {
        return;
    }
    sending_ = downloads_.front();
    downloads_.pop_front();
    // Already in use when a download follows one the client has not yet drained; the bound and the
    // session's transfer then continue across both.
    if (!in_use_) {
        // In flight from its first byte until its client has taken its last.
        in_use_ = true;
        session_.beginTransfer();
        bound_.deadline().beginBody(RequestDeadline::Clock::now());
        armBound();
    }
    // The stream offset at which this download's header starts, used to tell when the client has
    // taken all of it.
    sending_->begins = written_;
    out_ = sending_->header.data();
    out_left_ = sending_->header.size();
    writeSome();
}

void DownloadWriter::writeSome() {
    auto self = session_.shared_from_this();
    session_.socket().async_write_some(
        asio::buffer(out_, out_left_),
        [this, self](const std::error_code& ec, size_t bytes) { doWriteFile(ec, bytes); });
}

void DownloadWriter::doWriteFile(const std::error_code& t_ec, size_t t_bytes) {
    // Once the session has ended, its close has already reported the downloads.
    if (session_.ended()) {
        return;  // the close has told of the download
    }
    if (t_ec) {
        sayErrorLine("Error: " + t_ec.message());
        session_.close("its connection broke: " + t_ec.message());
        return;
    }
    written_ += t_bytes;
    out_ += t_bytes;
    out_left_ -= t_bytes;
    // The header is written first, then one piece of the file at a time; false means the file is
    // finished or was cut off, and a cut-off has already closed the session.
    if (out_left_ == 0 && !nextPiece()) {
        if (session_.ended()) {
            return;
        }
        // Leaves sending_ empty so the next download can start.
        unconfirmed_.push_back(std::exchange(sending_, nullptr));
    }
    // Called after every write, so the bound sees the client's progress.
    noteTaken();
    if (sending_) {
        writeSome();
    } else if (!downloads_.empty()) {
        startNextDownload();
    } else {
        watchDrain();
    }
}

bool DownloadWriter::nextPiece() {
    Download& download = *sending_;
    if (download.sent == download.size) {
        return false;
    }
    // At most MaxLength bytes, or whatever remains of the file; a read interrupted by a signal is
    // retried.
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
                  download.path, session_.peer(), download.sent, download.size, reason);
        sending_.reset();
        session_.close("an earlier download was cut off");
        return false;
    }
    download.sent += static_cast<uint64_t>(got);
    out_ = send_buf_.data();
    out_left_ = static_cast<size_t>(got);
    return true;
}

void DownloadWriter::noteTaken() {
    if (!in_use_) {
        return;
    }
    // Bytes the client has taken are counted against the written total; taken_ only moves forward,
    // and the deadline is given just the increase.
    const uint64_t taken = bytesTaken(session_.socket().native_handle(), written_);
    if (taken > taken_) {
        bound_.deadline().moved(static_cast<size_t>(taken - taken_));
        taken_ = taken;
    }
    // A download is confirmed when taken_ reaches its end: starting at 0 with a 12-byte header and
    // 100 bytes, once 112 bytes are taken.
    while (!unconfirmed_.empty() &&
           unconfirmed_.front()->begins + unconfirmed_.front()->header.size() + unconfirmed_.front()->size <= taken_) {
        unconfirmed_.pop_front();
    }
    // Undoes startNextDownload's setup: ends the deadline, re-arms the bound, resets the poll
    // interval and pairs endTransfer with beginTransfer.
    if (!downloadsInFlight()) {
        in_use_ = false;
        bound_.deadline().end();
        armBound();
        drain_every_ = std::chrono::milliseconds(0);
        session_.endTransfer();
    }
}

// The last download is written: polled until its client has taken it, soon
// at first (a client that reads along takes it within a moment), then less
// often; the bound closes a client that stops taking it.
void DownloadWriter::watchDrain() {
    // `drain_armed_` keeps at most one wait pending at a time.
    if (session_.ended() || !in_use_ || sending_ || drain_armed_) {
        return;
    }
    // The interval doubles from 5 ms (5, 10, 20, … 640) and is then held at 1000 ms.
    drain_every_ = std::min(std::max(drain_every_ * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
    drain_armed_ = true;
    drain_timer_.expires_after(drain_every_);
    auto self = session_.shared_from_this();
    drain_timer_.async_wait([this, self](const std::error_code& ec) {
        drain_armed_ = false;
        if (ec || session_.ended()) {
            return;
        }
        noteTaken();
        watchDrain();
    });
}

bool DownloadWriter::delivering() {
    // Refreshes the count first, so the answer reflects what the client has taken by now.
    noteTaken();
    return downloadsInFlight();
}

void DownloadWriter::logUndelivered(const std::string& why) {
    const std::string& peer = session_.peer();
    if (sending_) {
        const Download& download = *sending_;
        const uint64_t content_from = download.begins + download.header.size();
        // Counts only content bytes: with the header starting at 0, a 12-byte header and 62 bytes
        // taken, 50 of the file have been taken.
        const uint64_t content = taken_ > content_from ? std::min(taken_ - content_from, download.size) : 0;
        LOG_ERROR(kMainLogger, "Download of {} to {} cut off after {} of {} bytes: {}", download.path, peer, content,
                  download.size, why);
        sending_.reset();
    }
    for (const auto& download : unconfirmed_) {
        LOG_ERROR(kMainLogger, "Download of {} to {} not delivered: {} before its client had taken all of it",
                  download->path, peer, why);
    }
    unconfirmed_.clear();
    for (const auto& download : downloads_) {
        LOG_ERROR(kMainLogger, "Download of {} to {} not sent: {}", download->path, peer, why);
    }
    downloads_.clear();
}

void DownloadWriter::stop() {
    // Cancelled waits run their handlers with an error code, and the drain handler stops on it.
    bound_.cancel();
    drain_timer_.cancel();
}

void DownloadWriter::armBound() {
    if (session_.ended()) {
        return;
    }
    auto self = session_.shared_from_this();
    // Both callbacks hold the session's shared pointer, so it stays alive while the bound is
    // pending.
    bound_.update([this, self] { pastBound(); }, [this, self] { noteTaken(); });
}

void DownloadWriter::pastBound() {
    if (session_.ended()) {
        return;
    }
    // Names the download being written, else the oldest one unconfirmed, else an empty path.
    const std::shared_ptr<Download> download = sending_ ? sending_
                                               : unconfirmed_.empty() ? nullptr
                                                                      : unconfirmed_.front();
    LOG_WARNING(kMainLogger,
                "File-transfer connection from {} closed: the download of {} was taken slower than {} bytes a second",
                session_.peer(), download ? download->path : std::string(), bound_.deadline().bounds().min_rate);
    session_.close("its client took it slower than the bound");
}
