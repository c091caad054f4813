#pragma once
// A runtime's detection thread: it names itself, pins itself to its CPU,
// says so in the log, runs the runtime's body and logs its end. The body
// loops while running() holds and waits on wake() between passes; the
// frame queues release wake() once per frame.
//
// Invariant: the loop flag is set from construction until the first stop()
// and never set again, so a stop() that comes before the thread has run its
// body still ends it (the body finds the flag clear, or the extra wake-up,
// at its first test). stop() returns only once the thread has ended; a
// second stop() (or one without a start) finds nothing to join.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "global/semaphore.h"

class DetectionThread {
public:
    // Which name "Thread start: {}" and "Thread exit: {}" give: the one asked
    // for, or the one the system gave the thread (at most 15 characters).
    enum class LoggedName { Asked, Given };

    // `wake_ups`: how many passes the body may begin before the first frame.
    DetectionThread(const char* name, int cpu, LoggedName logged, std::ptrdiff_t wake_ups);
    // Stops the thread if it still runs.
    ~DetectionThread();
    DetectionThread(const DetectionThread&) = delete;
    DetectionThread& operator=(const DetectionThread&) = delete;

    // Starts the thread, which runs `body` once between its opening and
    // closing lines. At most one start.
    void start(std::function<void()> body);
    // Clears the loop flag, releases wake() once and joins.
    void stop();

    // The body's loop condition.
    bool running() const { return running_; }
    // Released once per frame queued for the body (and once by stop()).
    counting_semaphore<1>& wake() { return wake_; }
    // Started and not yet joined.
    bool joinable() const { return thread_.joinable(); }

private:
    void run(const std::function<void()>& body);

    const std::string name_;
    const int cpu_;
    const LoggedName logged_;
    counting_semaphore<1> wake_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};
