/*
 * Holds one sensor connection, the JSON-RPC client over it, the three device objects sharing both,
 * and the io_context whose thread watches for the connection's end; the destructor ends the
 * connection and joins that thread before releasing anything.
 */
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <asio.hpp>

#include "jsonrpc_client.h"
#include "utils.h"

// The connection, its I/O thread and the objects VisionSdk hands out.
class VisionSdkImpl {
public:
    VisionSdkImpl(const std::string& ip, const std::string& port);
    ~VisionSdkImpl();
    VisionSdkImpl(const VisionSdkImpl&) = delete;
    VisionSdkImpl& operator=(const VisionSdkImpl&) = delete;

    VisionLineLaserPtr getLineLaser() { return d_line_laser_; }
    VisionStructLightPtr getStructLight() { return d_struct_light_; }
    SensorControlPtr getSensorControl() { return d_sensor_control_; }

private:
    std::shared_ptr<SensorControl1> d_sensor_control_;
    std::shared_ptr<VisionLineLaser1> d_line_laser_;
    std::shared_ptr<VisionStructLight1> d_struct_light_;
    std::shared_ptr<AsioConnector> connector_;
    std::shared_ptr<jsonrpccxx::JsonRpcClient> client_;
    asio::io_context io_;
    // Runs io_ until the watch ends; it is joined in the destructor before the connector is
    // closed.
    std::thread th_io_;
};
