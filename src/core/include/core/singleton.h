/*
 * Gives each type one process-wide instance, made lazily and destroyed through a traits type;
 * DefaultSingletonTraits makes it with new and ends it with delete. The constructor is deleted, so
 * instance() is the only way in.
 */
#pragma once

#include <atomic>
#include <memory>

template <typename T>
struct DefaultSingletonTraits {
    static T* New() { return new T(); }
    static void Delete(T* object) { delete object; }
};

// One process-wide object per type, created on first use. Creation happens
// under a spin lock with a double check; later calls only read valid_.
template <typename T, typename Traits = DefaultSingletonTraits<T> >
class Singleton {
public:
    Singleton() = delete;

    static T& instance() {
        if (valid_.load(std::memory_order_acquire)) {
            return *instance_;
        }
        // Spins until this caller sets the flag; the acquire pairs with the release stores below,
        // so the thread that gets the lock next sees instance_ as it was left.
        while (lock_.exchange(true, std::memory_order_acquire)) {
        }
        if (!instance_) {
            try {
                instance_ = std::shared_ptr<T>(Traits::New(), [](T* p) { Traits::Delete(p); });
            } catch (...) {
                // If New() throws, the lock is released before rethrowing; instance_ stays empty
                // and a later call tries again.
                lock_.store(false, std::memory_order_release);
                throw;
            }
            // Set only after instance_ holds the object, so a reader that sees true through the
            // acquire load above also sees the pointer.
            valid_.store(true, std::memory_order_seq_cst);
        }
        lock_.store(false, std::memory_order_release);
        return *instance_;
    }

private:
    static std::atomic<bool> lock_;
    static std::atomic<bool> valid_;
    static std::shared_ptr<T> instance_;
};

template <typename T, typename Traits>
std::atomic<bool> Singleton<T, Traits>::lock_{false};
template <typename T, typename Traits>
std::atomic<bool> Singleton<T, Traits>::valid_{false};
template <typename T, typename Traits>
std::shared_ptr<T> Singleton<T, Traits>::instance_;
