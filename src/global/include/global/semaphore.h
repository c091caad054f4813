#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

// Counts wake-ups not yet consumed; the template bound is not enforced, so
// several releases before an acquire are all kept.
template <std::ptrdiff_t LeastMaxValue = 1>
class counting_semaphore {
public:
    explicit counting_semaphore(std::ptrdiff_t desired) : counter_(desired) {}
    counting_semaphore(const counting_semaphore&) = delete;
    counting_semaphore& operator=(const counting_semaphore&) = delete;

    void acquire() {
        std::unique_lock<std::mutex> lock(mtx_);
        cv_.wait(lock, [this] { return counter_.load() > 0; });
        --counter_;
    }

    // Takes a unit when one comes within `timeout`; false, with nothing taken,
    // when the time runs out first. Waits on a clock that never jumps.
    template <class Rep, class Period>
    bool try_acquire_for(const std::chrono::duration<Rep, Period>& timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> lock(mtx_);
        if (!cv_.wait_until(lock, deadline, [this] { return counter_.load() > 0; })) {
            return false;
        }
        --counter_;
        return true;
    }

    // The count rises under the mutex, so a waiter that has just seen 0 and
    // is about to block cannot miss this wake-up.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            ++counter_;
        }
        cv_.notify_one();
    }

    void clear() { counter_.store(0); }

    // Wake-ups not yet consumed.
    std::ptrdiff_t available() const { return counter_.load(); }

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    std::atomic<std::ptrdiff_t> counter_;
};

class SpinLock {
public:
    void lock() {
        while (locked.test_and_set(std::memory_order_acquire)) {
        }
    }
    bool try_lock() { return !locked.test_and_set(std::memory_order_acquire); }
    void unlock() { locked.clear(std::memory_order_release); }

private:
    std::atomic_flag locked = ATOMIC_FLAG_INIT;
};
