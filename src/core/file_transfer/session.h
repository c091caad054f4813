#pragma once

// One accepted file-transfer connection, and the download it is handed.
// Everything here runs on the server's I/O thread, except process(), which
// any thread may call, and openDownload(), which runs on the thread that
// asks for the file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "core/file_transfer/file_server.h"
#include "core/request_timer.h"
#include "core/stored_file.h"

// One line on standard output in one write: the log's console sink shares
// standard output with these lines from other threads, and a line written
// in pieces could be cut by a log line.
void sayLine(const std::string& line);
// The same on standard error, which is unbuffered: each piece written to it
// would reach the descriptor apart, so a reader (a log collector, a test)
// could see half a line, or another server's line in between.
void sayErrorLine(const std::string& line);

// A file on its way to a client: opened by the thread that asks for it,
// sent by the I/O thread. Exactly the size its header announced goes out,
// whatever happens to the file meanwhile.
struct Download {
    Download() = default;
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    std::string path;    // as asked for, for the messages
    std::string header;  // "<name>\n<size>\n\n"
    int fd = -1;
    uint64_t size = 0;  // as announced
    uint64_t sent = 0;  // of the content, read from the file to go out
    // Where its header begins in the bytes written on the connection.
    uint64_t begins = 0;
};

// The regular file at `path` ready to be sent; empty, with `why` set, when
// it cannot be opened or is not a regular file (a device or a pipe has no
// size to announce, and may never end).
std::shared_ptr<Download> openDownload(const std::string& path, std::string& why);

// A session waits for an upload header ("name size\n\n"), stores exactly
// the announced bytes that follow in the current directory, then waits for
// the next header on the same connection; downloads handed to it go out on
// the same connection, one after the other.
//
// An upload is received into a temporary file in the target's directory and
// renamed over the target once every announced byte has arrived, so a
// transfer cut off part-way leaves an existing file as it was. An upload
// that cannot be stored (a refused name, a failed write) has its announced
// bytes read and dropped, so the next header is still found.
//
// The connection counts as in use for its gate ticket while an upload
// arrives (from the first byte of its header until its file is complete,
// cut off or refused) and while a download is in flight (from its first
// byte until its client has taken its last); otherwise it is idle and may
// be closed to make room for a new connection.
//
// Neither may take for ever: an upload's header must be whole within the
// header bound from its first byte, its content must come at the minimum
// rate, and a download must be taken by its client at that rate (what left
// the send queue counts, so a send buffer filled at once is no credit);
// past either bound the connection is closed with a Warning.
//
// A download is delivered once its client's side has taken its last byte;
// until then it is in flight, and so is the connection. Every download that
// the session does not deliver (cut off, written but not taken, or still
// queued when the connection ends) is logged as an Error with the file and
// the peer.
//
// The end of the peer's sending side ends reading, not the session: a peer
// that has shut down only its sending side still receives downloads. The
// session ends when the connection cannot be written any more, or breaks,
// or is reset, seen as soon as the socket reports it.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The session holds its connection ticket until its connection ends.
    Session(TcpSocket t_socket, ConnectionGate::Ticket ticket, std::string peer, const RequestBounds& bounds);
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

    // True once the connection can take no download: a write failed, the
    // connection broke or hung up, the peer broke the protocol, or the gate
    // closed it.
    bool ended() const { return ended_; }
    // True once the session has read the end of the peer's sending side
    // (or the session ended).
    bool readingEnded() const { return reading_ended_ || ended_; }
    // True once the peer has ended its sending side, also when the session
    // has not read all it sent before.
    bool peerSendsNoMore() const { return peer_sends_no_more_ || readingEnded(); }
    void notePeerSendsNoMore() { peer_sends_no_more_ = true; }

    // Called once, when the session ends.
    void whenEnded(std::function<void()> ended) { when_ended_ = std::move(ended); }

    // Queues a download behind those still going out.
    void queueDownload(std::shared_ptr<Download> download);

    // True while a download is in flight (not yet taken whole by the
    // client) or queued.
    bool delivering();

    // Closes the connection at once: the gate chose it, idle, to make room.
    void evict();
    // Closes the connection at once: it can no longer be written, or the
    // server has no more use for it; `why` goes into the Error of each
    // download it does not deliver.
    void close(const std::string& why = "its connection was closed");

