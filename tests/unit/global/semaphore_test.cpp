#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "global/semaphore.h"

using namespace std::chrono_literals;

TEST(CountingSemaphore, ReleasesAreCountedBeyondTheBound) {
    counting_semaphore<1> sem(1);
    sem.acquire();  // the initial unit passes at once
    sem.release();
    sem.release();
    sem.release();
    std::atomic<int> passed{0};
    std::thread t([&] {
        for (int i = 0; i < 3; ++i) {
            sem.acquire();
            ++passed;
        }
    });
    t.join();
    EXPECT_EQ(passed, 3);
}

TEST(CountingSemaphore, ClearBlocksUntilTheNextRelease) {
    counting_semaphore<1> sem(1);
    sem.release();
    sem.clear();
    std::atomic<bool> acquired{false};
    std::thread t([&] {
        sem.acquire();
        acquired = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(acquired);
    sem.release();
    t.join();
    EXPECT_TRUE(acquired);
}

// The stop path of a runtime: one release must wake a waiter that is just
// about to block. Each round gives the waiter a generous, bounded time, so a
// lost wake-up fails the test (and is then undone by further releases)
// instead of hanging it until the ctest time-out.
TEST(CountingSemaphore, NoLostWakeUpInARace) {
    struct Round {
        counting_semaphore<1> sem{0};
        std::atomic<int> acquired{0};
        std::promise<void> done;
    };
    constexpr int kRounds = 2000;
    constexpr int kUnits = 2;
    int lost = 0;
    for (int round = 0; round < kRounds && lost == 0; ++round) {
        auto r = std::make_shared<Round>();
        std::future<void> finished = r->done.get_future();
        std::thread waiter([r] {
            for (int i = 0; i < kUnits; ++i) {
                r->sem.acquire();
                ++r->acquired;
            }
            r->done.set_value();
        });
        // Released while the waiter starts, tests the count and blocks.
        for (int i = 0; i < kUnits; ++i) {
            r->sem.release();
            if (round % 2 == 0) {
                std::this_thread::yield();
            }
        }
        if (finished.wait_for(10s) != std::future_status::ready) {
            ++lost;
            ADD_FAILURE() << "round " << round << ": the waiter missed a release, " << r->acquired
                          << " of " << kUnits << " units taken";
            for (int extra = 0; extra < 1000 && finished.wait_for(10ms) != std::future_status::ready; ++extra) {
                r->sem.release();
            }
        }
        if (finished.wait_for(0s) == std::future_status::ready) {
            waiter.join();
        } else {
            waiter.detach();  // it holds its round; the failure is reported
        }
        EXPECT_EQ(r->acquired.load(), kUnits) << "round " << round;
    }
    EXPECT_EQ(lost, 0);
}

// A shot's wait for its frames: a unit released in time is taken, an empty
// count gives up after the time-out and takes nothing.
TEST(CountingSemaphore, TimedAcquire) {
    counting_semaphore<1> sem(0);
    EXPECT_FALSE(sem.try_acquire_for(10ms));
    EXPECT_EQ(sem.available(), 0);

    sem.release();
    sem.release();
    EXPECT_TRUE(sem.try_acquire_for(0ms));  // a unit already there needs no wait
    EXPECT_EQ(sem.available(), 1);
    EXPECT_TRUE(sem.try_acquire_for(30s));
    EXPECT_EQ(sem.available(), 0);

    std::thread releaser([&] { sem.release(); });
    EXPECT_TRUE(sem.try_acquire_for(30s));  // woken by the release, long before the deadline
    releaser.join();
    EXPECT_EQ(sem.available(), 0);
    EXPECT_FALSE(sem.try_acquire_for(1ms));
}
