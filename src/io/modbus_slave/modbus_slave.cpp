#include "io/modbus_slave/modbus_slave.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/core.h"
#include "core/thread_name.h"
#include "global/global.h"
#include "io/modbus_slave/modbus_adaptation_3d.h"
#include "io/modbus_slave/modbus_adaptation_linelaser.h"

namespace {

constexpr const char kLogger[] = "ModbusSlave";

constexpr std::chrono::seconds kPollPeriod{1};
// Pause after a failed accept: the connection stays queued and is taken once
// descriptors are free again.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// The MBAP header: transaction id, protocol id, length, unit id. The length
// counts the unit id and the PDU that follows.
constexpr size_t kHeader = 7;
constexpr size_t kMaxLength = MODBUS_TCP_MAX_ADU_LENGTH - 6;

size_t word(const uint8_t* p) { return static_cast<size_t>(p[0]) << 8 | p[1]; }

size_t frameSize(const uint8_t* header) { return 6 + word(header + 4); }

// No Modbus TCP client sends such a header; nothing after it could be framed.
bool headerIsSound(const uint8_t* header) {
    const size_t length = word(header + 4);
    return word(header + 2) == 0 && length >= 2 && length <= kMaxLength;
}

// libmodbus reads a request's fields by its function code, past the end of
// the frame when the two disagree, so such a frame never reaches it. The
// functions it does not serve are answered from the function code alone.
bool pduFitsFunction(const uint8_t* pdu, size_t size) {
    switch (pdu[0]) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            return size == 5;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            return size >= 6 && size == 6u + pdu[5];
        case MODBUS_FC_MASK_WRITE_REGISTER:
            return size == 7;
        case MODBUS_FC_WRITE_AND_READ_REGISTERS:
            return size >= 10 && size == 10u + pdu[9];
        default:
            return true;
    }
}

// A reply that did not go out whole: the peer does not read its answers or
// has gone, and its stream cannot go on.
bool replyLost(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EPIPE || err == ECONNRESET || err == EMBBADDATA;
}

}  // namespace

ModbusSlaveTcp::ModbusSlaveTcp(std::shared_ptr<VisionLineLaser> api, int port)
    : ModbusSlaveTcp(std::make_shared<ModbusAdaptationLineLaser>(std::move(api)), port) {}

ModbusSlaveTcp::ModbusSlaveTcp(std::shared_ptr<VisionStructLightInternal> api, int port)
    : ModbusSlaveTcp(std::make_shared<ModbusAdaptation3D>(std::move(api)), port) {}

ModbusSlaveTcp::ModbusSlaveTcp(std::shared_ptr<AbstractModbusAdaptation> adaptation, int port,
                               size_t connection_limit, size_t per_peer,
                               std::chrono::milliseconds idle_before_eviction)
    : modbusptr_(std::move(adaptation)),
      tcp_port_(port),
      gate_("Modbus slave", port, connection_limit, per_peer, idle_before_eviction) {
    mb_mapping_ = modbus_mapping_new_start_address(0, 5000, 0, 1024, 0, 5000, 0, 1200);
    if (modbusptr_ && mb_mapping_ != nullptr) modbusptr_->initAllRegisters(mb_mapping_);
}

ModbusSlaveTcp::~ModbusSlaveTcp() {
    stopModbusTcp();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ != -1) close(wake_fd_);
    modbusptr_.reset();
    if (mb_mapping_ != nullptr) modbus_mapping_free(mb_mapping_);
}

