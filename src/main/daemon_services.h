#pragma once

// The daemon's servers and its mode, each a Service: constructed means bound
// and running in its own thread, destroyed means stopped and joined. Only
// the daemon's start-up makes them.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <asio.hpp>

#include "core/file_transfer/file_server.h"
#include "io/modbus_slave/modbus_slave.h"
#include "io/rpc/asio_server.h"
#include "io/rpc/jsonrpc_service.h"
#include "io/rpc/jsonrpc_websocket.h"
#include "main/http_upload.h"
#include "service_stack.h"

// A thread joined when it is released, so that a service whose stop failed
// half-way still ends without std::terminate.
class JoiningThread {
public:
    JoiningThread() = default;
    template <typename Body>
    explicit JoiningThread(Body&& body) : thread_(std::forward<Body>(body)) {}
    ~JoiningThread() { join(); }
    JoiningThread(JoiningThread&&) = default;
    JoiningThread& operator=(JoiningThread&&) = default;
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::thread thread_;
};

// HTTP uploads (30204). A port that cannot be bound is logged and the daemon
// serves on without it; the listen is skipped when a stop came first.
class HttpUploadService : public Service {
public:
    HttpUploadService(int port, const std::atomic<bool>& exit_flag);
    // The listen returns at once, so the thread is joined here already.
    void requestStop() override;

private:
    UploadServer server_;
    HttpUploadThread thread_;
};

// File transfer (30205) on its I/O thread; makes "/root/Downloads" the
// process's working directory.
class FileTransferService : public Service {
public:
    FileTransferService(short port, const std::string& directory);
    ~FileTransferService() override;
    void requestStop() override;
    void join() override;
    FileServer& server() { return server_; }

private:
    asio::io_context io_;
    FileServer server_;
    JoiningThread thread_;
};

// JSON-RPC over TCP (30200): the server's own I/O thread and "RPC Server"
// run one context.
class JsonRpcTcpService : public Service {
public:
    JsonRpcTcpService(int port, JsonRpcServicePtr rpc);
    ~JsonRpcTcpService() override;
    void requestStop() override;
    // "RPC Server" ends, then the server's own I/O thread: no request
    // reaches the runtime after this.
    void join() override;

private:
    std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
    std::shared_ptr<TcpServer<JsonRpcCallBack>> server_;
    JoiningThread thread_;
};

// JSON-RPC over WebSocket (30201) in "Websocket Server".
class JsonRpcWsService : public Service {
public:
    JsonRpcWsService(int port, JsonRpcServicePtr rpc);
    ~JsonRpcWsService() override;
    void requestStop() override;
    void join() override;

private:
    JsonRpcWss server_;
    JoiningThread thread_;
};

// Modbus TCP (502). A port that cannot be listened on is logged by the slave
// and the daemon serves on without it; out of descriptors, the listen is
// tried again until it works or a stop comes. Its releasing waits for the
// polling thread.
class ModbusService : public Service {
public:
    ModbusService(std::unique_ptr<ModbusSlaveTcp> slave, int port, const std::atomic<bool>& exit_flag);
    ~ModbusService() override;
    void requestStop() override;
    void join() override;

private:
    std::unique_ptr<ModbusSlaveTcp> slave_;
};

// What differs between the two modes, assembled once: system management and
// the mode's runtime owner, the runtime started at construction and stopped
// at join() (cameras closed, detection thread joined), the mode's JSON-RPC
// method table, its Modbus adaptation and its step of the status LEDs.
class Mode : public Service {
public:
    JsonRpcServicePtr rpcService() const { return rpc_service_; }
    virtual std::unique_ptr<ModbusSlaveTcp> modbusSlave(int port) const = 0;
    // After all three LEDs went dark: lights the one that tells the state.
    virtual void showStatus() const = 0;

protected:
    JsonRpcServicePtr rpc_service_;
};

// The mode of `device_type` ("LineLaser" or "3D_StructLight"), its runtime
// started; system management reaches `files` for downloads.
std::unique_ptr<Mode> startMode(const std::string& device_type, FileServer& files, const std::string& workspace);
