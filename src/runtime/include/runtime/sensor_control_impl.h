#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sensor_control.h"

class FileServer;

// Where system management finds packs, writes archives and looks for the
// trusted key of the packs. The daemon uses the defaults; tests point them
// elsewhere.
struct SensorControlPaths {
    std::string downloads = "/root/Downloads/";  // with the final slash
    std::string archives = "/root/brontal_ws";
    std::string public_key;                      // empty: <work space>/config/pack_public_key.pem
    // Called with the path of the pack's private copy once it is verified,
    // just before it runs; tests change the uploaded pack there.
    std::function<void(const std::string& copy)> before_run;
};

// The file name of the trusted public key of the packs, in the work space's
// config directory.
extern const char* const kPackPublicKeyFile;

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

    std::string table_name_{"SerialNumber"};
    std::string workspace_;
    FileServer* file_server_;
    SensorControlPaths paths_;
};

// The daemon's owner of system management: creates the implementation for the
// file-transfer server and the work space.
class SensorControlInternal : public SensorControl {
public:
    SensorControlInternal(FileServer* file_server, const std::string& workspace,
                          const SensorControlPaths& paths = SensorControlPaths());
    ~SensorControlInternal();

    SensorControlImpl* getImpl();
};
