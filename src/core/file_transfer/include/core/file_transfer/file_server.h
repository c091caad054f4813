#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <asio.hpp>

#include "core/connection_limit.h"

using IoService = asio::io_context;
using TcpSocket = asio::ip::tcp::socket;
using TcpAcceptor = asio::ip::tcp::acceptor;

// True for a name of a file that stays inside the directory it is taken
// relative to: not absolute, no empty, "." or ".." component, no control
// character. Client-given names of stored and run files are checked with it.
bool isSafeRelativeName(const std::string& name);

// Uploads are received into a temporary file beside the target, named
// ".file-transfer-XXXXXX.part"; true for such a name.
bool isUploadTempName(const std::string& name);

// Removes the temporary files of uploads that a kill cut off, in `directory`
// and its subdirectories; returns how many were removed.
size_t removeStaleUploads(const std::string& directory);

// One line on standard output in one write: the log's console sink shares
// standard output with these lines from other threads, and a line written
// in pieces could be cut by a log line.
void sayLine(const std::string& line);

// One accepted file-transfer connection. It waits for an upload header
// ("name size\n\n") and stores the content that follows in the current
// directory; downloads requested through sendFile() go out on the same
// connection, one after the other. All socket work runs on the I/O thread;
// process() and sendFile() may be called from any thread.
//
// An upload is received into a temporary file in the target's directory and
// renamed over the target once every announced byte has arrived, so a
// transfer cut off part-way leaves an existing file as it was.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The session holds its connection ticket until it is destroyed.
    explicit Session(TcpSocket t_socket, ConnectionGate::Ticket ticket = ConnectionGate::Ticket());
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();

    // Name and fraction of the upload being received; true while content
    // arrives. With no announced size the fraction is -0.1 (nothing known).
    bool process(std::string& name, double& process);

    // Opens the file on the calling thread and queues it for sending.
    void sendFile(const std::string& file_path);

private:
    enum { MaxLength = 40960 };
    // A header longer than this is refused: a client that never sends the
    // end of the header cannot make the session hold all it sends.
    enum { MaxHeaderLength = 4096 };

    struct Download {
        std::ifstream file;
        std::string header;
    };

    void doRead();
    void processRead(size_t t_bytesTransferred);
    void readData(std::istream& requestStream);
    void createFile();
    void writeContent(const char* data, size_t size);
    void commitIfComplete();
    void dropUpload(const std::string& reason);
    void readContent();
    void doReadFileContent(size_t t_bytesTransferred);
    void endUpload();
    void handleError(const std::string& t_functionName, const std::error_code& t_ec);

    void queueDownload(std::shared_ptr<Download> download);
    void startNextDownload();
    void doWriteFile(const std::error_code& t_ec);
    template <class Buffer>
    void writeBuffer(const Buffer& t_buffer);

    TcpSocket m_socket;
    ConnectionGate::Ticket ticket_;
    // Upload side, used only on the I/O thread except for the progress
    // fields, which other threads read under progress_mtx_.
    std::array<char, MaxLength> m_buf{};
    asio::streambuf m_requestBuf_{MaxHeaderLength};
    int recv_file_ = -1;       // descriptor of the file being received
    std::string recv_temp_;    // its temporary name until it is renamed
    size_t file_size_ = 0;
    std::string file_name_;
    bool is_trans_ = false;
    int64_t write_position_ = -1;
    mutable std::mutex progress_mtx_;

    // Download side: its own chunk buffer, one download at a time.
    std::array<char, MaxLength> send_buf_{};
    std::deque<std::shared_ptr<Download> > downloads_;
    std::shared_ptr<Download> sending_;
};

// The file-transfer server: accepts connections on its port, and the newest
// connection is the one whose upload progress is reported and to which files
// are sent. Construction binds the port and makes the download directory the
// process's current directory; both failures throw. It also removes what
// uploads cut off by a kill left behind. Connections beyond the limit are
// closed at once.
class FileServer {
public:
    FileServer(IoService& t_ioService, short t_port, const std::string& t_workDirectory,
               size_t connection_limit = serverConnectionLimit());

    bool process(std::string& name, double& process);
    bool sendFile(const std::string& filePath);

    // The bound port (the given one, or the system's choice for port 0).
    unsigned short port() const;

private:
    void doAccept();
    void createWorkDirectory();
    std::shared_ptr<Session> currentSession() const;

    TcpSocket m_socket;
    TcpAcceptor m_acceptor;
    asio::steady_timer retry_timer_;
    std::shared_ptr<Session> session_;
    mutable std::mutex session_mtx_;
    std::string m_workDirectory;
    std::unique_ptr<ConnectionGate> gate_;  // made once the port is known
};
