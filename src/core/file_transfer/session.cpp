#include "session.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <istream>
#include <sstream>
#include <utility>

#include "core/core.h"
#include "upload_files.h"

void sayLine(const std::string& line) {
    std::cout << (line + "\n") << std::flush;
}

std::shared_ptr<Download> openDownload(const std::string& path) {
    auto download = std::make_shared<Download>();
    download->path = path;
    download->file.open(path, std::ios::binary | std::ios::in | std::ios::ate);
    if (!download->file.is_open()) {
        return nullptr;
    }
    const auto size = static_cast<int64_t>(download->file.tellg());
    download->file.seekg(0, std::ios::beg);
    const size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::ostringstream header;
    header << name << "\n" << size << "\n\n";
    download->header = header.str();
    return download;
}

Session::Session(TcpSocket t_socket, ConnectionGate::Ticket ticket, std::string peer)
    : m_socket(std::move(t_socket)), ticket_(std::move(ticket)), peer_(std::move(peer)) {}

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
    auto self = shared_from_this();
    // The upload is under way from the first byte of its header: a header
    // still arriving keeps the connection from being closed for another.
    m_socket.async_wait(TcpSocket::wait_read, [this, self](const std::error_code& wait_ec) {
        if (wait_ec) {
            readingEnded(wait_ec);
            return;
        }
        beginTransfer();
        upload_counted_ = true;
        asio::async_read_until(m_socket, m_requestBuf_, "\n\n", [this, self](const std::error_code& ec, size_t bytes) {
            if (ec) {
                // Also a header over the limit: the session reads no more.
                endUploadTransfer();
                readingEnded(ec);
                return;
            }
            processRead(bytes);
        });
    });
}

void Session::readData(std::istream& requestStream) {
    std::string name;
    size_t size = 0;
    requestStream >> name;
    if (!(requestStream >> size)) {
        size = 0;
    } else {
        char delimiter[2];
        requestStream.read(delimiter, sizeof(delimiter));
    }
    const size_t backslash = name.find_last_of('\\');
    if (backslash != std::string::npos) {
        name = name.substr(backslash + 1);
    }
    std::lock_guard<std::mutex> lock(progress_mtx_);
    file_name_ = name;
    file_size_ = size;
}

void Session::createFile() {
    // A name leading outside the download directory is refused like a file
    // that cannot be created: its content is received and dropped.
    // Nor may an upload take the name of another one's temporary file.
    const size_t slash = file_name_.find_last_of('/');
    const std::string base = slash == std::string::npos ? file_name_ : file_name_.substr(slash + 1);
    if (isSafeRelativeName(file_name_) && !isUploadTempName(base)) {
        recv_file_ = openUploadTemp(file_name_, recv_temp_);
    }
    const int64_t position = recv_file_ < 0 ? -1 : 0;
    {
        std::lock_guard<std::mutex> lock(progress_mtx_);
        write_position_ = position;
    }
    if (recv_file_ < 0) {
        std::cerr << 78 << ": Failed to create: " << file_name_;
    }
}

void Session::writeContent(const char* data, size_t size) {
    if (recv_file_ < 0 || size == 0) {
        return;
    }
    if (!writeAll(recv_file_, data, size)) {
        dropUpload(std::strerror(errno));
        return;
    }
    std::lock_guard<std::mutex> lock(progress_mtx_);
    write_position_ += static_cast<int64_t>(size);
}

void Session::commitIfComplete() {
    if (recv_file_ < 0 || recv_temp_.empty() || write_position_ < static_cast<int64_t>(file_size_)) {
        return;
    }
    // On disk before it takes the name: a power cut leaves the old file or
    // the whole new one.
    if (::fsync(recv_file_) != 0 || ::rename(recv_temp_.c_str(), file_name_.c_str()) != 0) {
        dropUpload(std::strerror(errno));
        return;
    }
    recv_temp_.clear();
}

// The file being received cannot be stored: what arrived is removed, an
// existing file keeps its content, and the rest of the content is dropped.
void Session::dropUpload(const std::string& reason) {
    std::cerr << "Failed to store " << file_name_ << ": " << reason << std::endl;
    if (!recv_temp_.empty()) {
        ::unlink(recv_temp_.c_str());
        recv_temp_.clear();
    }
    ::close(recv_file_);
    recv_file_ = -1;
    std::lock_guard<std::mutex> lock(progress_mtx_);
    write_position_ = -1;
}

