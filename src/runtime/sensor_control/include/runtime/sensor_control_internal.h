#pragma once
// System management as the rest of the daemon sees it: the owner that makes
// the implementation for the file-transfer server and the work space, and
// where it finds packs, archives and the packs' trusted key. The
// implementation (SensorControlImpl, the pack checks and runs) stays inside
// this module.

#include <functional>
#include <string>

#include "sensor_control.h"

class FileServer;
class SensorControlImpl;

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

// The daemon's owner of system management: creates the implementation for the
// file-transfer server and the work space.
class SensorControlInternal : public SensorControl {
public:
    SensorControlInternal(FileServer* file_server, const std::string& workspace,
                          const SensorControlPaths& paths = SensorControlPaths());
    ~SensorControlInternal();

    SensorControlImpl* getImpl();
};
