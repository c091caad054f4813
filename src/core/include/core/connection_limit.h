#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

// Every network server of the daemon admits a bounded number of connections,
// so that a peer holding many idle connections cannot use up the process's
// descriptors: the other servers keep answering, and the work-space files,
// the database, the cameras and the log can always be opened.

// Raises the soft limit on open descriptors to the hard limit; returns the
// soft limit in force afterwards. Called once at start.
size_t raiseDescriptorLimit();

// Connections one server may hold at once under the current descriptor limit:
// all servers together stay below it by a reserve of at least a quarter.
size_t serverConnectionLimit();

// Counts the open connections of one server. tryAdmit() gives a ticket for a
// new connection while the server is below its limit; the connection holds
// the ticket until it ends. A connection refused must be closed at once.
// A burst of refusals logs one Warning (on "Brontal"). Thread-safe; tickets
// may outlive the gate.
class ConnectionGate {
public:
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

    private:
        friend class ConnectionGate;
        struct State;
        explicit Ticket(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // `what` and `port` name the server in the warning.
    ConnectionGate(std::string what, int port, size_t limit = serverConnectionLimit());

    // An empty ticket when the limit is reached.
    Ticket tryAdmit();

    size_t limit() const;
    size_t active() const;
    size_t refused() const;   // connections refused so far
    size_t warnings() const;  // bursts reported so far

    // Refusals further apart than this start a new burst.
    static constexpr std::chrono::seconds kBurstGap{5};

private:
    std::shared_ptr<Ticket::State> state_;
};