void Session::processRead(size_t /*t_bytesTransferred*/) {
    std::istream requestStream(&m_requestBuf_);
    readData(requestStream);
    createFile();
    // Content that came with the header goes to the file first.
    while (true) {
        requestStream.read(m_buf.data(), MaxLength);
        const std::streamsize taken = requestStream.gcount();
        sayLine("processRead write " + std::to_string(taken) + " bytes.");
        if (taken == 0) {
            break;
        }
        writeContent(m_buf.data(), static_cast<size_t>(taken));
    }
    // A whole file that came with its header is stored at once; the session
    // still reads on, as for any upload, but the connection is idle again.
    commitIfComplete();
    if (recv_file_ >= 0 && write_position_ >= static_cast<int64_t>(file_size_)) {
        endUploadTransfer();
    }
    readContent();
}

void Session::readContent() {
    auto self = shared_from_this();
    m_socket.async_read_some(asio::buffer(m_buf), [this, self](const std::error_code& ec, size_t bytes) {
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
    writeContent(m_buf.data(), t_bytesTransferred);
    commitIfComplete();
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(progress_mtx_);
        complete = write_position_ >= static_cast<int64_t>(file_size_);
        is_trans_ = !complete;
    }
    if (complete) {
        endUpload();
        endUploadTransfer();
        return;
    }
    readContent();
}

void Session::endUpload() {
    if (recv_file_ >= 0) {
        if (!recv_temp_.empty()) {
            // Cut off before the announced size: an existing file stays as it was.
            std::cerr << "Upload of " << file_name_ << " cut off after " << write_position_ << " of " << file_size_
                      << " bytes: not stored" << std::endl;
            ::unlink(recv_temp_.c_str());
            recv_temp_.clear();
        }
        ::close(recv_file_);
        recv_file_ = -1;
    }
    std::lock_guard<std::mutex> lock(progress_mtx_);
    is_trans_ = false;
    write_position_ = -1;
}

void Session::handleError(const std::string& t_functionName, const std::error_code& t_ec) {
    std::cerr << "handleError" << " in " << t_functionName << " due to " << t_ec.category().name() << ":"
              << t_ec.value() << " " << t_ec.message() << std::endl;
}

void Session::queueDownload(std::shared_ptr<Download> download) {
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
    writeBuffer(asio::buffer(sending_->header));
}

template <class Buffer>
void Session::writeBuffer(const Buffer& t_buffer) {
    auto self = shared_from_this();
    asio::async_write(m_socket, t_buffer,
                      [this, self](const std::error_code& ec, size_t /*bytes*/) { doWriteFile(ec); });
}

void Session::doWriteFile(const std::error_code& t_ec) {
    std::ifstream& file = sending_->file;
    bool finished = false;
    if (t_ec) {
        std::cerr << "Error: " << t_ec.message();
        LOG_ERROR(kMainLogger, "Download of {} cut off: {}", sending_->path, t_ec.message());
        markEnded();
        finished = true;
    } else if (!file.good()) {
        finished = true;
    } else {
        file.read(send_buf_.data(), MaxLength);
        if (file.bad() || (file.fail() && !file.eof())) {
            sayLine("Failed while reading file");
            finished = true;
        }
    }
    if (finished) {
        file.close();
        sending_.reset();
        endTransfer();
        startNextDownload();
        return;
    }
    writeBuffer(asio::buffer(send_buf_.data(), static_cast<size_t>(file.gcount())));
}

void Session::readingEnded(const std::error_code& ec) {
    if (!evicted_) {
        handleError("operator()", ec);
    }
    markEnded();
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
    ticket_.release();
    if (when_ended_) {
        std::exchange(when_ended_, nullptr)();
    }
}

void Session::evict() {
    evicted_ = true;
    markEnded();
    std::error_code ignored;
    m_socket.shutdown(TcpSocket::shutdown_both, ignored);
    m_socket.close(ignored);
}
