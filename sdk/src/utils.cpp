#include "utils.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <utility>

std::string get_uuid() {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // One engine per thread, seeded once: no lock on the way of a call.
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 61);
    std::string id;
    id.reserve(18);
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
    watchForEnd();
    dispatcher_ = std::make_unique<PackageDispatch>();
}

AsioConnector::~AsioConnector() = default;

void AsioConnector::watchForEnd() {
    // The I/O thread sleeps in poll() for the end of the stream, a hang-up
    // or an error only: readable data is not in its mask, so the kernel does
    // not wake it for a reply, which the calling thread reads itself. The
    // descriptor stays open until close(), which comes after this thread
    // has been joined.
    const int fd = socket_->native_handle();
    asio::post(socket_->get_executor(), [this, fd] {
        pollfd watch{fd, POLLRDHUP, 0};
        for (;;) {
            watch.revents = 0;
            const int n = ::poll(&watch, 1, -1);
            if (n > 0) {
                break;
            }
            if (n < 0 && errno != EINTR) {
                markEnded(std::error_code(errno, std::system_category()));
                return;
            }
        }
        // Replies the daemon sent before it closed stay readable, so a call
        // in flight still gets its own; a later call must not write.
        markEnded(watch.revents & POLLERR ? std::make_error_code(std::errc::connection_reset)
                                          : std::error_code(asio::error::eof));
    });
}

bool AsioConnector::readReply() {
    const int fd = socket_->native_handle();
    while (!ready_) {
        const ssize_t got = ::recv(fd, buffer_.data(), buffer_.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            end(got == 0 ? std::error_code(asio::error::eof) : std::error_code(errno, std::system_category()));
            return false;
        }
        // Whatever fails here (a reply too large for memory, too) ends the
        // connection: the stream cannot be trusted after a lost frame.
        try {
            dispatcher_->dispatch(buffer_.data(), static_cast<size_t>(got),
                                  [this](char* data, unsigned long len) { readCallback(data, len); });
        } catch (const std::bad_alloc&) {
            end(std::make_error_code(std::errc::not_enough_memory));
            return false;
        } catch (const std::system_error& e) {
            end(e.code());
            return false;
        } catch (...) {
            end(std::make_error_code(std::errc::io_error));
            return false;
        }
    }
    return true;
}

void AsioConnector::readCallback(char* data, size_t len) {
    // An empty payload is an empty reply, never the previous one again.
    // Frames that came together leave the last one as the reply.
    reply_.assign(data, len);
    ready_ = true;
}

void AsioConnector::markEnded(const std::error_code& reason) {
    std::lock_guard<std::mutex> lock(end_mtx_);
    if (!ended_.load(std::memory_order_relaxed)) {
        reason_ = reason;
        ended_.store(true, std::memory_order_release);
    }
}

void AsioConnector::end(const std::error_code& reason) {
    markEnded(reason);
    // Shutting down (not closing) keeps the descriptor ours while another
    // thread may still write or read on it or watch it; each then ends at
    // once. The descriptor goes in close().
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

void AsioConnector::throwEnded() {
    std::error_code reason;
    {
        std::lock_guard<std::mutex> lock(end_mtx_);
        reason = reason_;
    }
    throw std::system_error(reason, "connection to the sensor ended");
}

std::string AsioConnector::Send(const std::string& request) {
    if (request.size() > std::numeric_limits<uint32_t>::max()) {
        throw std::system_error(std::make_error_code(std::errc::message_size), "request longer than a frame holds");
    }
    std::lock_guard<std::mutex> call(call_mtx_);
    if (ended_.load(std::memory_order_acquire)) {
        throwEnded();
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
    if (!readReply()) {
        throwEnded();
    }
    ready_ = false;
    return std::move(reply_);
}
