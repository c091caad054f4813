#include "upload_reader.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include "console_line.h"
#include "core/core.h"
#include "session.h"

UploadReader::UploadReader(Session& session, const RequestBounds& bounds)
    : session_(session), bound_(session.socket().get_executor(), bounds) {}

UploadReader::~UploadReader() { cutOff(); }

bool UploadReader::progress(std::string& name, double& fraction) {
    std::lock_guard<std::mutex> lock(progress_mtx_);
    name = file_name_;
    fraction = file_size_ == 0 ? -0.1 : static_cast<double>(write_position_) / static_cast<double>(file_size_);
    return is_trans_;
}

void UploadReader::start() {
    if (session_.ended()) {
        return;
    }
    if (m_requestBuf_.size() > 0) {
        // The next header began in the read that ended the last upload.
        readHeader();
        return;
    }
    auto self = session_.shared_from_this();
    session_.socket().async_wait(TcpSocket::wait_read, [this, self](const std::error_code& wait_ec) {
        if (wait_ec) {
            session_.readingEnded(wait_ec);
            return;
        }
        readHeader();
    });
}

// The upload is under way from the first byte of its header: a header
// still arriving keeps the connection from being closed for another.
void UploadReader::readHeader() {
    auto self = session_.shared_from_this();
    beginUse();
    bound_.deadline().beginHeader(RequestDeadline::Clock::now());
    armBound();
    asio::async_read_until(session_.socket(), m_requestBuf_, "\n\n",
                           [this, self](const std::error_code& ec, size_t bytes) {
                               if (ec) {
                                   // Also a header over the limit: the session reads no more.
                                   endUse();
                                   session_.readingEnded(ec);
                                   return;
                               }
                               processRead(bytes);
                           });
}

bool UploadReader::readData(const std::string& header) {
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

void UploadReader::processRead(size_t t_bytesTransferred) {
    const auto begin = asio::buffers_begin(m_requestBuf_.data());
    const std::string header(begin, begin + static_cast<std::ptrdiff_t>(t_bytesTransferred));
    m_requestBuf_.consume(t_bytesTransferred);
    if (!readData(header)) {
        LOG_ERROR(kMainLogger, "Upload header from {} has no valid size: connection closed", session_.peer());
        endUse();
        session_.close("its client broke the protocol");
        return;
    }
    body_left_ = file_size_;
    bound_.deadline().beginBody(RequestDeadline::Clock::now());
    armBound();
    createFile();
    if (!recv_file_) {
        // Refused: its content is only read away.
        endUse();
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
        bound_.deadline().moved(taken);
        writeContent(m_buf.data(), taken);
    }
    continueUpload(false);
}

// Reads the rest of the announced content, else stores the file and waits
// for the next header. The upload reports a transfer from the first read of
// content after its header until its last byte.
void UploadReader::continueUpload(bool content_read) {
    {
        std::lock_guard<std::mutex> lock(progress_mtx_);
        is_trans_ = content_read && body_left_ > 0;
    }
    if (body_left_ > 0) {
        readContent();
        return;
    }
    bound_.deadline().end();
    armBound();
    commit();
    endUse();
    start();
}

void UploadReader::readContent() {
    auto self = session_.shared_from_this();
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(body_left_, MaxLength));
    session_.socket().async_read_some(asio::buffer(m_buf.data(), wanted),
                                      [this, self](const std::error_code& ec, size_t bytes) {
                                          if (ec) {
                                              cutOff();
                                              endUse();
                                              session_.readingEnded(ec);
                                              return;
                                          }
                                          doReadFileContent(bytes);
                                      });
}

void UploadReader::doReadFileContent(size_t t_bytesTransferred) {
    body_left_ -= t_bytesTransferred;
    bound_.deadline().moved(t_bytesTransferred);
    writeContent(m_buf.data(), t_bytesTransferred);
    continueUpload(true);
}

void UploadReader::createFile() {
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
        LOG_ERROR(kMainLogger, "Upload of {} from {} refused: the file cannot be created: {}", file_name_,
                  session_.peer(), why);
        if (refused_uploads_ == kLoggedRefusals) {
            LOG_ERROR(kMainLogger, "Further refused uploads on this connection from {} are not logged",
                      session_.peer());
        }
    }
}

void UploadReader::writeContent(const char* data, size_t size) {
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

void UploadReader::commit() {
    if (!recv_file_) {
        return;
    }
    if (!recv_file_->commit()) {
        const std::string reason = std::strerror(recv_file_->error());
        if (recv_file_->renamed()) {
            sayErrorLine("Stored " + file_name_ + ", but its folder could not be flushed: " + reason);
            LOG_ERROR(kMainLogger, "Upload of {} from {} stored, but its folder could not be flushed: {}",
                      file_name_, session_.peer(), reason);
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
void UploadReader::dropUpload(const std::string& reason) {
    sayErrorLine("Failed to store " + file_name_ + ": " + reason);
    LOG_ERROR(kMainLogger, "Upload of {} from {} not stored: {}", file_name_, session_.peer(), reason);
    recv_file_.reset();
    {
        std::lock_guard<std::mutex> lock(progress_mtx_);
        write_position_ = -1;
    }
    endUse();
}

void UploadReader::cutOff() {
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

void UploadReader::end() {
    cutOff();
    bound_.deadline().end();
    armBound();
}

void UploadReader::beginUse() {
    session_.beginTransfer();
    in_use_ = true;
}

void UploadReader::endUse() {
    if (in_use_) {
        in_use_ = false;
        session_.endTransfer();
    }
}

void UploadReader::armBound() {
    if (session_.ended()) {
        return;
    }
    auto self = session_.shared_from_this();
    bound_.update([this, self] { pastBound(); });
}

void UploadReader::pastBound() {
    if (session_.ended()) {
        return;
    }
    const RequestBounds& bounds = bound_.deadline().bounds();
    if (bound_.deadline().inHeader()) {
        LOG_WARNING(kMainLogger, "File-transfer connection from {} closed: its upload header was not whole within {} ms",
                    session_.peer(), bounds.header.count());
    } else {
        LOG_WARNING(kMainLogger,
                    "File-transfer connection from {} closed: its upload of {} came slower than {} bytes a second",
                    session_.peer(), file_name_, bounds.min_rate);
    }
    session_.close("its connection was closed for a slow upload");
}