private:
    enum { MaxLength = 40960 };
    // A header longer than this is refused: a client that never sends the
    // end of the header cannot make the session hold all it sends.
    enum { MaxHeaderLength = 4096 };

    void doRead();
    void readHeader();
    void processRead(size_t t_bytesTransferred);
    bool readData(const std::string& header);
    void createFile();
    void writeContent(const char* data, size_t size);
    void commit();
    void dropUpload(const std::string& reason);
    void continueUpload(bool content_read);
    void readContent();
    void doReadFileContent(size_t t_bytesTransferred);
    void endUpload();
    void readingEnded(const std::error_code& ec);
    void handleError(const std::string& t_functionName, const std::error_code& t_ec);

    // The timers of the two bounds follow their deadlines.
    void armUploadBound();
    void armDownloadBound();
    void uploadPastBound();
    void downloadPastBound();

    // Reading ended at the end of the peer's sending side: the session
    // learns from the socket when the peer has gone.
    void watchHangUp();

    void startNextDownload();
    void writeSome();
    void doWriteFile(const std::error_code& t_ec, size_t t_bytes);
    // The next piece of the download going out; false once it is written.
    bool nextPiece();
    // What the client has taken: moves the download bound, confirms the
    // downloads it took whole, and ends the download side's use when none
    // is left in flight.
    void noteTaken();
    void watchDrain();
    bool downloadsInFlight() const { return sending_ || !downloads_.empty() || !unconfirmed_.empty(); }
    void logUndelivered(const std::string& why);

    // The connection in use: counted, so that an upload and a download at
    // once are one use for the gate.
    void beginTransfer();
    void endTransfer();
    void endUploadTransfer();
    void markEnded(const std::string& why);

    TcpSocket m_socket;
    ConnectionGate::Ticket ticket_;
    std::string peer_;
    size_t transfers_ = 0;
    bool upload_counted_ = false;
    bool ended_ = false;
    bool reading_ended_ = false;
    bool peer_sends_no_more_ = false;
    bool evicted_ = false;
    bool download_counted_ = false;
    bool watching_hang_up_ = false;
    std::function<void()> when_ended_;

    RequestTimer upload_bound_;
    RequestTimer download_bound_;

    // Upload side, used only on the I/O thread except for the progress
    // fields, which other threads read under progress_mtx_.
    std::array<char, MaxLength> m_buf{};
    asio::streambuf m_requestBuf_{MaxHeaderLength};
    std::unique_ptr<StoredFile> recv_file_;  // the file being received
    uint64_t body_left_ = 0;  // announced bytes not yet read
    size_t file_size_ = 0;
    std::string file_name_;
    // Refused uploads of this connection so far, and how many are logged.
    static constexpr size_t kLoggedRefusals = 16;
    size_t refused_uploads_ = 0;
    bool is_trans_ = false;
    int64_t write_position_ = -1;
    mutable std::mutex progress_mtx_;

    // Download side: its own chunk buffer, one download at a time.
    std::array<char, MaxLength> send_buf_{};
    std::deque<std::shared_ptr<Download>> downloads_;
    std::shared_ptr<Download> sending_;
    const char* out_ = nullptr;  // the rest of the piece going out
    size_t out_left_ = 0;
    // Written whole, not yet taken whole by the client, oldest first.
    std::deque<std::shared_ptr<Download>> unconfirmed_;
    uint64_t written_ = 0;  // bytes of downloads the kernel took
    uint64_t taken_ = 0;    // of those, what left the send queue
    // Polls the send queue once a download is written, until it is taken.
    asio::steady_timer drain_timer_;
    std::chrono::milliseconds drain_every_{0};
    bool drain_armed_ = false;
};
