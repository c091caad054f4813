#pragma once

#include <modbus/modbus.h>
#include <sys/select.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "modbus_adaptation.h"

class VisionLineLaser;

// Modbus TCP slave: one register mapping, one polling thread serving every
// connection, and the mode's adaptation run around each request.
class ModbusSlaveTcp {
public:
    explicit ModbusSlaveTcp(std::shared_ptr<VisionLineLaser> api, int port = 502);
    // Any mode: the adaptation is given by the caller (also used by tests).
    ModbusSlaveTcp(std::shared_ptr<AbstractModbusAdaptation> adaptation, int port);
    ~ModbusSlaveTcp();

    ModbusSlaveTcp(const ModbusSlaveTcp&) = delete;
    ModbusSlaveTcp& operator=(const ModbusSlaveTcp&) = delete;

    // 0 when listening; -1 with errno set by the failed step otherwise.
    int startModbusTcp();
    int stopModbusTcp();

private:
    void exec();
    void acceptConnection();
    void serveConnection(int fd);
    void closeConnection(int fd);
    void finishLoop();

    std::shared_ptr<AbstractModbusAdaptation> modbusptr_;
    modbus_mapping_t* mb_mapping_ = nullptr;
    modbus_t* tcp_ctx_ = nullptr;
    fd_set refset_;
    int server_socket_ = -1;
    bool is_running_tcp_ = false;
    int fdmax_ = -1;
    int tcp_port_ = 502;
    std::atomic<bool> is_stop_tcp_{true};
    int connections_ = 0;
    // After a failed accept (out of descriptors, say) the listening socket is
    // not watched until then, so the loop neither spins nor floods the log.
    std::chrono::steady_clock::time_point accept_paused_until_{};
    // Joined by the destructor: the loop uses this object until it ends.
    std::thread thread_;
};
