#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
// about to block. Repeated many times, a lost wake-up would hang the join.
TEST(CountingSemaphore, NoLostWakeUpInARace) {
    for (int round = 0; round < 2000; ++round) {
        counting_semaphore<1> sem(0);
        std::atomic<bool> stop{false};
        std::thread waiter([&] {
            while (true) {
                sem.acquire();
                if (stop) {
                    return;
                }
            }
        });
        sem.release();
        stop = true;
        sem.release();
        waiter.join();
    }
}
