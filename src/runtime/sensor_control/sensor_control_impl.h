/*
 * Declares a sensor-control class that is built from a file server pointer, a work space string
 * and a set of paths (a default-constructed set when none is given). It answers device queries and
 * handles serial-number, pack, file and reboot requests. A private helper runs a pack version with
 * a given action.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/sensor_control_internal.h"

class SensorControlImpl {
public:
    SensorControlImpl(FileServer* file_server, const std::string& workspace,
                      const SensorControlPaths& paths = SensorControlPaths());

    std::string getVersion();
    uint64_t getSystemTime();
    int setSerialNumber(const std::string& sn);
    std::string getSerialNumber();
    DeviceStatus getDeviceStatus();
    int installPack(const std::string& version);
    int uninstallPack(const std::string& version);
    std::vector<std::string> getPackList();
    double getUploadProcess(const std::string& name);
    int dowloadFiles(const std::string& name);
    int compressFiles(const std::string& name);
    int reboot();

private:
    struct PackAction;
    int runPack(const std::string& version, const PackAction& action);

    /* Starts as "SerialNumber" for every instance; no constructor parameter sets it. */
    std::string table_name_{"SerialNumber"};
    std::string workspace_;
    FileServer* file_server_;
    SensorControlPaths paths_;
};
