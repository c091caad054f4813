#pragma once

// The daemon's JSON-RPC 2.0 endpoint: the mode's method table and the one
// entry point that turns a request text into a reply text. Both transports
// (TCP with SOF frames, WebSocket) call handleRequest.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "jsonrpccxx/server.hpp"

class VisionLineLaser;
class VisionStructLight;
class SensorControl;
using VisionLineLaserPtr = std::shared_ptr<VisionLineLaser>;
using VisionStructLightPtr = std::shared_ptr<VisionStructLight>;
using SensorControlPtr = std::shared_ptr<SensorControl>;

template <typename T>
class TcpSession;

// Hands every completed TCP frame to the session's service and writes the
// reply back; an empty reply still goes out, as a frame of length 0.
class JsonRpcCallBack {
public:
    void onRecieve(std::shared_ptr<TcpSession<JsonRpcCallBack>> session, char* data, size_t len);
};

class JsonRpcService : public jsonrpccxx::JsonRpc2Server {
public:
    // Line-laser mode: the VisionLineLaser methods, then the SensorControl ones.
    JsonRpcService(VisionLineLaserPtr line_laser, SensorControlPtr sensor_control);
    // Structured-light mode: the VisionStructLight methods, then the
    // SensorControl ones.
    JsonRpcService(VisionStructLightPtr struct_light, SensorControlPtr sensor_control);
    ~JsonRpcService() override;

    JsonRpcService(const JsonRpcService&) = delete;
    JsonRpcService& operator=(const JsonRpcService&) = delete;

    // One request text in, the reply text out ("" for a notification).
    // Whatever escapes the library is answered as a parse error; nothing is
    // thrown.
    std::string handleRequest(const std::string& request);
    // The same for a request text held elsewhere (a transport's buffer).
    std::string handleRequest(const char* data, size_t size);

    // Number of registered methods.
    size_t methodCount() const { return dispatcher.size(); }

protected:
    // For a service whose table a subclass fills in.
    JsonRpcService();

    // Keeps an interface object alive for as long as the handles that hold a
    // reference to it.
    void hold(std::shared_ptr<void> object) { held_.push_back(std::move(object)); }

private:
    // The SensorControl methods, which both modes' tables end with.
    void addSensorControl(SensorControlPtr sensor_control);

    std::vector<std::shared_ptr<void>> held_;
};

using JsonRpcServicePtr = std::shared_ptr<JsonRpcService>;
