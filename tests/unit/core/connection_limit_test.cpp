#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/connection_limit.h"

namespace {

TEST(ConnectionGate, AdmitsUpToItsLimitAndAgainAfterARelease) {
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
    EXPECT_EQ(gate.warnings(), 1u) << "one warning for one burst";

    held.pop_back();  // a connection ends
    EXPECT_EQ(gate.active(), 2u);
    ConnectionGate::Ticket again = gate.tryAdmit();
    EXPECT_TRUE(again);
    again.release();
    again.release();  // a second release gives nothing back twice
    EXPECT_EQ(gate.active(), 2u);
}

TEST(ConnectionGate, TicketsOutliveTheGateAndMovesCountOnce) {
    ConnectionGate::Ticket kept;
    {
        ConnectionGate gate("test server", 1, 3);
        ConnectionGate::Ticket first = gate.tryAdmit();
        kept = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(gate.active(), 1u);
        ConnectionGate::Ticket second = gate.tryAdmit();
        second = gate.tryAdmit();  // the replaced ticket gives its slot back
        EXPECT_EQ(gate.active(), 2u);
    }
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

// The limit follows the descriptor limit and leaves a reserve for files.
TEST(ServerConnectionLimit, LeavesAReserveBelowTheDescriptorLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (rlim_t soft : {rlim_t{128}, rlim_t{256}, rlim_t{1024}, rlim_t{4096}}) {
        if (soft > saved.rlim_max) {
            continue;
        }
        rlimit lowered{soft, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const size_t per_server = serverConnectionLimit();
        EXPECT_GE(per_server, 1u) << soft;
        EXPECT_LE(per_server * 6, soft * 3 / 4) << soft;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low{256, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(raiseDescriptorLimit(), saved.rlim_max == RLIM_INFINITY ? 1024 : saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
