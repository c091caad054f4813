#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <istream>
#include <sstream>
#include <utility>

#include "core/file_transfer/file_server.h"
#include "upload_files.h"

void sayLine(const std::string& line) {
    std::cout << (line + "\n") << std::flush;
}

Session::Session(TcpSocket t_socket, ConnectionGate::Ticket ticket)
    : m_socket(std::move(t_socket)), ticket_(std::move(ticket)) {}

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
    asio::async_read_until(m_socket, m_requestBuf_, "\n\n",
                           [this, self](const std::error_code& ec, size_t bytes) {
                               if (ec) {
                                   // Also a header over the limit: the session reads no more.
                                   handleError("operator()", ec);
                                   return;
                               }
                               processRead(bytes);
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
    // still reads on, as for any upload.
    commitIfComplete();
    readContent();
}

void Session::readContent() {
    auto self = shared_from_this();
    m_socket.async_read_some(asio::buffer(m_buf), [this, self](const std::error_code& ec, size_t bytes) {
        if (ec) {
            handleError("operator()", ec);
            endUpload();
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

void Session::sendFile(const std::string& file_path) {
    auto download = std::make_shared<Download>();
    download->file.open(file_path, std::ios::binary | std::ios::in | std::ios::ate);
    if (!download->file.is_open()) {
        std::cerr << "Failed to open file: " << file_path << std::endl;
        return;
    }
    const auto size = static_cast<int64_t>(download->file.tellg());
    download->file.seekg(0, std::ios::beg);
    const size_t slash = file_path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
    std::ostringstream header;
    header << name << "\n" << size << "\n\n";
    download->header = header.str();
    // The socket and the session's buffers belong to the I/O thread: hand the
    // download over without waiting for it, so no caller blocks at shutdown.
    auto self = shared_from_this();
    asio::post(m_socket.get_executor(), [self, download]() { self->queueDownload(download); });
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
        startNextDownload();
        return;
    }
    writeBuffer(asio::buffer(send_buf_.data(), static_cast<size_t>(file.gcount())));
}
