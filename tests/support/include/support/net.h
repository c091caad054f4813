#pragma once
// Loopback peers: a free port, a connection, a blocking client whose reads
// give up after a watchdog.

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>

namespace testing_support {

// A port free now, below the system's ephemeral range where it can (else
// one the system hands out), so that no outgoing connection takes it before
// the caller listens on it.
int freePort();

// A connected TCP socket to 127.0.0.1:port, or -1; TCP_NODELAY on request.
int connectLoopback(int port, bool no_delay = false);

// The same from a loopback address of the caller's choice (127.0.0.2, ...),
// so that one test can be several peers.
int connectLoopbackFrom(const std::string& source, int port);

// Connects a socket the caller made (and set up) to 127.0.0.1:port.
bool connectSocket(int fd, int port);

// Whether something accepts connections on 127.0.0.1:port now.
bool portOpen(int port);

// Sends every byte (no SIGPIPE); false when the connection failed first.
bool sendAll(int fd, const void* data, size_t size);

// A blocking loopback TCP client whose reads give up after `read_timeout_s`.
class Client {
public:
    explicit Client(int port, time_t read_timeout_s = 5, bool no_delay = false);
    // From the loopback address `source`.
    Client(const std::string& source, int port, time_t read_timeout_s = 5);
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string& data) { return sendAll(fd_, data.data(), data.size()); }
    bool send(const char* data, size_t size) { return sendAll(fd_, data, size); }
    // Reads exactly `size` bytes, or what came before the time-out or close.
    std::string receive(size_t size);
    // At most `size` bytes of what is there (waiting for the first up to the
    // time-out); negative on an error, 0 at the end of the stream.
    ssize_t receiveSome(char* buffer, size_t size);
    void close();

private:
    int fd_ = -1;
};

// True when the server ended the connection (an end of stream or a reset),
// false when it kept it open until the client's time-out.
bool closedByServer(const Client& peer);

}  // namespace testing_support
