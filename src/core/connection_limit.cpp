/*
 * Sizes each server's connection limit from the process's descriptor limit, and decides for each
 * new connection whether to admit it, refuse it, or close an idle one to make room. A
 * ConnectionGate and its Tickets share one State under one mutex: tryAdmit picks the outcome and
 * returns a Ticket that holds its slot until it is released, reassigned or destroyed. Callers
 * bracket each request with beginRequest and endRequest, so only connections idle long enough, and
 * with no request in hand, are closed. The closing callback and the warnings run after the lock is
 * released, and each kind of refusal or eviction is logged once per burst.
 */
#include "core/connection_limit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "core/core.h"

namespace {

// The network servers that take connections: JSON-RPC over TCP and WebSocket,
// HTTP upload, file transfer, Modbus and the video streams.
constexpr size_t kServers = 6;
// Descriptors kept back from the servers' connections: at least this many, or a quarter of the
// soft limit when that is more.
constexpr size_t kMinReserve = 64;
// Upper bound on any one server's limit, however many descriptors the process has.
constexpr size_t kMaxPerServer = 256;
// A controller may keep this many connections to one server whatever the
// limit: one per program that talks to the sensor.
constexpr size_t kMinPeerShare = 8;

// Falls back to 1024 when the limit cannot be read or is unlimited, so the division in
// serverConnectionLimit always has a finite number to work with.
size_t softDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1024;
    }
    return static_cast<size_t>(limit.rlim_cur);
}

// What the gate did to a new connection, each kind reported once per burst.
enum Outcome { kRefusedFull, kRefusedShare, kEvictedFull, kEvictedShare, kOutcomes };

}  // namespace

// Lifts the soft limit to the hard limit; a failed setrlimit is ignored because the soft limit is
// read again afterwards, so the caller always gets the limit actually in force.
size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return softDescriptorLimit();
}

// Worked numbers: a soft limit of 1024 keeps max(64, 256) = 256 back and gives (1024 - 256) / 6 =
// 128; a limit of 4096 gives 3072 / 6 = 512, clamped to 256; a limit of 100 gives (100 - 64) / 6 =
// 6.
size_t serverConnectionLimit() {
    const size_t soft = softDescriptorLimit();
    const size_t reserve = std::max(kMinReserve, soft / 4);
    // Prevents the subtraction below from wrapping when few descriptors remain; a limit of 70 or
    // less yields a single connection.
    if (soft <= reserve + kServers) {
        return 1;
    }
    return std::clamp((soft - reserve) / kServers, size_t{1}, kMaxPerServer);
}

// A limit of 8 or less is shared whole (0 becomes 1); above that, a quarter of the limit, but
// never under 8: 20 gives 8, 128 gives 32.
size_t peerShare(size_t limit) {
    return limit <= kMinPeerShare ? std::max<size_t>(limit, 1) : std::max(kMinPeerShare, limit / 4);
}

// Empty when getpeername fails or the family is neither IPv4 nor IPv6, because the zeroed buffer
// is returned unchanged.
std::string peerAddress(int fd) {
    sockaddr_storage addr{};
    socklen_t length = sizeof(addr);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        return {};
    }
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    } else if (addr.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        // An IPv4 client on an IPv6 socket is printed in dotted form, so it gets the same key in
        // the per-peer counts as on an IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text));
        } else {
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        }
    }
    return text;
}

// One admitted connection. `idle_since`, `busy` and membership of the
// gate's list change under the gate's lock; `evicted` is also read without.
struct ConnectionGate::Ticket::Slot {
    std::string peer;
    bool counted = false;  // its peer counts towards the share; it may be evicted
    // The time the last request ended, or the time of admission before any request.
    Clock::time_point idle_since;
    // Set between beginRequest and endRequest; idleLongest never chooses a busy slot.
    bool busy = false;
    // Set once, under the lock, when the slot is given up to a newer connection; beginRequest
    // refuses from then on.
    std::atomic<bool> evicted{false};
    // Runs once, outside the lock, when the slot is evicted; the slot is dropped first, so it
    // cannot be chosen twice.
    Evict evict;
};

