#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Declared with its enumerators in type_def.h.
enum DeviceStatus : int;

// System management: version, clock, serial number, packs, file transfer,
// archives and reboot. Declared once for the daemon and the client library;
// each side gives the operations its own bodies, which forward to the
// implementation behind d_.
class SensorControl {
public:
    SensorControl() : d_(nullptr) {}
    SensorControl(const SensorControl&) = delete;
    SensorControl& operator=(const SensorControl&) = delete;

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

protected:
    void* d_;
};

using SensorControlPtr = std::shared_ptr<SensorControl>;
