/*
 * Tests the connection gate that admits connections up to a limit and, with a per-address share
 * and an idle time, closes idle connections to make room. Each admission returns a Ticket that
 * holds one slot until it is released, destroyed, replaced or moved away. A peer-named admission
 * also registers a callback that runs when its connection is chosen for eviction. The last test
 * lowers the process descriptor limit to check the per-server connection limit derived from it,
 * and restores the limit afterwards.
 */
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/connection_limit.h"

namespace {

TEST(ConnectionGate, AdmitsUpToItsLimitAndAgainAfterARelease) {
    // With a limit of 3, the fourth and fifth admissions fail and are counted as refusals.
    ConnectionGate gate("test server", 1, 3);
    std::vector<ConnectionGate::Ticket> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(gate.tryAdmit());
        ASSERT_TRUE(held.back());
    }
    EXPECT_FALSE(gate.tryAdmit());
    EXPECT_FALSE(gate.tryAdmit());
    EXPECT_EQ(gate.active(), 3u);
    EXPECT_EQ(gate.refused(), 2u);
    // Both refusals come in one run while the gate is full, so only one warning is counted.
    EXPECT_EQ(gate.warnings(), 1u) << "one warning for one burst";

    // Destroying the ticket gives its slot back, so active drops from 3 to 2.
    held.pop_back();  // a connection ends
    EXPECT_EQ(gate.active(), 2u);
    ConnectionGate::Ticket again = gate.tryAdmit();
    EXPECT_TRUE(again);
    again.release();
    // The first release already returned the slot; the second must leave active at 2.
    again.release();  // a second release gives nothing back twice
    EXPECT_EQ(gate.active(), 2u);
}

TEST(ConnectionGate, TicketsOutliveTheGateAndMovesCountOnce) {
    ConnectionGate::Ticket kept;
    {
        ConnectionGate gate("test server", 1, 3);
        ConnectionGate::Ticket first = gate.tryAdmit();
        // The moved-from ticket becomes empty, and the slot is still counted once.
        kept = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(gate.active(), 1u);
        ConnectionGate::Ticket second = gate.tryAdmit();
        // Assigning a new ticket releases the one it replaces, so active stays at 2 rather than 3.
        second = gate.tryAdmit();  // the replaced ticket gives its slot back
        EXPECT_EQ(gate.active(), 2u);
    }
    // Releasing a ticket after its gate is gone must be harmless.
    kept.release();
}

