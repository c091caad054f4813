// The daemon's entry point: start-up in a fixed order, the status-LED loop on
// the main thread, and an orderly shutdown on SIGINT, SIGQUIT, SIGTERM or SIGHUP.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "build_info.h"
#include "core/core.h"
#include "peripheral/peripheral.h"
#include "core/file_transfer/file_server.h"
#include "main/http_upload.h"
#include "main/startup.h"
#include "runtime/line_laser_weld_impl.h"
#include "runtime/sensor_control_impl.h"

#ifndef BRONTAL_DEVICE_TYPE
#error "BRONTAL_DEVICE_TYPE must name the device type of this build"
#endif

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

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    std::signal(SIGINT, signalHandler);
    std::signal(SIGQUIT, signalHandler);
    std::signal(SIGTERM, signalHandler);
    std::signal(SIGHUP, signalHandler);

    pthread_setname_np(pthread_self(), "BRONTAL");

    auto& core = Core::instance();
    LOG_INFO("Brontal", "=======================================================");
    LOG_INFO("Brontal", "Brontal server {} - {} start.", BRONTAL_VERSION, BRONTAL_BUILD_HASH);
    LOG_INFO("Brontal", "The current version is compiled at {} ", BRONTAL_BUILD_TIME);
    LOG_INFO("Brontal", "Brontal device is : {}.", BRONTAL_DEVICE_TYPE);

    const std::string device_type = BRONTAL_DEVICE_TYPE;
    if (device_type != "3D_StructLight" && device_type != "LineLaser") {
        LOG_ERROR("Brontal", "Device type {} error!", BRONTAL_DEVICE_TYPE);
        spdlog::shutdown();
        return -1;
    }

    // Start-up of the servers and the runtime, in the documented order: HTTP
    // upload (30204), file transfer (30205), system management, the mode's
    // runtime, JSON-RPC over TCP (30200) and WebSocket (30201), Modbus (502).
    // A server that cannot start ends the start-up; what was started stops in
    // order and the status is not 0.
    bool started = true;

    httplib::Server server;
    HttpUploadThread http_thread(server, "0.0.0.0", kHttpUploadPort);
    http_thread.start(exit_flag);

    auto io_file_service = std::make_shared<asio::io_context>();
    std::optional<FileServer> file_server;
    std::shared_ptr<std::thread> file_server_thread;
    started = startServer("file-transfer server", kFileTransferPort, [&]() {
        file_server.emplace(*io_file_service, kFileTransferPort, "/root/Downloads");
    });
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
            VisionLineLaserImpl* runtime = linelaser_ptr->getImpl();
            const bool laser_on = runtime->getLaserStatus();
            const bool detect_ok = runtime->getDetectIsOk() != 0;
            Peripheral::Instance().led().setLed(laser_on ? (detect_ok ? "GREEN" : "RED") : "YELLOW", 0);
        }
        std::this_thread::sleep_for(kLedHalfPeriod);
    }

    LOG_INFO("Brontal", "Brontal Received exit signal: {}", exit_signal.load());
    LOG_INFO("Brontal", "Brontal server stop.");

    // Shutdown in reverse: servers stopped and joined, then the runtime's stop().
    http_thread.stop();
    io_file_service->stop();
    if (file_server_thread) {
        file_server_thread->join();
    }
    if (linelaser_ptr) {
        linelaser_ptr->getImpl()->stop();  // cameras closed, detection thread joined
    }

    // Released in reverse order of creation; the file-transfer server
    // outlives system management, which holds its address.
    sensor_control_ptr.reset();
    linelaser_ptr.reset();
    file_server_thread.reset();
    file_server.reset();
    io_file_service.reset();

    // Logging stays up: the process-wide objects (the peripherals) log as they
    // are destroyed at exit, and the logger's own statics outlive them.
    return started ? 0 : 1;
}
