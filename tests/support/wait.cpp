/*
 * Polls a predicate every 5 ms until it holds or the watchdog time has passed.
 */
#include "support/wait.h"

#include <thread>

namespace testing_support {

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds watchdog) {
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // One last check, so a condition met during the final sleep still counts.
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testing_support