TEST(ConnectionGate, ConcurrentAdmissionsNeverExceedTheLimit) {
    ConnectionGate gate("test server", 1, 8);
    std::vector<std::thread> threads;
    std::atomic<int> over{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ConnectionGate::Ticket ticket = gate.tryAdmit();
                // The ticket is held during this check and destroyed at the end of each iteration,
                // so once all threads join, active must be 0.
                if (gate.active() > gate.limit()) {
                    ++over;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(over.load(), 0);
    EXPECT_EQ(gate.active(), 0u);
}

// Tickets of named peers whose eviction is recorded, in order.
struct Peers {
    explicit Peers(ConnectionGate& gate) : gate(gate) {}
    ConnectionGate::Ticket admit(const std::string& peer) {
        // The peer is captured by value, so each eviction records which address was closed, in
        // order.
        return gate.tryAdmit(peer, [this, peer] { evicted.push_back(peer); });
    }
    ConnectionGate& gate;
    std::vector<std::string> evicted;
};

// A zero idle time makes every idle connection eligible for eviction at once; an hour makes none
// eligible within a test.
constexpr std::chrono::milliseconds kAtOnce{0};
constexpr std::chrono::hours kNever{1};

// One address cannot take the room of the others: beyond its share its new
// connections are refused while its own are in use.
TEST(ConnectionGate, OneAddressHoldsAtMostItsShare) {
    // Limit 8, share 3 per address, and no eviction, so a fourth connection from one address can
    // only be refused.
    ConnectionGate gate("test server", 1, 8, 3, kNever);
    Peers peers(gate);
    std::vector<ConnectionGate::Ticket> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(peers.admit("10.0.0.1"));
        ASSERT_TRUE(held.back());
    }
    EXPECT_FALSE(peers.admit("10.0.0.1"));
    EXPECT_FALSE(peers.admit("10.0.0.1"));
    ConnectionGate::Ticket other = peers.admit("10.0.0.2");
    EXPECT_TRUE(other);
    EXPECT_EQ(gate.refused(), 2u);
    EXPECT_EQ(gate.warnings(), 1u);
    held.pop_back();
    EXPECT_TRUE(peers.admit("10.0.0.1")) << "a slot given back is the address's again";
    EXPECT_TRUE(peers.evicted.empty());
    // Expected shares: 256 gives 64, 128 gives 32, 20 gives 8, and 3 stays 3.
    EXPECT_EQ(peerShare(256), 64u);
    EXPECT_EQ(peerShare(128), 32u);
    EXPECT_EQ(peerShare(20), 8u);
    EXPECT_EQ(peerShare(3), 3u);
}

// Full, a new connection closes the one idle longest; one serving a request
// is passed over, and one whose request has just ended is the newest idle.
TEST(ConnectionGate, WhenFullANewConnectionClosesTheIdleLongest) {
    ConnectionGate gate("test server", 1, 3, 3, kAtOnce);
    Peers peers(gate);
    ConnectionGate::Ticket a = peers.admit("10.0.0.1");
    ConnectionGate::Ticket b = peers.admit("10.0.0.2");
    ConnectionGate::Ticket c = peers.admit("10.0.0.3");
    // The connection serving a request is skipped, so d evicts b, the idle connection that was
    // admitted first.
    ASSERT_TRUE(a.beginRequest());
    ConnectionGate::Ticket d = peers.admit("10.0.0.4");
    ASSERT_TRUE(d);
    EXPECT_EQ(peers.evicted, std::vector<std::string>{"10.0.0.2"});
    EXPECT_TRUE(b.evicted());
    EXPECT_FALSE(b.beginRequest()) << "a connection chosen is not served any more";
    EXPECT_FALSE(a.evicted());
    // Ending the request makes a the newest idle connection, so e evicts c and f evicts d, while a
    // is kept.
    a.endRequest();
    ConnectionGate::Ticket e = peers.admit("10.0.0.5");
    ConnectionGate::Ticket f = peers.admit("10.0.0.6");
    EXPECT_EQ(peers.evicted, (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.4"}));
    EXPECT_EQ(gate.active(), 3u);
    EXPECT_EQ(gate.evicted(), 3u);
    EXPECT_EQ(gate.refused(), 0u);
    // Releasing or replacing an evicted ticket must not lower active again; it stays 3.
    b.release();  // the evicted connection ends: nothing is given back twice
    c = ConnectionGate::Ticket();
    EXPECT_EQ(gate.active(), 3u);
    EXPECT_EQ(gate.warnings(), 1u) << "one warning for one burst";
}

// An address at its share closes its own idle connection, never another's;
// connections not idle long enough, or of no peer, are never closed.
TEST(ConnectionGate, OnlyConnectionsIdleLongEnoughAreClosed) {
    {
        ConnectionGate gate("test server", 1, 8, 2, kAtOnce);
        Peers peers(gate);
        ConnectionGate::Ticket other = peers.admit("10.0.0.9");
        ConnectionGate::Ticket x1 = peers.admit("10.0.0.1");
        ConnectionGate::Ticket x2 = peers.admit("10.0.0.1");
        ConnectionGate::Ticket x3 = peers.admit("10.0.0.1");
        EXPECT_TRUE(x3);
        EXPECT_TRUE(x1.evicted());
        EXPECT_FALSE(other.evicted());
        EXPECT_EQ(peers.evicted, std::vector<std::string>{"10.0.0.1"});
    }
    {
        ConnectionGate gate("test server", 1, 2, 2, kNever);
        Peers peers(gate);
        ConnectionGate::Ticket a = peers.admit("10.0.0.1");
        ConnectionGate::Ticket b = peers.admit("10.0.0.2");
        EXPECT_FALSE(peers.admit("10.0.0.3"));
        EXPECT_TRUE(peers.evicted.empty());
    }
    {
        ConnectionGate gate("test server", 1, 2, 2, kAtOnce);
        Peers peers(gate);
        // A ticket without a peer cannot be evicted, and a peerless admission evicts no one.
        ConnectionGate::Ticket plain = gate.tryAdmit();
        ConnectionGate::Ticket b = peers.admit("10.0.0.2");
        ConnectionGate::Ticket c = peers.admit("10.0.0.3");
        EXPECT_TRUE(c);
        EXPECT_FALSE(plain.evicted());
        EXPECT_EQ(peers.evicted, std::vector<std::string>{"10.0.0.2"});
        EXPECT_FALSE(gate.tryAdmit()) << "a connection of no peer closes none";
    }
}

// The limit follows the descriptor limit and leaves a reserve for files.
TEST(ServerConnectionLimit, LeavesAReserveBelowTheDescriptorLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Soft limits above the hard limit cannot be set, so they are skipped.
    for (rlim_t soft : {rlim_t{128}, rlim_t{256}, rlim_t{1024}, rlim_t{4096}}) {
        if (soft > saved.rlim_max) {
            continue;
        }
        rlimit lowered{soft, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const size_t per_server = serverConnectionLimit();
        EXPECT_GE(per_server, 1u) << soft;
        // For example, with a soft limit of 256: six servers must fit in 192 descriptors, so each
        // may have at most 32.
        EXPECT_LE(per_server * 6, soft * 3 / 4) << soft;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low{256, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // When the hard limit is infinite, the raised limit is expected to be 1024; otherwise it is
    // the hard limit.
    EXPECT_EQ(raiseDescriptorLimit(), saved.rlim_max == RLIM_INFINITY ? 1024 : saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
