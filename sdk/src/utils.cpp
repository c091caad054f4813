#include "utils.h"

#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <utility>

std::string get_uuid() {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // One engine for the process, seeded once; threads take turns on it.
    static std::mutex mutex;
    static std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 61);
    std::string id;
    id.reserve(18);
    std::lock_guard<std::mutex> lock(mutex);
    for (int step = 0; step < 8; ++step) {
        if (step == 4 || step == 6) {
            id.push_back('-');
        }
        id.push_back(alphabet[pick(engine)]);
        id.push_back(alphabet[pick(engine)]);
    }
    return id;
}

AsioConnector::AsioConnector(asio::io_context& io, const std::string& ip, const std::string& port) {
    resolver_.emplace(io);
    socket_.emplace(io);
    const auto endpoints = resolver_->resolve(ip, port);
    asio::connect(*socket_, endpoints);
    socket_->set_option(asio::ip::tcp::no_delay(true));
    asyncReadSome();
    dispatcher_ = std::make_unique<PackageDispatch>();
}

AsioConnector::~AsioConnector() = default;

void AsioConnector::asyncReadSome() {
    socket_->async_read_some(asio::buffer(buffer_),
                             [this](const std::error_code& ec, size_t n) { onRead(ec, n); });
}

void AsioConnector::onRead(const std::error_code& ec, size_t n) {
    if (ec) {
        end(ec);
        return;
    }
    // Whatever fails here (a reply too large for memory, too) ends the
    // connection rather than the I/O thread, so no call waits for ever.
    try {
        dispatcher_->dispatch(buffer_.data(), n, [this](char* data, unsigned long len) { readCallback(data, len); });
        asyncReadSome();
    } catch (const std::bad_alloc&) {
        end(std::make_error_code(std::errc::not_enough_memory));
    } catch (const std::system_error& e) {
        end(e.code());
    } catch (...) {
        end(std::make_error_code(std::errc::io_error));
    }
}

void AsioConnector::readCallback(char* data, size_t len) {
    std::lock_guard<std::mutex> lock(mtx_);
    // An empty payload is an empty reply, never the previous one again.
    reply_.assign(data, len);
    ready = true;
    condition_.notify_all();
}

void AsioConnector::end(const std::error_code& reason) {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        if (!ended_) {
            ended_ = true;
            reason_ = reason;
        }
        condition_.notify_all();
    }
    // Shutting down (not closing) keeps the descriptor ours while another
    // thread may still write on it or the read may still be armed; both
    // then fail at once. The descriptor goes in close().
    std::error_code ignored;
    if (socket_) {
        socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
}

void AsioConnector::close() {
    end(asio::error::operation_aborted);
    std::lock_guard<std::mutex> call(call_mtx_);
    std::error_code ignored;
    if (socket_) {
        socket_->close(ignored);
    }
    socket_.reset();
    resolver_.reset();
}

void AsioConnector::throwEnded(std::unique_lock<std::mutex>& lock) {
    const std::error_code reason = reason_;
    lock.unlock();
    throw std::system_error(reason, "connection to the sensor ended");
}

std::string AsioConnector::Send(const std::string& request) {
    if (request.size() > std::numeric_limits<uint32_t>::max()) {
        throw std::system_error(std::make_error_code(std::errc::message_size), "request longer than a frame holds");
    }
    std::lock_guard<std::mutex> call(call_mtx_);
    {
        std::unique_lock<std::mutex> lock(mtx_);
        if (ended_) {
            throwEnded(lock);
        }
    }
    const std::array<char, 7> head = encodeHeader(static_cast<uint32_t>(request.size()));
    const std::array<asio::const_buffer, 2> frame{asio::buffer(head), asio::buffer(request)};
    std::error_code ec;
    const size_t written = asio::write(*socket_, frame, ec);
    if (ec || written != head.size() + request.size()) {
        // Part of a frame may be out: the stream cannot be trusted again.
        end(ec ? ec : std::make_error_code(std::errc::io_error));
        throw std::system_error(ec ? ec : std::make_error_code(std::errc::io_error), "writing the request failed");
    }
    std::unique_lock<std::mutex> lock(mtx_);
    condition_.wait(lock, [this] { return ready || ended_; });
    if (!ready) {
        throwEnded(lock);
    }
    ready = false;
    return std::move(reply_);
}
