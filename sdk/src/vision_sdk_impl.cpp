#include "vision_sdk_impl.h"

#include "brontal/vision_sdk.h"

VisionSdkImpl::VisionSdkImpl(const std::string& ip, const std::string& port) {
    connector_ = std::make_shared<AsioConnector>(io_, ip, port);
    try {
        client_ = std::make_shared<jsonrpccxx::JsonRpcClient>(*connector_, jsonrpccxx::version::v2);
        d_line_laser_ = std::make_shared<VisionLineLaser1>(*client_, connector_);
        d_struct_light_ = std::make_shared<VisionStructLight1>(*client_, connector_);
        d_sensor_control_ = std::make_shared<SensorControl1>(*client_, connector_);
    } catch (...) {
        // The members go after io_, so the socket must go first by hand.
        connector_->close();
        throw;
    }
    th_io_ = std::thread([this] {
        try {
            io_.run();
        } catch (...) {
            // A failure of the watch still must not leave a later call
            // writing to a connection nobody watches.
            connector_->end(std::make_error_code(std::errc::io_error));
        }
    });
}

// Everything that uses io_ goes before it, whatever the members' order.
// The interface objects may outlive this one through the host's pointers;
// their calls then find the connection ended.
VisionSdkImpl::~VisionSdkImpl() {
    // Ending the connection first wakes the I/O thread from its watch.
    if (connector_) {
        connector_->end(asio::error::operation_aborted);
    }
    io_.stop();
    if (th_io_.joinable()) {
        th_io_.join();
    }
    if (connector_) {
        connector_->close();
    }
    d_line_laser_.reset();
    d_struct_light_.reset();
    d_sensor_control_.reset();
    client_.reset();
    connector_.reset();
}

VisionSdk::VisionSdk(const std::string& ip, const std::string& port) : d_(new VisionSdkImpl(ip, port)) {}

VisionSdk::~VisionSdk() { delete d_; }

VisionLineLaserPtr VisionSdk::getLineLaser() { return d_->getLineLaser(); }

VisionStructLightPtr VisionSdk::getStructLight() { return d_->getStructLight(); }

SensorControlPtr VisionSdk::getSensorControl() { return d_->getSensorControl(); }