int ModbusSlaveTcp::startModbusTcp() {
    if (is_running_tcp_ || thread_.joinable()) return -1;
    tcp_ctx_ = modbus_new_tcp(nullptr, tcp_port_);
    if (tcp_ctx_ == nullptr) return -1;
    modbus_set_debug(tcp_ctx_, FALSE);
    // libmodbus sleeps this long before it answers a request it refuses (for
    // the rest of a garbled request to arrive, which it then drops). Requests
    // reach it here only as whole frames, and a sleep would hold every other
    // client: the shortest time libmodbus accepts.
    modbus_set_response_timeout(tcp_ctx_, 0, 1);
    modbus_set_slave(tcp_ctx_, 255);

    if (mb_mapping_ == nullptr) {
        LOG_ERROR(kLogger, "Failed to allocate the mapping: {}", modbus_strerror(errno));
        modbus_free(tcp_ctx_);
        tcp_ctx_ = nullptr;
        return -1;
    }
    server_socket_ = modbus_tcp_listen(tcp_ctx_, 5);
    if (server_socket_ == -1) {
        const int listen_errno = errno;
        LOG_ERROR(kLogger, "ModbusTCP server unable to listen TCP connection");
        modbus_free(tcp_ctx_);
        tcp_ctx_ = nullptr;
        errno = listen_errno;  // the caller tells a taken port from a passing shortage
        return -1;
    }
    LOG_INFO(kLogger, "ModbusTCP server start listening port {}", tcp_port_);

    connections_.clear();

    // Without it a stop is seen at the end of the polling period.
    if (wake_fd_ == -1) wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    is_running_tcp_ = true;
    is_stop_tcp_ = false;
    thread_ = std::thread(&ModbusSlaveTcp::exec, this);
    LOG_INFO(kLogger, "ModbusTCP server started successfully.");
    return 0;
}

int ModbusSlaveTcp::stopModbusTcp() {
    is_stop_tcp_ = true;
    if (wake_fd_ != -1) {
        const uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
    }
    return 0;
}

void ModbusSlaveTcp::exec() {
    setThreadName("MODBUS_SLAVE");
    // libmodbus sleeps before each exception answer; with the default timer
    // slack its shortest sleep lasts some 50 us instead of one.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (set_cpu_affinity(0) == 0) {
        LOG_INFO(kLogger, "Modbus thread set cpu 0 affinity successful!");
    } else {
        LOG_WARNING(kLogger, "Modbus thread set cpu 0 affinity failed!");
    }

    // Watched with poll(), not select(): descriptors above FD_SETSIZE are
    // served too, so only the connection gate limits the clients however
    // many descriptors the rest of the daemon holds.
    std::vector<pollfd> watched;
    while (!is_stop_tcp_) {
        const auto now = Clock::now();
        closeStalled(now);
        watched.clear();
        if (wake_fd_ != -1) watched.push_back({wake_fd_, POLLIN, 0});
        if (now >= accept_paused_until_) watched.push_back({server_socket_, POLLIN, 0});
        for (const auto& entry : connections_) watched.push_back({entry.first, POLLIN, 0});
        if (poll(watched.data(), watched.size(), passTimeout(now)) == -1) {
            if (errno == EINTR) continue;
            perror("Server select() failure.");
            is_stop_tcp_ = true;
            break;
        }
        // In descriptor order, as the connections are kept; one request per
        // ready connection per pass.
        for (const pollfd& p : watched) {
            if (p.revents == 0) continue;
            if (p.fd == wake_fd_) {
                uint64_t asked = 0;
                (void)!read(wake_fd_, &asked, sizeof asked);
            } else if (p.fd == server_socket_) {
                acceptConnection();
            } else {
                serveConnection(p.fd);
            }
        }
    }
    finishLoop();
}

// One polling period at most, so that a stop is seen; less when an accept
// pause or a stalled request ends sooner. In milliseconds, for poll().
int ModbusSlaveTcp::passTimeout(Clock::time_point now) const {
    Clock::duration wait = kPollPeriod;
    if (now < accept_paused_until_) wait = std::min(wait, accept_paused_until_ - now);
    for (const auto& entry : connections_) {
        if (entry.second.have > 0) wait = std::min(wait, entry.second.last_byte + stall_limit_ - now);
    }
    return static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Clock::duration::zero())).count());
}

