#pragma once

// The download side of one file-transfer connection: the downloads handed
// to it go out one after the other, each a header ("<name>\n<size>\n\n")
// and exactly the announced bytes. Runs on the server's I/O thread, except
// openDownload(), which runs on the thread that asks for the file.
//
// A download is delivered once its client's side has taken its last byte;
// until then it is in flight, and keeps its connection in use. It must be
// taken by its client at the minimum rate (what left the send queue counts,
// so a send buffer filled at once is no credit); past the bound the
// connection is closed with a Warning. Every download that is not
// delivered (cut off, written but not taken, or still queued when the
// connection ends) is logged as an Error with the file and the peer.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <system_error>

#include "core/file_transfer/file_server.h"
#include "core/request_timer.h"

class Session;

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

class DownloadWriter {
public:
    // Writes on the connection of `session`, which owns the writer.
    DownloadWriter(Session& session, const RequestBounds& bounds);
    DownloadWriter(const DownloadWriter&) = delete;
    DownloadWriter& operator=(const DownloadWriter&) = delete;

    // Queues a download behind those still going out.
    void queue(std::shared_ptr<Download> download);

    // True while a download is in flight (not yet taken whole by the
    // client) or queued.
    bool delivering();

    // What the client has taken: moves the bound, confirms the downloads it
    // took whole, and ends the writer's use of the connection when none is
    // left in flight.
    void noteTaken();
    // The connection has ended: each download not delivered is logged with
    // `why`, and dropped.
    void logUndelivered(const std::string& why);
    // The connection is closing: the bound and the polling stop at once.
    void stop();

private:
    enum { MaxLength = 40960 };

    // Writing: one write at a time, each counted as the kernel takes it.
    void startNextDownload();
    void writeSome();
    void doWriteFile(const std::error_code& t_ec, size_t t_bytes);
    // The next piece of the download going out; false once it is written.
    bool nextPiece();

    // Delivery: the send queue polled once the last download is written.
    void watchDrain();
    bool downloadsInFlight() const { return sending_ || !downloads_.empty() || !unconfirmed_.empty(); }

    // The timer follows the bound's deadline.
    void armBound();
    void pastBound();

    Session& session_;
    RequestTimer bound_;
    bool in_use_ = false;

    // Its own chunk buffer, one download at a time.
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
