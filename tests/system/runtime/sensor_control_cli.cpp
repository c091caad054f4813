// Calls one operation of system management through the interface class, with
// the daemon's fixed directories, and prints "result: <value>". The system
// tests run it inside the namespace runner, where those directories are
// private. The result goes to standard error, apart from the log lines on
// standard output.
#include <iostream>
#include <string>

#include "core/core.h"
#include "runtime/sensor_control_internal.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: sensor_control_cli operation [argument]" << std::endl;
        return 2;
    }
    const std::string op = argv[1];
    const std::string arg = argc > 2 ? argv[2] : "";
    SensorControlInternal internal(nullptr, Core::instance().getWorkspace());
    SensorControl& control = internal;
    std::string result;
    if (op == "installPack") {
        result = std::to_string(control.installPack(arg));
    } else if (op == "uninstallPack") {
        result = std::to_string(control.uninstallPack(arg));
    } else if (op == "getPackList") {
        for (const auto& name : control.getPackList()) {
            result += name + ",";
        }
    } else if (op == "compressFiles") {
        result = std::to_string(control.compressFiles(arg));
    } else if (op == "reboot") {
        result = std::to_string(control.reboot());
    } else if (op == "setSerialNumber") {
        result = std::to_string(control.setSerialNumber(arg));
    } else if (op == "getSerialNumber") {
        result = control.getSerialNumber();
    } else {
        std::cerr << "unknown operation " << op << std::endl;
        return 2;
    }
    spdlog::shutdown();
    std::cerr << "result: " << result << std::endl;
    return 0;
}