// Invariant: `slots` holds exactly the tickets admitted and neither released
// nor evicted; `from_peer` counts those of them with `counted` set, by peer.
struct ConnectionGate::Ticket::State {
    std::string what;
    int port = 0;
    // At least 1 (set in the constructor).
    size_t limit = 0;
    // Never above `limit`.
    size_t per_peer = 0;
    Clock::duration idle_before_eviction{};
    mutable std::mutex mtx;
    std::vector<std::shared_ptr<Slot>> slots;
    std::map<std::string, size_t> from_peer;
    // Connections turned away, and connections closed to make room; the two counters are mutually
    // exclusive for each admission.
    size_t refused = 0;
    size_t evicted = 0;
    size_t warnings = 0;
    struct Burst {
        size_t count = 0;
        Clock::time_point last{};
    };
    // One burst record per Outcome; `count` is never reset, only `last` decides whether a burst
    // starts.
    std::array<Burst, kOutcomes> bursts{};

    // A no-op when the slot is already gone, as when an evicted connection's ticket is released
    // later; swap-and-pop removal does not keep order, which idleLongest does not need.
    void drop(const std::shared_ptr<Slot>& slot) {
        const auto it = std::find(slots.begin(), slots.end(), slot);
        if (it == slots.end()) {
            return;
        }
        *it = std::move(slots.back());
        slots.pop_back();
        if (slot->counted) {
            const auto peer = from_peer.find(slot->peer);
            // Zero counts are erased, so `from_peer` holds only peers that have counted
            // connections.
            if (--peer->second == 0) {
                from_peer.erase(peer);
            }
        }
    }

    // The connection idle longest that may be closed: served no request for
    // the idle time and none in hand; of `peer` only, when one is given.
    std::shared_ptr<Slot> idleLongest(Clock::time_point now, const std::string* peer) const {
        // Uncounted slots have no eviction callback and are never chosen; on equal idle times the
        // first slot in the list wins.
        std::shared_ptr<Slot> found;
        for (const auto& slot : slots) {
            if (!slot->counted || slot->busy || now - slot->idle_since < idle_before_eviction ||
                (peer != nullptr && slot->peer != *peer)) {
                continue;
            }
            if (!found || slot->idle_since < found->idle_since) {
                found = slot;
            }
        }
        return found;
    }

    // True when this outcome starts a new burst, which is then reported.
    bool startsBurst(Outcome outcome, Clock::time_point now) {
        Burst& burst = bursts[outcome];
        // `last` moves forward on every outcome, so a steady stream of refusals stays one burst
        // until a pause longer than kBurstGap.
        const bool starts = burst.count == 0 || now - burst.last > kBurstGap;
        burst.last = now;
        ++burst.count;
        if (starts) {
            ++warnings;
        }
        return starts;
    }
};

ConnectionGate::Ticket& ConnectionGate::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // This ticket's own slot is given up before it takes the other's; the moved-from shared
        // pointers are left empty, so the other's destructor releases nothing.
        release();
        state_ = std::move(other.state_);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

ConnectionGate::Ticket::~Ticket() { release(); }

// Idempotent: once state_ is reset, later calls and the destructor return at once.
void ConnectionGate::Ticket::release() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state_->mtx);
        state_->drop(slot_);
    }
    slot_.reset();
    state_.reset();
}

// A ticket with no state returns true. Checking `evicted` and setting `busy` under the eviction
// lock means that, once this returns true, the connection cannot be chosen until endRequest.
bool ConnectionGate::Ticket::beginRequest() {
    if (!state_) {
        return true;
    }
    std::lock_guard<std::mutex> lock(state_->mtx);
    if (slot_->evicted) {
        return false;
    }
    slot_->busy = true;
    return true;
}

void ConnectionGate::Ticket::endRequest() {
    if (!state_) {
        return;
    }
    std::lock_guard<std::mutex> lock(state_->mtx);
    slot_->busy = false;
    // The idle clock restarts when a request ends, not when it began.
    slot_->idle_since = Clock::now();
}

// Read without the lock through the atomic, so a connection's own thread can poll it cheaply.
bool ConnectionGate::Ticket::evicted() const { return slot_ && slot_->evicted.load(); }

ConnectionGate::ConnectionGate(std::string what, int port, size_t limit, size_t per_peer,
                               std::chrono::milliseconds idle_before_eviction)
    : state_(std::make_shared<Ticket::State>()) {
    state_->what = std::move(what);
    state_->port = port;
    state_->limit = std::max<size_t>(limit, 1);
    // A per-peer value of 0 derives the share from the limit (limit 128 gives 32); a value of 500
    // on a limit of 128 is cut to 128.
    state_->per_peer = per_peer == 0 ? peerShare(state_->limit) : std::min(per_peer, state_->limit);
    state_->idle_before_eviction = idle_before_eviction;
}