void ModbusSlaveTcp::acceptConnection() {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = accept4(server_socket_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
        perror("Server accept() error");
        accept_paused_until_ = Clock::now() + kAcceptBackoff;
        return;
    }
    // A connection the gate chooses to make room is closed at once: this
    // thread is the only one that touches the connections.
    ConnectionGate::Ticket ticket = gate_.tryAdmit(peerAddress(fd), [this, fd]() { closeConnection(fd); });
    if (!ticket) {
        close(fd);  // over the limit: the gate reports the burst
        return;
    }
    connections_[fd].ticket = std::move(ticket);
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    printf("New connection from %s:%d on socket %d\n", ip, static_cast<int>(ntohs(addr.sin_port)), fd);
    fflush(stdout);
}

void ModbusSlaveTcp::serveConnection(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Connection& c = it->second;
    const Read read = readFrame(fd, c);
    if (read == Read::Closed) {
        closeConnection(fd);
        return;
    }
    if (read == Read::Waiting) return;

    modbus_set_socket(tcp_ctx_, fd);
    modbusptr_->updateAllRegisters(mb_mapping_);
    errno = 0;
    int sent = modbus_reply(tcp_ctx_, c.frame.data(), static_cast<int>(c.have), mb_mapping_);
    int reply_errno = errno;
    if (sent == -1 && reply_errno == ENOPROTOOPT) {
        // A function libmodbus knows but does not serve (read exception
        // status, a serial-line function) is left without any answer: the
        // client would wait out its time-out. It is refused as unknown.
        errno = 0;
        sent = modbus_reply_exception(tcp_ctx_, c.frame.data(), MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        reply_errno = errno;
    }
    modbusptr_->executeRequest(mb_mapping_);
    // No other connection is accepted while this request is served (one
    // thread does both): the connection only counts as idle from now.
    c.ticket.endRequest();
    c.have = 0;
    if (sent == -1 && replyLost(reply_errno)) closeConnection(fd);
}

// Reads what has arrived of the connection's current request, never past its
// end: a following request stays queued in the socket for the next pass.
ModbusSlaveTcp::Read ModbusSlaveTcp::readFrame(int fd, Connection& c) {
    for (;;) {
        const size_t want = c.have < kHeader ? kHeader : frameSize(c.frame.data());
        const ssize_t n = recv(fd, c.frame.data() + c.have, want - c.have, MSG_DONTWAIT);
        if (n == 0) return Read::Closed;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Read::Waiting : Read::Closed;
        c.have += static_cast<size_t>(n);
        c.last_byte = Clock::now();
        if (c.have == kHeader && !headerIsSound(c.frame.data())) return Read::Closed;
        if (c.have > kHeader && c.have == frameSize(c.frame.data())) {
            return pduFitsFunction(c.frame.data() + kHeader, c.have - kHeader) ? Read::Complete : Read::Closed;
        }
    }
}

void ModbusSlaveTcp::closeStalled(Clock::time_point now) {
    std::vector<int> stalled;
    for (const auto& entry : connections_) {
        if (entry.second.have > 0 && now - entry.second.last_byte >= stall_limit_) stalled.push_back(entry.first);
    }
    for (const int fd : stalled) closeConnection(fd);
}

void ModbusSlaveTcp::closeConnection(int fd) {
    printf("Connection closed on socket %d\n", fd);
    fflush(stdout);
    close(fd);
    connections_.erase(fd);
}

void ModbusSlaveTcp::finishLoop() {
    if (server_socket_ != -1) close(server_socket_);
    for (const auto& entry : connections_) close(entry.first);
    connections_.clear();
    server_socket_ = -1;
    modbus_free(tcp_ctx_);
    tcp_ctx_ = nullptr;
    LOG_INFO(kLogger, "ModbusTCP server stopped successfully.");
    is_running_tcp_ = false;
}
