#include "core/file_transfer/file_server.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <istream>
#include <sstream>
#include <utility>

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

}  // namespace

bool isSafeRelativeName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    size_t begin = 0;
    while (true) {
        const size_t end = name.find('/', begin);
        const std::string part = name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        begin = end + 1;
    }
}

// ---------------------------------------------------------------- Session

Session::Session(TcpSocket t_socket) : m_socket(std::move(t_socket)) {}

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
    if (isSafeRelativeName(file_name_)) {
        recv_file_.open(file_name_, std::ios::binary | std::ios::out | std::ios::trunc);
    }
    if (!recv_file_.is_open()) {
        std::cerr << 78 << ": Failed to create: " << file_name_;
    }
}

void Session::processRead(size_t /*t_bytesTransferred*/) {
    std::istream requestStream(&m_requestBuf_);
    readData(requestStream);
    createFile();
    // Content that came with the header goes to the file first.
    while (true) {
        requestStream.read(m_buf.data(), MaxLength);
        const std::streamsize taken = requestStream.gcount();
        std::cout << "processRead" << " write " << taken << " bytes." << std::endl;
        if (taken == 0) {
            break;
        }
        if (recv_file_.is_open()) {
            recv_file_.write(m_buf.data(), taken);
        }
    }
    updatePosition();
    readContent();
}

void Session::updatePosition() {
    const int64_t position = recv_file_.is_open() ? static_cast<int64_t>(recv_file_.tellp()) : -1;
    std::lock_guard<std::mutex> lock(progress_mtx_);
    write_position_ = position;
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
    if (t_bytesTransferred > 0 && recv_file_.is_open()) {
        recv_file_.write(m_buf.data(), static_cast<std::streamsize>(t_bytesTransferred));
    }
    const int64_t position = recv_file_.is_open() ? static_cast<int64_t>(recv_file_.tellp()) : -1;
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(progress_mtx_);
        write_position_ = position;
        complete = position >= static_cast<int64_t>(file_size_);
        is_trans_ = !complete;
    }
    if (complete) {
        endUpload();
        return;
    }
    readContent();
}

void Session::endUpload() {
    recv_file_.close();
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
            std::cout << "Failed while reading file" << std::endl;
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

// ------------------------------------------------------------- FileServer

FileServer::FileServer(IoService& t_ioService, short t_port, const std::string& t_workDirectory)
    : m_socket(t_ioService), m_acceptor(t_ioService), retry_timer_(t_ioService), m_workDirectory(t_workDirectory) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), static_cast<unsigned short>(t_port));
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(asio::socket_base::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(128);
    std::cout << "Server started" << std::endl;
    createWorkDirectory();
    doAccept();
}

unsigned short FileServer::port() const { return m_acceptor.local_endpoint().port(); }

void FileServer::createWorkDirectory() {
    std::error_code ec;
    if (!std::filesystem::exists(m_workDirectory, ec) && !std::filesystem::create_directories(m_workDirectory, ec)) {
        std::cerr << "Coudn't create working directory: " << m_workDirectory;
    }
    std::filesystem::current_path(m_workDirectory);
}

void FileServer::doAccept() {
    m_acceptor.async_accept(m_socket, [this](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning.
            retry_timer_.expires_after(kAcceptRetryDelay);
            retry_timer_.async_wait([this](const std::error_code& timer_ec) {
                if (!timer_ec) {
                    doAccept();
                }
            });
            return;
        }
        auto session = std::make_shared<Session>(std::move(m_socket));
        std::shared_ptr<Session> previous;
        {
            std::lock_guard<std::mutex> lock(session_mtx_);
            previous = std::exchange(session_, session);
        }
        session->start();
        previous.reset();
        doAccept();
    });
}

std::shared_ptr<Session> FileServer::currentSession() const {
    std::lock_guard<std::mutex> lock(session_mtx_);
    return session_;
}

bool FileServer::process(std::string& name, double& process) {
    const auto session = currentSession();
    if (!session) {
        return false;
    }
    return session->process(name, process);
}

bool FileServer::sendFile(const std::string& filePath) {
    const auto session = currentSession();
    if (!session) {
        return false;
    }
    session->sendFile(filePath);
    return true;
}
