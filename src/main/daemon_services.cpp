#include "daemon_services.h"

#include <cerrno>
#include <exception>
#include <system_error>
#include <type_traits>

#include "core/core.h"
#include "core/thread_name.h"
#include "peripheral/peripheral.h"
#include "runtime/sensor_control_internal.h"
#include "runtime/vision_linelaser_internal.h"
#include "runtime/vision_structlight_internal.h"
#include "startup.h"
// The runtimes themselves, for start() and stop() on getImpl(): the mode is
// the one place outside the runtimes that drives them.
#include "line_laser_weld_impl.h"
#include "structured_light_3D_weld_impl.h"

HttpUploadService::HttpUploadService(int port, const std::atomic<bool>& exit_flag)
    : server_(port), thread_(server_, "0.0.0.0", port) {
    thread_.start(exit_flag);
}

void HttpUploadService::requestStop() { thread_.stop(); }

FileTransferService::FileTransferService(short port, const std::string& directory)
    : server_(io_, port, directory), thread_([this]() { io_.run(); }) {}

FileTransferService::~FileTransferService() {
    requestStop();
    join();
}

void FileTransferService::requestStop() { io_.stop(); }

void FileTransferService::join() { thread_.join(); }

JsonRpcTcpService::JsonRpcTcpService(int port, JsonRpcServicePtr rpc)
    : server_(std::make_shared<TcpServer<JsonRpcCallBack>>(port, std::move(rpc), io_)), thread_([io = io_]() {
          setThreadName("RPC Server");
          LOG_INFO(kMainLogger, "Socket rpc server startup.");
          // A handler's error ends this thread only; the server's own
          // thread goes on serving the same context.
          try {
              io->run();
          } catch (const std::exception& e) {
              LOG_ERROR(kMainLogger, "RPC thread exit: {}", e.what());
          } catch (...) {
              LOG_ERROR(kMainLogger, "RPC thread exit: {}", "unknown error");
          }
      }) {}

JsonRpcTcpService::~JsonRpcTcpService() {
    requestStop();
    join();
}

void JsonRpcTcpService::requestStop() { io_->stop(); }

void JsonRpcTcpService::join() {
    thread_.join();
    server_.reset();
}

JsonRpcWsService::JsonRpcWsService(int port, JsonRpcServicePtr rpc)
    : server_(std::move(rpc), port), thread_([this]() {
          setThreadName("Websocket Server");
          server_.start();
      }) {}

JsonRpcWsService::~JsonRpcWsService() {
    requestStop();
    join();
}

void JsonRpcWsService::requestStop() { server_.stop(); }

void JsonRpcWsService::join() { thread_.join(); }

ModbusService::ModbusService(std::unique_ptr<ModbusSlaveTcp> slave, int port, const std::atomic<bool>& exit_flag)
    : slave_(std::move(slave)) {
    startServer(
        "Modbus slave", port,
        [this]() {
            errno = 0;  // not every failure of the start sets it
            if (slave_->startModbusTcp() != 0) {
                const std::error_code ec(errno, std::generic_category());
                if (outOfDescriptors(ec)) {
                    throw std::system_error(ec, "listen");
                }
            }
        },
        exit_flag);
}

ModbusService::~ModbusService() {
    requestStop();
    join();
}

void ModbusService::requestStop() {
    if (slave_) {
        slave_->stopModbusTcp();
    }
}

// The stop woke the polling loop, which then ends; releasing the slave waits
// for it.
void ModbusService::join() { slave_.reset(); }

namespace {

template <typename Owner>
class ModeOf : public Mode {
public:
    ModeOf(FileServer& files, const std::string& workspace)
        : sensor_control_(std::make_shared<SensorControlInternal>(&files, workspace)),
          owner_(std::make_shared<Owner>(workspace)) {
        // Started before any remote interface exists; a start that finds no
        // camera returns and the daemon serves on.
        owner_->getImpl()->start();
        rpc_service_ = std::make_shared<JsonRpcService>(owner_, sensor_control_);
    }

    // The method table holds the owner and system management too: it goes
    // first, so that they end here, the runtime before system management.
    ~ModeOf() override {
        join();
        rpc_service_.reset();
    }

    // A request waiting on the stereo head (a calibration view's pair, a
    // shot's turn) would hold its server thread, and the servers' joins, for
    // as long as its wait: it gives up now.
    void requestStop() override {
        if constexpr (std::is_same_v<Owner, VisionStructLightInternal>) {
            owner_->getImpl()->refuseWaits();
        }
    }

    void join() override {
        if (!stopped_) {
            stopped_ = true;
            owner_->getImpl()->stop();
        }
    }

    std::unique_ptr<ModbusSlaveTcp> modbusSlave(int port) const override {
        return std::make_unique<ModbusSlaveTcp>(owner_, port);
    }

    void showStatus() const override {
        if constexpr (std::is_same_v<Owner, VisionLineLaserInternal>) {
            const bool laser_on = owner_->getLaserStatus();
            const bool detect_ok = owner_->getDetectIsOk() != 0;
            Peripheral::Instance().led().setLed(laser_on ? (detect_ok ? "GREEN" : "RED") : "YELLOW", 0);
        }
    }

private:
    SensorControlPtr sensor_control_;
    std::shared_ptr<Owner> owner_;
    bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Mode> startMode(const std::string& device_type, FileServer& files, const std::string& workspace) {
    if (device_type == "LineLaser") {
        return std::make_unique<ModeOf<VisionLineLaserInternal>>(files, workspace);
    }
    if (device_type == "3D_StructLight") {
        return std::make_unique<ModeOf<VisionStructLightInternal>>(files, workspace);
    }
    return nullptr;
}
