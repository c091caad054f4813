#include "modbus_slave.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/core.h"
#include "global/global.h"
#include "modbus_adaptation_linelaser.h"

namespace {
// select() cannot watch descriptors from FD_SETSIZE on; beyond that, and
// beyond this many clients, a connection is refused.
constexpr int kMaxConnections = 256;
// Pause after a failed accept: the connection stays queued and is taken once
// descriptors are free again.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
}  // namespace

ModbusSlaveTcp::ModbusSlaveTcp(std::shared_ptr<VisionLineLaser> api, int port)
    : ModbusSlaveTcp(std::make_shared<ModbusAdaptationLineLaser>(std::move(api)), port) {}

ModbusSlaveTcp::ModbusSlaveTcp(std::shared_ptr<AbstractModbusAdaptation> adaptation, int port)
    : modbusptr_(std::move(adaptation)), tcp_port_(port) {
    FD_ZERO(&refset_);
    mb_mapping_ = modbus_mapping_new_start_address(0, 5000, 0, 1024, 0, 5000, 0, 1200);
    if (modbusptr_ && mb_mapping_ != nullptr) modbusptr_->initAllRegisters(mb_mapping_);
}

ModbusSlaveTcp::~ModbusSlaveTcp() {
    is_stop_tcp_ = true;
    if (thread_.joinable()) thread_.join();
    modbusptr_.reset();
    if (mb_mapping_ != nullptr) modbus_mapping_free(mb_mapping_);
}

int ModbusSlaveTcp::startModbusTcp() {
    if (is_running_tcp_ || thread_.joinable()) return -1;
    tcp_ctx_ = modbus_new_tcp(nullptr, tcp_port_);
    if (tcp_ctx_ == nullptr) return -1;
    modbus_set_debug(tcp_ctx_, FALSE);
    modbus_set_response_timeout(tcp_ctx_, 1, 0);
    modbus_set_slave(tcp_ctx_, 255);

    if (mb_mapping_ == nullptr) {
        LOG_ERROR("ModbusSlave", "Failed to allocate the mapping: {}", modbus_strerror(errno));
        modbus_free(tcp_ctx_);
        tcp_ctx_ = nullptr;
        return -1;
    }
    server_socket_ = modbus_tcp_listen(tcp_ctx_, 5);
    if (server_socket_ == -1) {
        const int listen_errno = errno;
        LOG_ERROR("ModbusSlave", "ModbusTCP server unable to listen TCP connection");
        modbus_free(tcp_ctx_);
        tcp_ctx_ = nullptr;
        errno = listen_errno;  // the caller tells a taken port from a passing shortage
        return -1;
    }
    LOG_INFO("ModbusSlave", "ModbusTCP server start listening port {}", tcp_port_);

    fdmax_ = server_socket_;
    FD_ZERO(&refset_);
    FD_SET(server_socket_, &refset_);
    connections_ = 0;

    is_running_tcp_ = true;
    is_stop_tcp_ = false;
    thread_ = std::thread(&ModbusSlaveTcp::exec, this);
    LOG_INFO("ModbusSlave", "ModbusTCP server started successfully.");
    return 0;
}

int ModbusSlaveTcp::stopModbusTcp() {
    is_stop_tcp_ = true;
    return 0;
}

void ModbusSlaveTcp::exec() {
    pthread_setname_np(pthread_self(), "MODBUS_SLAVE");
    if (set_cpu_affinity(0) == 0) {
        LOG_INFO("ModbusSlave", "Modbus thread set cpu 0 affinity successful!");
    } else {
        LOG_WARNING("ModbusSlave", "Modbus thread set cpu 0 affinity failed!");
    }

    while (!is_stop_tcp_) {
        fd_set rdset = refset_;
        timeval timeout{1, 0};
        const auto now = std::chrono::steady_clock::now();
        if (now < accept_paused_until_) {
            FD_CLR(server_socket_, &rdset);
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(accept_paused_until_ - now);
            timeout = timeval{0, static_cast<suseconds_t>(left.count())};
        }
        if (select(fdmax_ + 1, &rdset, nullptr, nullptr, &timeout) == -1) {
            if (errno == EINTR) continue;
            perror("Server select() failure.");
            is_stop_tcp_ = true;
            break;
        }
        for (int fd = 0; fd <= fdmax_; ++fd) {
            if (!FD_ISSET(fd, &rdset)) continue;
            if (fd == server_socket_) {
                acceptConnection();
            } else {
                serveConnection(fd);
            }
        }
    }
    finishLoop();
}

void ModbusSlaveTcp::acceptConnection() {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = accept(server_socket_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (fd == -1) {
        perror("Server accept() error");
        accept_paused_until_ = std::chrono::steady_clock::now() + kAcceptBackoff;
        return;
    }
    if (fd >= FD_SETSIZE || connections_ >= kMaxConnections) {
        // An fd_set cannot hold it; refusing keeps the other connections sound.
        close(fd);
        return;
    }
    FD_SET(fd, &refset_);
    if (fd > fdmax_) fdmax_ = fd;
    ++connections_;
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    printf("New connection from %s:%d on socket %d\n", ip, static_cast<int>(ntohs(addr.sin_port)), fd);
    fflush(stdout);
}

void ModbusSlaveTcp::serveConnection(int fd) {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    modbus_set_socket(tcp_ctx_, fd);
    const int rc = modbus_receive(tcp_ctx_, query);
    if (rc > 0) {
        modbusptr_->updateAllRegisters(mb_mapping_);
        modbus_reply(tcp_ctx_, query, rc, mb_mapping_);
        modbusptr_->executeRequest(mb_mapping_);
    } else if (rc == -1) {
        printf("Connection closed on socket %d\n", fd);
        fflush(stdout);
        closeConnection(fd);
    }
}

void ModbusSlaveTcp::closeConnection(int fd) {
    close(fd);
    FD_CLR(fd, &refset_);
    --connections_;
    while (fdmax_ >= 0 && !FD_ISSET(fdmax_, &refset_)) --fdmax_;
}

void ModbusSlaveTcp::finishLoop() {
    for (int fd = 0; fd <= fdmax_; ++fd) {
        if (FD_ISSET(fd, &refset_)) close(fd);
    }
    FD_ZERO(&refset_);
    server_socket_ = -1;
    fdmax_ = -1;
    connections_ = 0;
    modbus_free(tcp_ctx_);
    tcp_ctx_ = nullptr;
    LOG_INFO("ModbusSlave", "ModbusTCP server stopped successfully.");
    is_running_tcp_ = false;
}
