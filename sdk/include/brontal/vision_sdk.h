#pragma once

// Entry point of the client library: one VisionSdk per sensor connection.
//
//   #include <brontal/vision_sdk.h>
//   VisionSdk sdk("192.168.80.1", "30200");
//   sdk.getLineLaser()->openLaser(true);
//
// Every operation of the objects it hands out is one request on this
// connection; the calling thread waits for the reply. Failures arrive as
// exceptions: jsonrpccxx::JsonRpcException for an error answer of the
// sensor, std::system_error when the connection fails or has ended, and the
// JSON library's exceptions (all std::exception) for a result that does not
// read as the operation's type or a text that is not UTF-8.

#include <memory>
#include <string>

// Beside this header (all installed under brontal/), found there before any
// include path: a host's own jsonrpccxx/common.hpp is never taken for ours.
#include "jsonrpccxx/common.hpp"
#include "sensor_control.h"
#include "vision_linelaser.h"
#include "vision_structlight.h"

class VisionSdkImpl;

class VisionSdk {
public:
    // `ip`: host name or address; `port`: the JSON-RPC TCP port as a number
    // or service name. Returns once connected; throws std::system_error when
    // the name does not resolve or nothing accepts the connection.
    VisionSdk(const std::string& ip, const std::string& port);
    // Ends the connection. No call may be in progress on another thread.
    ~VisionSdk();
    VisionSdk(const VisionSdk&) = delete;
    VisionSdk& operator=(const VisionSdk&) = delete;

    // The same object on every call. Several threads may call operations
    // at once: the calls take turns on the connection.
    VisionLineLaserPtr getLineLaser();
    // Offered by a structured-light sensor; a line-laser sensor answers
    // each of its calls with JsonRpcException -32601, and the other way round.
    VisionStructLightPtr getStructLight();
    SensorControlPtr getSensorControl();

private:
    VisionSdkImpl* d_;
};
