#include "utils.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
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

namespace {

// Calls in the process that may spin at once.
constexpr int kMaxSpinners = 1;
std::atomic<int> spinners{0};
// The spin before a call sleeps, in nanoseconds: at least this long, and
// never longer than the longest.
constexpr long long kMinSpinNs = 2000;
constexpr long long kMaxSpinNs = 200000;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The word is a plain 32-bit integer to the kernel.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while `word` holds `expected` (or until a spurious wake-up).
void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace

AsioConnector::AsioConnector(asio::io_context& io, const std::string& ip, const std::string& port)
    : spin_limit_ns_(kMinSpinNs) {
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
    // The reads run as one handler on the I/O thread, each a plain blocking
    // read: the reply then costs that thread one wake-up and one system
    // call, where a read through the reactor costs a poll, the read and a
    // read that finds nothing. end() shuts the socket down, which ends a
    // blocked read, so stopping never waits on the daemon.
    asio::post(socket_->get_executor(), [this] {
        for (;;) {
            std::error_code ec;
            const size_t n = socket_->read_some(asio::buffer(buffer_), ec);
            if (!onRead(ec, n)) {
                return;
            }
        }
    });
}

bool AsioConnector::onRead(const std::error_code& ec, size_t n) {
    if (ec) {
        end(ec);
        return false;
    }
    // Whatever fails here (a reply too large for memory, too) ends the
    // connection rather than the I/O thread, so no call waits for ever.
    try {
        dispatcher_->dispatch(buffer_.data(), n, [this](char* data, unsigned long len) { readCallback(data, len); });
        return true;
    } catch (const std::bad_alloc&) {
        end(std::make_error_code(std::errc::not_enough_memory));
    } catch (const std::system_error& e) {
        end(e.code());
    } catch (...) {
        end(std::make_error_code(std::errc::io_error));
    }
    return false;
}

void AsioConnector::readCallback(char* data, size_t len) {
    std::unique_lock<std::mutex> lock(mtx_);
    // An empty payload is an empty reply, never the previous one again.
    reply_.assign(data, len);
    raise(kReady, lock);
}

void AsioConnector::raise(uint32_t bits, std::unique_lock<std::mutex>& lock) {
    // Set under mtx_, so a call taking the previous reply cannot clear the
    // bit of this one; the wake-up comes after the unlock, so the woken call
    // does not at once block on mtx_ again.
    const uint32_t before = signal_.fetch_or(bits, std::memory_order_acq_rel);
    lock.unlock();
    if (before & kSleeper) {
        futexWakeAll(signal_);
    }
}

void AsioConnector::end(const std::error_code& reason) {
    {
        std::unique_lock<std::mutex> lock(mtx_);
        if (!ended_) {
            ended_ = true;
            reason_ = reason;
        }
        raise(kEnded, lock);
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

void AsioConnector::awaitReply() {
    using Clock = std::chrono::steady_clock;
    constexpr uint32_t kDone = kReady | kEnded;
    uint32_t seen = signal_.load(std::memory_order_acquire);
    const auto start = Clock::now();
    // Spinning saves the sleeping call's wake-up, which on a busy machine
    // costs as much as the round trip itself, but only pays while the reply
    // comes within the spin and the spinner does not take the core that the
    // I/O thread or the daemon needs: the limit follows the latest round
    // trip, and one call in the process spins at a time, the others sleep.
    if (!(seen & kDone)) {
        const bool turn = spinners.fetch_add(1, std::memory_order_relaxed) < kMaxSpinners;
        const auto limit = std::chrono::nanoseconds(spin_limit_ns_);
        for (unsigned i = 1; turn && !(seen & kDone); ++i) {
            if ((i & 63) == 0 && Clock::now() - start > limit) {
                break;
            }
            cpuRelax();
            seen = signal_.load(std::memory_order_acquire);
        }
        spinners.fetch_sub(1, std::memory_order_relaxed);
    }
    while (!(seen & kDone)) {
        if (!(seen & kSleeper) && !signal_.compare_exchange_weak(seen, seen | kSleeper, std::memory_order_acq_rel)) {
            continue;
        }
        futexWait(signal_, seen | kSleeper);
        seen = signal_.load(std::memory_order_acquire);
    }
    // A reply slower than the longest spin (a slow operation, a stalled
    // daemon) makes the next call sleep almost at once.
    const long long took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    spin_limit_ns_ =
        static_cast<uint32_t>(took > kMaxSpinNs ? kMinSpinNs : std::clamp(took + took / 2, kMinSpinNs, kMaxSpinNs));
}

std::string AsioConnector::Send(const std::string& request) {
    if (request.size() > std::numeric_limits<uint32_t>::max()) {
        throw std::system_error(std::make_error_code(std::errc::message_size), "request longer than a frame holds");
    }
    std::lock_guard<std::mutex> call(call_mtx_);
    if (signal_.load(std::memory_order_acquire) & kEnded) {
        std::unique_lock<std::mutex> lock(mtx_);
        throwEnded(lock);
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
    awaitReply();
    std::unique_lock<std::mutex> lock(mtx_);
    if (!(signal_.load(std::memory_order_relaxed) & kReady)) {
        throwEnded(lock);
    }
    signal_.fetch_and(~(kReady | kSleeper), std::memory_order_relaxed);
    return std::move(reply_);
}
