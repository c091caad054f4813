#pragma once

#include <modbus/modbus-tcp.h>
#include <modbus/modbus.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "core/connection_limit.h"
#include "io/modbus_slave/modbus_adaptation.h"

class VisionLineLaser;
class VisionStructLightInternal;

// Modbus TCP slave: one register mapping, one polling thread serving every
// connection, and the mode's adaptation run around each request.
//
// The polling thread never waits for one peer: each connection's bytes are
// read as they come into a buffer of its own, and a request is answered only
// once its whole frame is there. A peer that sends slowly delays only its own
// answer; one whose request stalls, or that sends something that is not a
// Modbus TCP frame, is closed.
class ModbusSlaveTcp {
public:
    explicit ModbusSlaveTcp(std::shared_ptr<VisionLineLaser> api, int port = 502);
    explicit ModbusSlaveTcp(std::shared_ptr<VisionStructLightInternal> api, int port = 502);
    // Any mode: the adaptation is given by the caller (also used by tests).
    // `connection_limit`, `per_peer` and `idle_before_eviction` as for
    // ConnectionGate.
    ModbusSlaveTcp(std::shared_ptr<AbstractModbusAdaptation> adaptation, int port,
                   size_t connection_limit = serverConnectionLimit(), size_t per_peer = 0,
                   std::chrono::milliseconds idle_before_eviction = ConnectionGate::kIdleBeforeEviction);
    ~ModbusSlaveTcp();

    ModbusSlaveTcp(const ModbusSlaveTcp&) = delete;
    ModbusSlaveTcp& operator=(const ModbusSlaveTcp&) = delete;

    // 0 when listening; -1 with errno set by the failed step otherwise.
    int startModbusTcp();
    int stopModbusTcp();

    // A request whose next byte is awaited longer than this closes its
    // connection. Set before the start.
    void setStallLimit(std::chrono::milliseconds limit) { stall_limit_ = limit; }
    static constexpr std::chrono::milliseconds kDefaultStallLimit{5000};

    // Connections held, refused and closed for new ones; any thread.
    const ConnectionGate& connectionGate() const { return gate_; }

private:
    using Clock = std::chrono::steady_clock;

    // One client connection: its slot under the limit and the request it is
    // sending, as far as it has arrived.
    struct Connection {
        ConnectionGate::Ticket ticket;
        std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> frame{};
        size_t have = 0;
        Clock::time_point last_byte{};
    };
    enum class Read { Waiting, Complete, Closed };

    void exec();
    int passTimeout(Clock::time_point now) const;
    void acceptConnection();
    void serveConnection(int fd);
    Read readFrame(int fd, Connection& c);
    void closeStalled(Clock::time_point now);
    void closeConnection(int fd);
    void finishLoop();

    std::shared_ptr<AbstractModbusAdaptation> modbusptr_;
    modbus_mapping_t* mb_mapping_ = nullptr;
    modbus_t* tcp_ctx_ = nullptr;
    int server_socket_ = -1;
    bool is_running_tcp_ = false;
    int tcp_port_ = 502;
    std::atomic<bool> is_stop_tcp_{true};
    // Readable once a stop is asked for, so the loop's poll returns at once.
    int wake_fd_ = -1;
    ConnectionGate gate_;
    // The open client connections by descriptor: with the listening socket
    // and the wake-up, all that the loop watches.
    std::map<int, Connection> connections_;
    std::chrono::milliseconds stall_limit_ = kDefaultStallLimit;
    // After a failed accept (out of descriptors, say) the listening socket is
    // not watched until then, so the loop neither spins nor floods the log.
    Clock::time_point accept_paused_until_{};
    // Joined by the destructor: the loop uses this object until it ends.
    std::thread thread_;
};
