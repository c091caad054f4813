#include "core/file_transfer/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <istream>
#include <random>
#include <sstream>
#include <utility>

namespace {

// One write per line: the log's console sink shares standard output with
// these lines from other threads, and a line written in pieces could be cut
// by a log line.
void sayLine(const std::string& line) {
    std::cout << (line + "\n") << std::flush;
}

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

constexpr const char kTempPrefix[] = ".file-transfer-";
constexpr const char kTempSuffix[] = ".part";
constexpr size_t kTempRandomLength = 6;

std::string randomTempPart() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
    std::string part(kTempRandomLength, 'x');
    for (char& c : part) {
        c = kChars[pick(generator)];
    }
    return part;
}

// Creates the temporary file that receives an upload of `target`, in the
// target's directory so that the final rename stays on one file system.
// The file takes the permissions of the file it is going to replace.
// -1 when the target names a directory or the file cannot be created.
int openUploadTemp(const std::string& target, std::string& temp_path) {
    struct stat st{};
    const bool replaces = ::lstat(target.c_str(), &st) == 0;
    if (replaces && S_ISDIR(st.st_mode)) {
        return -1;
    }
    const size_t slash = target.find_last_of('/');
    const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = directory + kTempPrefix + randomTempPart() + kTempSuffix;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        if (replaces && S_ISREG(st.st_mode)) {
            (void)::fchmod(fd, st.st_mode & 07777);
        }
        temp_path = path;
        return fd;
    }
    return -1;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool isUploadTempName(const std::string& name) {
    const size_t prefix = sizeof(kTempPrefix) - 1;
    const size_t suffix = sizeof(kTempSuffix) - 1;
    if (name.size() != prefix + kTempRandomLength + suffix || name.compare(0, prefix, kTempPrefix) != 0 ||
        name.compare(prefix + kTempRandomLength, suffix, kTempSuffix) != 0) {
        return false;
    }
    for (size_t i = prefix; i < prefix + kTempRandomLength; ++i) {
        if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) {
            return false;
        }
    }
    return true;
}

size_t removeStaleUploads(const std::string& directory) {
    namespace fs = std::filesystem;
    size_t removed = 0;
    std::error_code ec;
    // Symbolic links to directories are not followed: only what lies inside.
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code status_ec;
        if (isUploadTempName(it->path().filename().string()) && it->is_regular_file(status_ec) &&
            !it->is_symlink(status_ec)) {
            std::error_code remove_ec;
            if (fs::remove(it->path(), remove_ec)) {
                ++removed;
            }
        }
    }
    return removed;
}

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

// ------------------------------------------------------------- FileServer

FileServer::FileServer(IoService& t_ioService, short t_port, const std::string& t_workDirectory,
                       size_t connection_limit)
    : m_socket(t_ioService),
      m_acceptor(t_ioService),
      retry_timer_(t_ioService),
      m_workDirectory(t_workDirectory) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), static_cast<unsigned short>(t_port));
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(asio::socket_base::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(128);
    gate_ = std::make_unique<ConnectionGate>("file-transfer server", port(), connection_limit);
    sayLine("Server started");
    createWorkDirectory();
    const size_t stale = removeStaleUploads(".");
    if (stale > 0) {
        sayLine("Removed " + std::to_string(stale) + " unfinished upload files");
    }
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
        ConnectionGate::Ticket ticket = gate_->tryAdmit();
        if (!ticket) {
            std::error_code close_ec;
            m_socket.close(close_ec);
            doAccept();
            return;
        }
        auto session = std::make_shared<Session>(std::move(m_socket), std::move(ticket));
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
