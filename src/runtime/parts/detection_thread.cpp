/*
 * Runs a caller's body on its own thread after naming the thread, pinning it to the given CPU and
 * logging its start. stop clears running_, releases one wake-up so a body blocked on wake_ can see
 * the flag, and joins; the destructor does the same.
 */
#include "parts/detection_thread.h"

#include <utility>

#include "core/core.h"
#include "core/thread_name.h"
#include "global/global.h"

DetectionThread::DetectionThread(const char* name, int cpu, LoggedName logged, std::ptrdiff_t wake_ups)
    : name_(name), cpu_(cpu), logged_(logged), wake_(wake_ups) {}

DetectionThread::~DetectionThread() {
    stop();
}

void DetectionThread::start(std::function<void()> body) {
    thread_ = std::thread([this, body = std::move(body)] { run(body); });
}

void DetectionThread::stop() {
    running_ = false;
    wake_.release();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void DetectionThread::run(const std::function<void()>& body) {
    const std::string given = setThreadName(name_.c_str());
    // Given logs the name setThreadName returned rather than the one asked for.
    const std::string& logged = logged_ == LoggedName::Given ? given : name_;
    if (set_cpu_affinity(cpu_) == 0) {
        LOG_INFO(kMainLogger, "Vision detect thread set cpu {} affinity successful!", cpu_);
    } else {
        LOG_WARNING(kMainLogger, "Vision detect thread set cpu {} affinity failed!", cpu_);
    }
    LOG_INFO(kMainLogger, "Thread start: {}", logged);
    body();
    LOG_INFO(kMainLogger, "Thread exit: {}", logged);
}
