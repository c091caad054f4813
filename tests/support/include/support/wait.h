#pragma once
// Waiting for an event (a file, a port, a log line, a state) with a deadline
// that only a hung test reaches: the deadline is a watchdog, not a claim
// about how fast anything is.

#include <chrono>
#include <functional>

namespace testing_support {

constexpr std::chrono::milliseconds kWatchdog{30000};

// Polls the predicate until it holds; false when the watchdog ran out first.
bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds watchdog = kWatchdog);

}  // namespace testing_support
