#include "core/connection_limit.h"

#include <sys/resource.h>

#include <algorithm>

#include "core/core.h"

namespace {

// The network servers that take connections: JSON-RPC over TCP and WebSocket,
// HTTP upload, file transfer, Modbus and the video streams.
constexpr size_t kServers = 6;
constexpr size_t kMinReserve = 64;
constexpr size_t kMaxPerServer = 256;

size_t softDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1024;
    }
    return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return softDescriptorLimit();
}

size_t serverConnectionLimit() {
    const size_t soft = softDescriptorLimit();
    const size_t reserve = std::max(kMinReserve, soft / 4);
    if (soft <= reserve + kServers) {
        return 1;
    }
    return std::clamp((soft - reserve) / kServers, size_t{1}, kMaxPerServer);
}

struct ConnectionGate::Ticket::State {
    std::string what;
    int port = 0;
    size_t limit = 0;
    std::mutex mtx;
    size_t active = 0;
    size_t refused = 0;
    size_t warnings = 0;
    std::chrono::steady_clock::time_point last_refusal{};
};

ConnectionGate::Ticket& ConnectionGate::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ConnectionGate::Ticket::~Ticket() { release(); }

void ConnectionGate::Ticket::release() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state_->mtx);
        --state_->active;
    }
    state_.reset();
}

ConnectionGate::ConnectionGate(std::string what, int port, size_t limit) : state_(std::make_shared<Ticket::State>()) {
    state_->what = std::move(what);
    state_->port = port;
    state_->limit = std::max<size_t>(limit, 1);
}

ConnectionGate::Ticket ConnectionGate::tryAdmit() {
    bool warn = false;
    size_t limit = 0;
    {
        std::lock_guard<std::mutex> lock(state_->mtx);
        if (state_->active < state_->limit) {
            ++state_->active;
            return Ticket(state_);
        }
        const auto now = std::chrono::steady_clock::now();
        warn = state_->refused == 0 || now - state_->last_refusal > kBurstGap;
        state_->last_refusal = now;
        ++state_->refused;
        if (warn) {
            ++state_->warnings;
        }
        limit = state_->limit;
    }
    if (warn) {
        LOG_WARNING(kMainLogger, "The {} on port {} holds {} connections, its limit: new connections are closed",
                    state_->what, state_->port, limit);
    }
    return Ticket();
}

size_t ConnectionGate::limit() const { return state_->limit; }

size_t ConnectionGate::active() const {
    std::lock_guard<std::mutex> lock(state_->mtx);
    return state_->active;
}

size_t ConnectionGate::refused() const {
    std::lock_guard<std::mutex> lock(state_->mtx);
    return state_->refused;
}

size_t ConnectionGate::warnings() const {
    std::lock_guard<std::mutex> lock(state_->mtx);
    return state_->warnings;
}
