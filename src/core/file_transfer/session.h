#pragma once

// One accepted file-transfer connection: its socket, its place in the
// connection gate, whether its peer still sends, and its end. It holds an
// upload reader (upload_reader.h), which takes the uploads its peer sends,
// and a download writer (download_writer.h), which sends the downloads it is
// handed; each bounds its own direction in time. Everything here runs on
// the server's I/O thread, except process(), which any thread may call.
//
// The connection counts as in use for its gate ticket while an upload
// arrives or a download is in flight (the reader and the writer say when);
// otherwise it is idle and may be closed to make room for a new connection.
//
// The end of the peer's sending side ends reading, not the session: a peer
// that has shut down only its sending side still receives downloads. The
// session ends when the connection cannot be written any more, or breaks,
// or is reset, seen as soon as the socket reports it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "core/file_transfer/file_server.h"
#include "download_writer.h"
#include "upload_reader.h"

class Session : public std::enable_shared_from_this<Session> {
public:
    // The session holds its connection ticket until its connection ends.
    Session(TcpSocket t_socket, ConnectionGate::Ticket ticket, std::string peer, const RequestBounds& bounds);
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
    bool delivering() { return writer_.delivering(); }

    // Closes the connection at once: the gate chose it, idle, to make room.
    void evict();
    // Closes the connection at once: it can no longer be written, or the
    // server has no more use for it; `why` goes into the Error of each
    // download it does not deliver.
    void close(const std::string& why = "its connection was closed");

private:
    // The reader and the writer use the connection through these.
    friend class UploadReader;
    friend class DownloadWriter;

    TcpSocket& socket() { return m_socket; }

    // A read ended: at the end of the peer's sending side only reading
    // ends, and the session learns from the socket when the peer has gone;
    // a broken connection ends the session.
    void readingEnded(const std::error_code& ec);
    void watchHangUp();
    void handleError(const std::string& t_functionName, const std::error_code& t_ec);

    // The connection in use: counted, so that an upload and a download at
    // once are one use for the gate.
    void beginTransfer();
    void endTransfer();
    void markEnded(const std::string& why);

    TcpSocket m_socket;
    ConnectionGate::Ticket ticket_;
    std::string peer_;
    size_t transfers_ = 0;
    bool ended_ = false;
    bool reading_ended_ = false;
    bool peer_sends_no_more_ = false;
    bool watching_hang_up_ = false;
    std::function<void()> when_ended_;

    // After the socket, whose executor their timers take.
    UploadReader reader_;
    DownloadWriter writer_;
};