// With an empty peer and no callback the ticket is uncounted: it fills a slot but never counts
// against a share, is never evicted, and a full server refuses it instead of evicting.
ConnectionGate::Ticket ConnectionGate::tryAdmit() { return tryAdmit(std::string(), nullptr); }

ConnectionGate::Ticket ConnectionGate::tryAdmit(const std::string& peer, Evict evict) {
    Ticket::State& s = *state_;
    // Only connections that can be closed count towards a peer's share.
    const bool counted = static_cast<bool>(evict);
    std::shared_ptr<Ticket::Slot> victim;
    Outcome outcome = kOutcomes;
    bool report = false;
    size_t held = 0;
    std::shared_ptr<Ticket::Slot> slot;
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        const auto now = Clock::now();
        const auto mine = counted ? s.from_peer.find(peer) : s.from_peer.end();
        // The share is checked first: a peer at its share can only replace one of its own idle
        // connections, even when the server has room. With a share of 8 and 8 held, the peer's
        // oldest idle one is closed, or the new one is refused.
        if (mine != s.from_peer.end() && mine->second >= s.per_peer) {
            held = mine->second;
            victim = s.idleLongest(now, &peer);
            outcome = victim ? kEvictedShare : kRefusedShare;
        } else if (s.slots.size() >= s.limit) {
            held = s.slots.size();
            // On a full server, the oldest idle counted connection of any peer is closed; an
            // uncounted newcomer never evicts.
            victim = counted ? s.idleLongest(now, nullptr) : nullptr;
            outcome = victim ? kEvictedFull : kRefusedFull;
        }
        if (outcome != kOutcomes) {
            report = s.startsBurst(outcome, now);
        }
        if (victim) {
            // The victim leaves the list before the newcomer joins, so `slots` never grows past
            // `limit`.
            s.drop(victim);
            victim->evicted = true;
            ++s.evicted;
        } else if (outcome != kOutcomes) {
            ++s.refused;
        }
        // Admitted when nothing stood in the way, or when an eviction made room.
        if (outcome == kOutcomes || victim) {
            slot = std::make_shared<Ticket::Slot>();
            slot->peer = peer;
            slot->counted = counted;
            slot->idle_since = now;
            slot->evict = std::move(evict);
            s.slots.push_back(slot);
            if (counted) {
                ++s.from_peer[peer];
            }
        }
    }
    // Called after the lock is released: the callback may reach release, which takes the same
    // non-recursive mutex.
    if (victim) {
        victim->evict();
    }
    // `held` was captured under the lock; logging happens outside it.
    if (report) {
        switch (outcome) {
            case kRefusedFull:
                LOG_WARNING(kMainLogger,
                            "The {} on port {} holds {} connections, its limit: new connections are closed", s.what,
                            s.port, held);
                break;
            case kRefusedShare:
                LOG_WARNING(kMainLogger,
                            "The {} on port {} holds {} connections from {}, the most one address may hold: its "
                            "new connections are closed",
                            s.what, s.port, held, peer);
                break;
            case kEvictedFull:
                LOG_WARNING(kMainLogger,
                            "The {} on port {} holds {} connections, its limit: each new connection closes the "
                            "connection idle longest",
                            s.what, s.port, held);
                break;
            case kEvictedShare:
                LOG_WARNING(kMainLogger,
                            "The {} on port {} holds {} connections from {}, the most one address may hold: each "
                            "new one closes its connection idle longest",
                            s.what, s.port, held, peer);
                break;
            case kOutcomes:
                break;
        }
    }
    // A refused connection gets an empty Ticket with no state.
    return slot ? Ticket(state_, std::move(slot)) : Ticket();
}

size_t ConnectionGate::limit() const { return state_->limit; }

size_t ConnectionGate::perPeer() const { return state_->per_peer; }

// Counts uncounted tickets too, not only those in the per-peer counts.
size_t ConnectionGate::active() const {
    std::lock_guard<std::mutex> lock(state_->mtx);
    return state_->slots.size();
}

size_t ConnectionGate::refused() const {
    std::lock_guard<std::mutex> lock(state_->mtx);
    return state_->refused;
}

size_t ConnectionGate::evicted() const {
    std::lock_guard<std::mutex> lock(state_->mtx);
    return state_->evicted;
}

size_t ConnectionGate::warnings() const {
    std::lock_guard<std::mutex> lock(state_->mtx);
    return state_->warnings;
}
