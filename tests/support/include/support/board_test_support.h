#pragma once
// Shared set-up of the board tests: a fresh simulated board per test, the
// event log as parsed lines, and the "Peripheral" log lines as they arrive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace boardtest {

struct Event {
    double time;       // monotonic seconds
    std::string text;  // the call, its arguments and its result
};

// The board-library calls logged since the last reset, in order.
std::vector<Event> calls();
// Those whose text starts with prefix.
std::vector<std::string> callsStartingWith(const std::string& prefix);

// Each test starts from a board built from the given description.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override { resetBoard(nlohmann::json::object()); }
    static void resetBoard(const nlohmann::json& description);
};

// Lines of the "Peripheral" logger written so far (waits until the logger's
// back end has written everything logged before the call).
std::vector<std::string> peripheralLog();

}  // namespace boardtest
