#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Every network server of the daemon admits a bounded number of connections,
// so that a peer holding many idle connections cannot use up the process's
// descriptors: the other servers keep answering, and the work-space files,
// the database, the cameras and the log can always be opened.
//
// Nor can such a peer keep a controller out. One address holds at most a
// share of a server's connections, so others always find room; and when an
// address is at its share, or the server at its limit, a new connection
// closes the connection that has been idle longest, provided it has served
// no request for a while. A connection serving a request, or one that has
// served one lately, is never closed for another; nor can its peer keep it
// in use for ever: every server bounds in time a request arriving, and the
// replies a peer is to take while its server waits for it to read them
// (core/request_deadline.h), and past the bound closes the connection, which
// gives its ticket back. So a connection counts as in use only while such a
// bound runs.

// Raises the soft limit on open descriptors to the hard limit; returns the
// soft limit in force afterwards. Called once at start.
size_t raiseDescriptorLimit();

// Connections one server may hold at once under the current descriptor limit:
// all servers together stay below it by a reserve of at least a quarter.
size_t serverConnectionLimit();

// Connections one peer address may hold of a server's `limit`: a quarter,
// but never fewer than a controller may want open at once (all of a small
// limit).
size_t peerShare(size_t limit);

// Counts the open connections of one server. tryAdmit() gives a ticket for a
// new connection while there is room, making room when it may (above); the
// connection holds the ticket until it ends. A connection refused must be
// closed at once. A burst of refusals or of closings logs one Warning (on
// "Brontal"). Thread-safe; tickets may outlive the gate.
class ConnectionGate {
public:
    using Clock = std::chrono::steady_clock;

    // How a server ends a connection that the gate chose to make room: called
    // once, on the admitting thread, outside the gate's lock. The connection
    // may be ending by itself at the same time.
    using Evict = std::function<void()>;

    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        explicit operator bool() const { return static_cast<bool>(state_); }
        // Gives the slot back before the ticket is destroyed.
        void release();

        // A complete request arrived: the connection is in use until
        // endRequest() and is not closed for another meanwhile. False when
        // the gate has already chosen it to make room: the connection ends
        // without serving the request.
        bool beginRequest();
        // The request is answered; the connection counts as idle from now.
        void endRequest();
        // True once the gate has chosen the connection to make room.
        bool evicted() const;

    private:
        friend class ConnectionGate;
        struct State;
        struct Slot;
        Ticket(std::shared_ptr<State> state, std::shared_ptr<Slot> slot)
            : state_(std::move(state)), slot_(std::move(slot)) {}
        std::shared_ptr<State> state_;
        std::shared_ptr<Slot> slot_;
    };

    // `what` and `port` name the server in the warnings. `per_peer` 0 takes
    // peerShare(limit).
    ConnectionGate(std::string what, int port, size_t limit = serverConnectionLimit(), size_t per_peer = 0,
                   std::chrono::milliseconds idle_before_eviction = kIdleBeforeEviction);

    // A connection of `peer` (its address, as peerAddress() gives it);
    // `evict` ends it when the gate chooses it to make room. An empty ticket
    // when there is no room.
    Ticket tryAdmit(const std::string& peer, Evict evict);
    // A connection whose peer does not count: only the limit applies, and it
    // is never closed for another.
    Ticket tryAdmit();

    size_t limit() const;
    size_t perPeer() const;
    size_t active() const;
    size_t refused() const;   // connections refused so far
    size_t evicted() const;   // idle connections closed for new ones so far
    size_t warnings() const;  // bursts reported so far

    // Refusals further apart than this start a new burst.
    static constexpr std::chrono::seconds kBurstGap{5};
    // A connection that has served no request this long may be closed for a
    // new one.
    static constexpr std::chrono::milliseconds kIdleBeforeEviction{10000};

private:
    std::shared_ptr<Ticket::State> state_;
};

// The address of a connected socket's peer as the gate counts it: dotted
// IPv4 (also for an IPv4 peer of an IPv6 socket), else IPv6 text; empty when
// it cannot be told.
std::string peerAddress(int fd);
