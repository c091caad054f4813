// The daemon's life: start-up in a fixed order, the status-LED loop on the
// main thread, and an orderly shutdown on SIGINT, SIGQUIT, SIGTERM or SIGHUP.
#include "daemon.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "core/core.h"
#include "daemon_services.h"
#include "peripheral/peripheral.h"
#include "service_stack.h"
#include "startup.h"

namespace {

std::atomic<bool> exit_flag{false};
std::atomic<int> exit_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free store");

// Only async-signal-safe work here: the main thread logs the stop.
void signalHandler(int signum) {
    exit_signal.store(signum);
    exit_flag.store(true);
}

constexpr auto kLedHalfPeriod = std::chrono::milliseconds(200);
constexpr int kHttpUploadPort = 30204;
constexpr short kFileTransferPort = 30205;
constexpr int kJsonRpcPort = 30200;
constexpr int kJsonRpcWebSocketPort = 30201;
constexpr int kModbusPort = 502;
constexpr const char* kDownloads = "/root/Downloads";

// A server made through startServer's rules: a port that cannot be bound is
// a failed start (null); out of descriptors, it waits for some.
template <typename S, typename... Args>
std::unique_ptr<S> startedServer(const char* what, int port, Args&&... args) {
    std::unique_ptr<S> made;
    startServer(what, port, [&]() { made = std::make_unique<S>(args...); }, exit_flag);
    return made;
}

}  // namespace

void installStopSignals() {
    std::signal(SIGINT, signalHandler);
    std::signal(SIGQUIT, signalHandler);
    std::signal(SIGTERM, signalHandler);
    std::signal(SIGHUP, signalHandler);
}

int runDaemon(const std::string& device_type) {
    const std::string workspace = Core::instance().getWorkspace();

    // Servicing comes first, so a head whose runtime cannot start still takes
    // a new pack; the runtime comes before the remote-control servers, so no
    // request finds it missing. A server that cannot start ends the start-up.
    ServiceStack stack;
    stack.start<HttpUploadService>("HTTP upload server",
                                   [] { return std::make_unique<HttpUploadService>(kHttpUploadPort, exit_flag); });
    auto* files = stack.start<FileTransferService>("file-transfer server", [] {
        return startedServer<FileTransferService>("file-transfer server", kFileTransferPort, kFileTransferPort,
                                                  kDownloads);
    });
    auto* mode = stack.start<Mode>("runtime", [&] { return startMode(device_type, files->server(), workspace); });
    stack.start<JsonRpcTcpService>("JSON-RPC server", [&] {
        return startedServer<JsonRpcTcpService>("JSON-RPC server", kJsonRpcPort, kJsonRpcPort, mode->rpcService());
    });
    stack.start<JsonRpcWsService>("JSON-RPC WebSocket server", [&] {
        return startedServer<JsonRpcWsService>("JSON-RPC WebSocket server", kJsonRpcWebSocketPort,
                                               kJsonRpcWebSocketPort, mode->rpcService());
    });
    stack.start<ModbusService>("Modbus slave", [&] {
        return std::make_unique<ModbusService>(mode->modbusSlave(kModbusPort), kModbusPort, exit_flag);
    });

    if (!stack.ok()) {
        exit_flag.store(true);
    }
    while (!exit_flag.load()) {
        // All three status LEDs dark (level 1), then the mode lights the one
        // that tells its state: one LED blinks 200 ms lit, 200 ms dark.
        Peripheral::Instance().led().setLed("YELLOW", 1);
        Peripheral::Instance().led().setLed("GREEN", 1);
        Peripheral::Instance().led().setLed("RED", 1);
        std::this_thread::sleep_for(kLedHalfPeriod);
        mode->showStatus();
        std::this_thread::sleep_for(kLedHalfPeriod);
    }

    if (exit_signal.load() != 0) {
        LOG_INFO(kMainLogger, "Brontal Received exit signal: {}", exit_signal.load());
    } else {
        // No signal came: the loop ends without one only when the start failed.
        LOG_ERROR(kMainLogger, "Brontal start failed: stopping what was started.");
    }
    LOG_INFO(kMainLogger, "Brontal server stop.");

    // Every server asked to stop, then joined and released from the last
    // started: no request reaches the runtime once it stops, and the
    // file-transfer server outlives system management, which holds its
    // address. Logging stays up: the process-wide objects (the peripherals)
    // log as they are destroyed at exit.
    stack.unwind();
    return stack.status();
}
