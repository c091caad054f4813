#pragma once

// One accepted file-transfer connection, and the download it is handed.
// Everything here runs on the server's I/O thread, except process(), which
// any thread may call, and openDownload(), which runs on the thread that
// asks for the file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "core/file_transfer/file_server.h"

// One line on standard output in one write: the log's console sink shares
// standard output with these lines from other threads, and a line written
// in pieces could be cut by a log line.
void sayLine(const std::string& line);

// A file on its way to a client: opened by the thread that asks for it,
// sent by the I/O thread.
struct Download {
    std::string path;    // as asked for, for the messages
    std::string header;  // "<name>\n<size>\n\n"
    std::ifstream file;
};

// The file at `path` ready to be sent; empty when it cannot be opened.
std::shared_ptr<Download> openDownload(const std::string& path);

// A session waits for an upload header ("name size\n\n") and stores the
// content that follows in the current directory; downloads handed to it go
// out on the same connection, one after the other.
//
// An upload is received into a temporary file in the target's directory and
// renamed over the target once every announced byte has arrived, so a
// transfer cut off part-way leaves an existing file as it was.
//
// The connection counts as in use for its gate ticket while an upload
// arrives (from the first byte of its header until its file is complete or
// cut off) and while a download goes out; otherwise it is idle and may be
// closed to make room for a new connection.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The session holds its connection ticket until its connection ends.
    Session(TcpSocket t_socket, ConnectionGate::Ticket ticket, std::string peer);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();

    // Name and fraction of the upload being received; true while content
    // arrives. With no announced size the fraction is -0.1 (nothing known).
    // Any thread.
    bool process(std::string& name, double& process);

    // The peer's address, as peerAddress() gives it.
    const std::string& peer() const { return peer_; }
    int handle() { return m_socket.native_handle(); }

    // True once the connection has ended for the session: its peer closed
    // it or broke the protocol, a write failed, or the gate closed it.
    bool ended() const { return ended_; }

    // Called once, when the session ends.
    void whenEnded(std::function<void()> ended) { when_ended_ = std::move(ended); }

    // Queues a download behind those still going out.
    void queueDownload(std::shared_ptr<Download> download);

    // Closes the connection at once: the gate chose it, idle, to make room.
    void evict();

private:
    enum { MaxLength = 40960 };
    // A header longer than this is refused: a client that never sends the
    // end of the header cannot make the session hold all it sends.
    enum { MaxHeaderLength = 4096 };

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
    void readingEnded(const std::error_code& ec);
    void handleError(const std::string& t_functionName, const std::error_code& t_ec);

    void startNextDownload();
    void doWriteFile(const std::error_code& t_ec);
    template <class Buffer>
    void writeBuffer(const Buffer& t_buffer);

    // The connection in use: counted, so that an upload and a download at
    // once are one use for the gate.
    void beginTransfer();
    void endTransfer();
    void endUploadTransfer();
    void markEnded();

    TcpSocket m_socket;
    ConnectionGate::Ticket ticket_;
    std::string peer_;
    size_t transfers_ = 0;
    bool upload_counted_ = false;
    bool ended_ = false;
    bool evicted_ = false;
    std::function<void()> when_ended_;

    // Upload side, used only on the I/O thread except for the progress
    // fields, which other threads read under progress_mtx_.
    std::array<char, MaxLength> m_buf{};
    asio::streambuf m_requestBuf_{MaxHeaderLength};
    int recv_file_ = -1;     // descriptor of the file being received
    std::string recv_temp_;  // its temporary name until it is renamed
    size_t file_size_ = 0;
    std::string file_name_;
    bool is_trans_ = false;
    int64_t write_position_ = -1;
    mutable std::mutex progress_mtx_;

    // Download side: its own chunk buffer, one download at a time.
    std::array<char, MaxLength> send_buf_{};
    std::deque<std::shared_ptr<Download>> downloads_;
    std::shared_ptr<Download> sending_;
};
