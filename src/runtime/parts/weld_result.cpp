/*
 * Holds the latest weld snapshot behind a shared pointer that is swapped under a mutex, so readers
 * keep an unchanging snapshot while publish replaces it. Each publish wakes the waiters in
 * waitFresh, and an ok flag is set together with the snapshot.
 */
#include "parts/weld_result.h"

#include <utility>

WeldResult::WeldResult() : current_(std::make_shared<const WeldSnapshot>()) {}

void WeldResult::publish(WeldSnapshot next, bool ok) {
    auto made = std::make_shared<WeldSnapshot>(std::move(next));
    std::shared_ptr<const WeldSnapshot> previous;  // freed after the lock
    {
        std::lock_guard<std::mutex> lock(mtx_);
        // A snapshot without plane targets keeps the previous pixel target.
        if (made->plane_target.target_point.empty()) {
            made->pixel_target = current_->pixel_target;
        }
        previous = std::exchange(current_, std::move(made));
        ok_ = ok;
    }
    published_.notify_all();
}

std::shared_ptr<const WeldSnapshot> WeldResult::snapshot() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return current_;
}

void WeldResult::clearOk() {
    std::lock_guard<std::mutex> lock(mtx_);
    ok_ = false;
}

bool WeldResult::firstTargetOrClearOk(WeldSensorPoint& target) {
    std::lock_guard<std::mutex> lock(mtx_);
    if (current_->plane_target.target_point.empty()) {
        ok_ = false;
        return false;
    }
    target = current_->plane_target.target_point.front();
    return true;
}

std::shared_ptr<const WeldSnapshot> WeldResult::waitFresh(double since, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mtx_);
    // Returns at once when the current stamp already reaches since; nullptr comes only on timeout.
    if (!published_.wait_for(lock, timeout, [&] { return current_->stamp >= since; })) {
        return nullptr;
    }
    return current_;
}
