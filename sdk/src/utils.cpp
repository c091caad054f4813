#include "utils.h"

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// I/O threads in the process that may poll their socket at once.
constexpr int kMaxPollers = 1;
std::atomic<int> pollers{0};
// Calls of the process between taking their connection and returning: an
// I/O thread polls only while this is at most one (its own caller's).
std::atomic<int> calls_in_flight{0};

struct InFlight {
    InFlight() { calls_in_flight.fetch_add(1, std::memory_order_relaxed); }
    ~InFlight() { calls_in_flight.fetch_sub(1, std::memory_order_relaxed); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

long long nanosSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// How long to wait busily for the next event after one that took `took`:
// a little longer than that, within the bounds; 0 (do not) after one slower
// than the longest wait.
uint32_t nextBusyLimit(long long took, long long below) {
    return static_cast<uint32_t>(took > kMaxSpinNs ? below : std::clamp(took + took / 2, kMinSpinNs, kMaxSpinNs));
}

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
    // blocked read or a poll (readNext), so stopping never waits on the
    // daemon.
    asio::post(socket_->get_executor(), [this] {
        for (;;) {
            std::error_code ec;
            const size_t n = readNext(ec);
            if (!onRead(ec, n)) {
                return;
            }
        }
    });
}

size_t AsioConnector::readNext(std::error_code& ec) {
    if (!handed_over_) {
        return socket_->read_some(asio::buffer(buffer_), ec);
    }
    // In a loop of calls the next reply comes about one round trip after
    // this one was handed over. Polling for it that long saves this thread
    // the wake-up by the kernel, which on a busy machine waits for a core as
    // long as the round trip itself. It pays only while calls follow each
    // other closely (a slow reply stops it until a quick one comes again)
    // and while no other call of the process waits: with several connections
    // busy, a polling thread takes the core that the others' wake-ups need
    // and costs more than it saves. One I/O thread polls at a time.
    handed_over_ = false;
    size_t n = 0;
    bool polled = false;
    if (poll_limit_ns_ != 0 && calls_in_flight.load(std::memory_order_relaxed) <= 1) {
        if (pollers.fetch_add(1, std::memory_order_relaxed) < kMaxPollers) {
            polled = pollRead(std::chrono::nanoseconds(poll_limit_ns_), n, ec);
        }
        pollers.fetch_sub(1, std::memory_order_relaxed);
    }
    if (!polled) {
        n = socket_->read_some(asio::buffer(buffer_), ec);
    }
    poll_limit_ns_ = nextBusyLimit(nanosSince(handed_at_), 0);
    return n;
}

bool AsioConnector::pollRead(std::chrono::nanoseconds limit, size_t& n, std::error_code& ec) {
    // end() shuts the socket down, so a poll ends at once with the end of
    // the stream, as a blocked read does.
    const int fd = socket_->native_handle();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const ssize_t got = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (got > 0) {
            n = static_cast<size_t>(got);
            ec.clear();
            return true;
        }
        if (got == 0) {
            n = 0;
            ec = asio::error::eof;
            return true;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            n = 0;
            ec = std::error_code(errno, asio::error::get_system_category());
            return true;
        }
        if (calls_in_flight.load(std::memory_order_relaxed) > 1 || std::chrono::steady_clock::now() - start > limit) {
            return false;
        }
    }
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
    handed_over_ = true;
    handed_at_ = std::chrono::steady_clock::now();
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
    spin_limit_ns_ = nextBusyLimit(nanosSince(start), kMinSpinNs);
}

std::string AsioConnector::Send(const std::string& request) {
    if (request.size() > std::numeric_limits<uint32_t>::max()) {
        throw std::system_error(std::make_error_code(std::errc::message_size), "request longer than a frame holds");
    }
    std::lock_guard<std::mutex> call(call_mtx_);
    const InFlight in_flight;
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
