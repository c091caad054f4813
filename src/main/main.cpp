// The daemon's entry point: start-up in a fixed order, the status-LED loop on
// the main thread, and an orderly shutdown on SIGINT, SIGQUIT, SIGTERM or SIGHUP.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "build_info.h"
#include "core/core.h"
#include "peripheral/peripheral.h"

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
    (void)core;

    // Start-up of the servers and the runtime follows here, in the documented
    // order: HTTP upload (30204), file transfer (30205), system management,
    // the mode's runtime, JSON-RPC over TCP (30200) and WebSocket (30201), Modbus (502).

    while (!exit_flag.load()) {
        // All three status LEDs dark (level 1), then in line-laser mode one of
        // them lit (level 0): one LED blinks 200 ms lit, 200 ms dark.
        Peripheral::Instance().led().setLed("YELLOW", 1);
        Peripheral::Instance().led().setLed("GREEN", 1);
        Peripheral::Instance().led().setLed("RED", 1);
        std::this_thread::sleep_for(kLedHalfPeriod);
        if (device_type == "LineLaser") {
            // The runtime owner's getLaserStatus() and getDetectIsOk() go here;
            // until it exists the laser state comes from the board and no
            // detection has succeeded.
            const bool laser_on = Peripheral::Instance().laser().status();
            const bool detect_ok = false;
            Peripheral::Instance().led().setLed(laser_on ? (detect_ok ? "GREEN" : "RED") : "YELLOW", 0);
        }
        std::this_thread::sleep_for(kLedHalfPeriod);
    }

    LOG_INFO("Brontal", "Brontal Received exit signal: {}", exit_signal.load());
    LOG_INFO("Brontal", "Brontal server stop.");

    // Shutdown in reverse: servers stopped and joined, then the runtime's stop().

    // Logging stays up: the process-wide objects (the peripherals) log as they
    // are destroyed at exit, and the logger's own statics outlive them.
    return 0;
}
