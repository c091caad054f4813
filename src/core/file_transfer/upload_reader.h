#pragma once

// The upload side of one file-transfer connection: reads upload headers
// ("name size\n\n") and stores exactly the announced bytes that follow in
// the current directory, then waits for the next header on the same
// connection. Runs on the server's I/O thread, except progress(), which any
// thread may call.
//
// An upload is received into a temporary file in the target's directory and
// renamed over the target once every announced byte has arrived, so a
// transfer cut off part-way leaves an existing file as it was. An upload
// that cannot be stored (a refused name, a failed write) has its announced
// bytes read and dropped, so the next header is still found.
//
// An upload keeps its connection in use from the first byte of its header
// until its file is complete, cut off or refused. Its header must be whole
// within the header bound from its first byte, and its content must come at
// the minimum rate; past either bound the connection is closed with a
// Warning.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "core/file_transfer/file_server.h"
#include "core/request_timer.h"
#include "core/stored_file.h"

class Session;

class UploadReader {
public:
    // Reads on the connection of `session`, which owns the reader.
    UploadReader(Session& session, const RequestBounds& bounds);
    // Pending operations are dropped at shutdown: an upload still running is
    // cut off.
    ~UploadReader();
    UploadReader(const UploadReader&) = delete;
    UploadReader& operator=(const UploadReader&) = delete;

    // Waits for the next upload header.
    void start();

    // Name and fraction of the upload being received; true while content
    // arrives. With no announced size the fraction is -0.1 (nothing known).
    // Any thread.
    bool progress(std::string& name, double& fraction);

    // Reading has ended: an upload still arriving is cut off, and nothing
    // is bounded any more.
    void end();
    // The connection is closing: the bound stops at once.
    void stop() { bound_.cancel(); }

private:
    enum { MaxLength = 40960 };
    // A header longer than this is refused: a client that never sends the
    // end of the header cannot make the session hold all it sends.
    enum { MaxHeaderLength = 4096 };

    // The header: its first byte, the rest, its name and size.
    void readHeader();
    void processRead(size_t t_bytesTransferred);
    bool readData(const std::string& header);

    // The content: into the file, or read away when it was refused.
    void continueUpload(bool content_read);
    void readContent();
    void doReadFileContent(size_t t_bytesTransferred);

    // The file: made, written, stored or dropped; cut off by a read that
    // ended the connection.
    void createFile();
    void writeContent(const char* data, size_t size);
    void commit();
    void dropUpload(const std::string& reason);
    void cutOff();

    // The connection is in use for the upload from its header's first byte.
    void beginUse();
    void endUse();

    // The timer follows the bound's deadline.
    void armBound();
    void pastBound();

    Session& session_;
    RequestTimer bound_;
    bool in_use_ = false;

    std::array<char, MaxLength> m_buf{};
    asio::streambuf m_requestBuf_{MaxHeaderLength};
    std::unique_ptr<StoredFile> recv_file_;  // the file being received
    uint64_t body_left_ = 0;                 // announced bytes not yet read
    // Refused uploads of this connection so far, and how many are logged.
    static constexpr size_t kLoggedRefusals = 16;
    size_t refused_uploads_ = 0;

    // The progress, which other threads read under progress_mtx_.
    size_t file_size_ = 0;
    std::string file_name_;
    bool is_trans_ = false;
    int64_t write_position_ = -1;
    mutable std::mutex progress_mtx_;
};
