// The daemon's entry point: signals, the work space and log, the banner and the
// device-type check. Only this file is compiled per device type; the servers
// and the runtime are built once for all of them.

#include <string>

#include "build_info.h"
#include "core/connection_limit.h"
#include "core/core.h"
#include "core/thread_name.h"
#include "daemon.h"

#ifndef BRONTAL_DEVICE_TYPE
#error "BRONTAL_DEVICE_TYPE must name the device type of this build"
#endif

int main(int /*argc*/, char** /*argv*/) {
    installStopSignals();

    setThreadName("BRONTAL");
    // Every server bounds its connections below this limit; the higher it
    // is, the more peers are served before any is refused.
    raiseDescriptorLimit();

    Core::instance();
    LOG_INFO(kMainLogger, "=======================================================");
    LOG_INFO(kMainLogger, "Brontal server {} - {} start.", BRONTAL_VERSION, BRONTAL_BUILD_HASH);
    LOG_INFO(kMainLogger, "The current version is compiled at {} ", BRONTAL_BUILD_TIME);
    LOG_INFO(kMainLogger, "Brontal device is : {}.", BRONTAL_DEVICE_TYPE);

    const std::string device_type = BRONTAL_DEVICE_TYPE;
    if (device_type != "3D_StructLight" && device_type != "LineLaser") {
        LOG_ERROR(kMainLogger, "Device type {} error!", BRONTAL_DEVICE_TYPE);
        spdlog::shutdown();
        return -1;
    }
    return runDaemon(device_type);
}
