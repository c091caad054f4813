#include "core/file_transfer/file_server.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <utility>

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

}  // namespace

FileServer::FileServer(IoService& t_ioService, short t_port, const std::string& t_workDirectory,
                       size_t connection_limit)
    : m_socket(t_ioService),
      m_acceptor(t_ioService),
      retry_timer_(t_ioService),
      m_workDirectory(t_workDirectory) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), static_cast<unsigned short>(t_port));
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(asio::socket_base::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(128);
    gate_ = std::make_unique<ConnectionGate>("file-transfer server", port(), connection_limit);
    sayLine("Server started");
    createWorkDirectory();
    const size_t stale = removeStaleUploads(".");
    if (stale > 0) {
        sayLine("Removed " + std::to_string(stale) + " unfinished upload files");
    }
    doAccept();
}

unsigned short FileServer::port() const { return m_acceptor.local_endpoint().port(); }

void FileServer::createWorkDirectory() {
    std::error_code ec;
    if (!std::filesystem::exists(m_workDirectory, ec) && !std::filesystem::create_directories(m_workDirectory, ec)) {
        std::cerr << "Coudn't create working directory: " << m_workDirectory;
    }
    std::filesystem::current_path(m_workDirectory);
}

void FileServer::doAccept() {
    m_acceptor.async_accept(m_socket, [this](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning.
            retry_timer_.expires_after(kAcceptRetryDelay);
            retry_timer_.async_wait([this](const std::error_code& timer_ec) {
                if (!timer_ec) {
                    doAccept();
                }
            });
            return;
        }
        ConnectionGate::Ticket ticket = gate_->tryAdmit();
        if (!ticket) {
            std::error_code close_ec;
            m_socket.close(close_ec);
            doAccept();
            return;
        }
        auto session = std::make_shared<Session>(std::move(m_socket), std::move(ticket));
        std::shared_ptr<Session> previous;
        {
            std::lock_guard<std::mutex> lock(session_mtx_);
            previous = std::exchange(session_, session);
        }
        session->start();
        previous.reset();
        doAccept();
    });
}

std::shared_ptr<Session> FileServer::currentSession() const {
    std::lock_guard<std::mutex> lock(session_mtx_);
    return session_;
}

bool FileServer::process(std::string& name, double& process) {
    const auto session = currentSession();
    if (!session) {
        return false;
    }
    return session->process(name, process);
}

bool FileServer::sendFile(const std::string& filePath) {
    const auto session = currentSession();
    if (!session) {
        return false;
    }
    session->sendFile(filePath);
    return true;
}
