// The daemon's life: start-up in a fixed order, the status-LED loop on the
// main thread, and an orderly shutdown on SIGINT, SIGQUIT, SIGTERM or SIGHUP.
#include "daemon.h"


#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "core/connection_limit.h"
#include "core/core.h"
#include "core/thread_name.h"
#include "peripheral/peripheral.h"
#include "core/file_transfer/file_server.h"
#include "main/http_upload.h"
#include "startup.h"
#include "io/rpc/asio_server.h"
#include "io/rpc/jsonrpc_service.h"
#include "io/rpc/jsonrpc_websocket.h"
#include "io/modbus_slave/modbus_slave.h"
#include "runtime/sensor_control_internal.h"
#include "runtime/vision_linelaser_internal.h"
#include "runtime/vision_structlight_internal.h"
// The runtimes themselves, for start() and stop() on getImpl(): the start-up
// is the one place outside the runtimes that drives them.
#include "line_laser_weld_impl.h"
#include "structured_light_3D_weld_impl.h"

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

}  // namespace

void installStopSignals() {
    std::signal(SIGINT, signalHandler);
    std::signal(SIGQUIT, signalHandler);
    std::signal(SIGTERM, signalHandler);
    std::signal(SIGHUP, signalHandler);
}

int runDaemon(const std::string& device_type) {
    auto& core = Core::instance();

    // Start-up of the servers and the runtime: HTTP upload (30204), file
    // transfer (30205), system management, the mode's runtime, JSON-RPC over
    // TCP (30200) and WebSocket (30201), Modbus (502). Servicing comes first,
    // so a head whose runtime cannot start still takes a new pack; the runtime
    // comes before the remote-control servers, so no request finds it missing.
    // A server that cannot start ends the start-up; what was started stops in
    // order and the status is not 0. Out of descriptors (connections flooding
    // a server started earlier), a server waits for some instead.
    bool started = true;

    UploadServer server(kHttpUploadPort);
    HttpUploadThread http_thread(server, "0.0.0.0", kHttpUploadPort);
    http_thread.start(exit_flag);

    auto io_file_service = std::make_shared<asio::io_context>();
    std::optional<FileServer> file_server;
    std::shared_ptr<std::thread> file_server_thread;
    started = startServer(
        "file-transfer server", kFileTransferPort,
        [&]() { file_server.emplace(*io_file_service, kFileTransferPort, "/root/Downloads"); }, exit_flag);
    if (started) {
        file_server_thread = std::make_shared<std::thread>([&io_file_service]() { io_file_service->run(); });
    }

    SensorControlPtr sensor_control_ptr;
    if (started) {
        sensor_control_ptr = std::make_shared<SensorControlInternal>(&*file_server, core.getWorkspace());
    }

    // The mode's runtime: started before any remote interface exists; a
    // start that finds no camera returns and the daemon serves on.
    VisionLineLaserInternalPtr linelaser_ptr;
    if (started && device_type == "LineLaser") {
        linelaser_ptr = std::make_shared<VisionLineLaserInternal>(core.getWorkspace());
        linelaser_ptr->getImpl()->start();
    }
    VisionStructLightInternalPtr structlight_ptr;
    if (started && device_type == "3D_StructLight") {
        structlight_ptr = std::make_shared<VisionStructLightInternal>(core.getWorkspace());
        structlight_ptr->getImpl()->start();
    }

    // JSON-RPC: the mode's method table, the TCP server (its own I/O thread
    // and "RPC Server" run one context) and the WebSocket server in its
    // thread.
    JsonRpcServicePtr rpc_service;
    auto io_rpc_service = std::make_shared<asio::io_context>();
    std::shared_ptr<TcpServer<JsonRpcCallBack>> rpc_server;
    std::shared_ptr<std::thread> rpc_thread;
    std::optional<JsonRpcWss> ws_server;
    std::shared_ptr<std::thread> ws_thread;
    if (started && linelaser_ptr) {
        rpc_service = std::make_shared<JsonRpcService>(linelaser_ptr, sensor_control_ptr);
    }
    if (started && structlight_ptr) {
        rpc_service = std::make_shared<JsonRpcService>(structlight_ptr, sensor_control_ptr);
    }
    if (rpc_service) {
        started = startServer(
            "JSON-RPC server", kJsonRpcPort,
            [&]() {
                rpc_server = std::make_shared<TcpServer<JsonRpcCallBack>>(kJsonRpcPort, rpc_service, io_rpc_service);
            },
            exit_flag);
        if (started) {
            rpc_thread = std::make_shared<std::thread>([io = io_rpc_service]() {
                setThreadName("RPC Server");
                LOG_INFO(kMainLogger, "Socket rpc server startup.");
                // A handler's error ends this thread only; the server's own
                // thread goes on serving the same context.
                try {
                    io->run();
                } catch (const std::exception& e) {
                    LOG_ERROR(kMainLogger, "RPC thread exit: {}", e.what());
                } catch (...) {
                    LOG_ERROR(kMainLogger, "RPC thread exit: {}", "unknown error");
                }
            });
            started = startServer(
                "JSON-RPC WebSocket server", kJsonRpcWebSocketPort,
                [&]() { ws_server.emplace(rpc_service, kJsonRpcWebSocketPort); }, exit_flag);
        }
        if (started) {
            ws_thread = std::make_shared<std::thread>([&ws_server]() {
                setThreadName("Websocket Server");
                ws_server->start();
            });
        }
    }

    // Modbus TCP: a port that cannot be listened on is
    // logged by the slave and the daemon serves on without it; out of
    // descriptors, it is tried again like the servers above.
    std::unique_ptr<ModbusSlaveTcp> modbus_slave;
    if (started && linelaser_ptr) {
        modbus_slave = std::make_unique<ModbusSlaveTcp>(linelaser_ptr, kModbusPort);
    } else if (started && structlight_ptr) {
        modbus_slave = std::make_unique<ModbusSlaveTcp>(structlight_ptr, kModbusPort);
    }
    if (modbus_slave) {
        startServer(
            "Modbus slave", kModbusPort,
            [&]() {
                errno = 0;  // not every failure of the start sets it
                if (modbus_slave->startModbusTcp() != 0) {
                    const std::error_code ec(errno, std::generic_category());
                    if (outOfDescriptors(ec)) {
                        throw std::system_error(ec, "listen");
                    }
                }
            },
            exit_flag);
    }

    if (!started) {
        exit_flag.store(true);
    }
    while (!exit_flag.load()) {
        // All three status LEDs dark (level 1), then in line-laser mode one of
        // them lit (level 0): one LED blinks 200 ms lit, 200 ms dark.
        Peripheral::Instance().led().setLed("YELLOW", 1);
        Peripheral::Instance().led().setLed("GREEN", 1);
        Peripheral::Instance().led().setLed("RED", 1);
        std::this_thread::sleep_for(kLedHalfPeriod);
        if (linelaser_ptr) {
            const bool laser_on = linelaser_ptr->getLaserStatus();
            const bool detect_ok = linelaser_ptr->getDetectIsOk() != 0;
            Peripheral::Instance().led().setLed(laser_on ? (detect_ok ? "GREEN" : "RED") : "YELLOW", 0);
        }
        std::this_thread::sleep_for(kLedHalfPeriod);
    }

    if (exit_signal.load() != 0) {
        LOG_INFO(kMainLogger, "Brontal Received exit signal: {}", exit_signal.load());
    } else {
        // No signal came: the loop ends without one only when the start failed.
        LOG_ERROR(kMainLogger, "Brontal start failed: stopping what was started.");
    }
    LOG_INFO(kMainLogger, "Brontal server stop.");

    // A request waiting on the stereo head (a calibration view's pair, a
    // shot's turn) would hold its server thread, and the join below, for as
    // long as its wait: it gives up now.
    if (structlight_ptr) {
        structlight_ptr->getImpl()->refuseWaits();
    }
    // Shutdown in reverse: servers stopped and joined, then the runtime's stop().
    http_thread.stop();
    if (ws_server) {
        ws_server->stop();
    }
    io_rpc_service->stop();
    io_file_service->stop();
    if (file_server_thread) {
        file_server_thread->join();
    }
    if (rpc_thread) {
        rpc_thread->join();
    }
    if (ws_thread) {
        ws_thread->join();
    }
    // The stop wakes the Modbus loop, which then ends; releasing the slave
    // waits for it. Then the TCP server's own I/O thread is joined: no
    // request reaches the runtime once it stops.
    if (modbus_slave) {
        modbus_slave->stopModbusTcp();
        modbus_slave.reset();
    }
    rpc_server.reset();
    if (linelaser_ptr) {
        linelaser_ptr->getImpl()->stop();  // cameras closed, detection thread joined
    }
    if (structlight_ptr) {
        structlight_ptr->getImpl()->stop();
    }

    // Released in reverse order of creation; the file-transfer server
    // outlives system management, which holds its address.
    ws_thread.reset();
    ws_server.reset();
    rpc_thread.reset();
    rpc_service.reset();
    io_rpc_service.reset();
    sensor_control_ptr.reset();
    linelaser_ptr.reset();
    structlight_ptr.reset();
    file_server_thread.reset();
    file_server.reset();
    io_file_service.reset();

    // Logging stays up: the process-wide objects (the peripherals) log as they
    // are destroyed at exit, and the logger's own statics outlive them.
    return started ? 0 : 1;
}
