/*
 * Support for the board tests. It keeps a fresh simulated board per test, reads the simulator's
 * event lines as parsed board-library calls, and catches the "Peripheral" logger's messages in an
 * added sink. The sink is attached during static initialisation, on the logger that Core returns.
 * peripheralLog logs a unique marker, polls the sink until that marker appears, and returns the
 * other lines collected so far.
 */
#include "support/board_test_support.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "core/core.h"
#include "sim/board.h"
#include "sim/sim.h"
#include "support/temp_dir.h"

namespace boardtest {

namespace {

// The work space of the test process lives in a temporary directory; built
// before the logging, so gone only after it has shut down. The board keeps
// its state in memory only.
const testing_support::ProcessWorkspace workspace("brontal-board-test");
// The comma expression runs unsetenv during static initialisation, before main starts.
const bool sim_in_memory = (::unsetenv("BRONTAL_SIM"), true);

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

protected:
    // base_sink calls this with its mutex_ held, the same mutex lines() locks, so appending and
    // copying never overlap.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

std::shared_ptr<CaptureSink> captureSink() {
    // A function-local static, so the sink is created and attached only once, on the first call.
    static std::shared_ptr<CaptureSink> sink = [] {
        auto s = std::make_shared<CaptureSink>();
        Core::instance().getLogger("Peripheral")->sinks().push_back(s);
        return s;
    }();
    return sink;
}
// Attaches the sink at start-up, so messages logged before the first peripheralLog are caught too.
const bool sink_installed = (captureSink(), true);

}  // namespace

// Lines read as TIME CATEGORY TEXT, and only the mraa category is kept. For example, "1.5 mraa
// gpio_write 3 1" gives time 1.5 and text "gpio_write 3 1".
std::vector<Event> calls() {
    std::vector<Event> parsed;
    for (const std::string& line : sim::events()) {
        std::istringstream in(line);
        Event e{};
        std::string category;
        in >> e.time >> category;
        if (category != "mraa") {
            continue;
        }
        std::getline(in >> std::ws, e.text);
        parsed.push_back(e);
    }
    return parsed;
}

std::vector<std::string> callsStartingWith(const std::string& prefix) {
    std::vector<std::string> found;
    for (const Event& e : calls()) {
        // If the text is shorter than the prefix, only the existing characters are compared, so it
        // does not match.
        if (e.text.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(e.text);
        }
    }
    return found;
}

void BoardTest::resetBoard(const nlohmann::json& description) {
    sim::setDescription(description);
    // Reset runs after the new description is set, and the events are cleared last so calls()
    // starts empty.
    sim::Board::instance().reset();
    sim::clearEvents();
}

std::vector<std::string> peripheralLog() {
    // The back end is one FIFO thread: once a marker is through, so is all before it.
    static int serial = 0;
    const std::string marker = "test-marker-" + std::to_string(++serial);
    Core::instance().getLogger("Peripheral")->info(marker);
    // Polls up to 1000 times at 5 ms intervals, about five seconds, before failing the test.
    for (int i = 0; i < 1000; ++i) {
        const auto lines = captureSink()->lines();
        bool through = false;
        std::vector<std::string> logged;
        for (const std::string& line : lines) {
            through = through || line == marker;
            // Every marker is dropped from the result, including those of earlier calls.
            if (line.rfind("test-marker-", 0) != 0) {
                logged.push_back(line);
            }
        }
        if (through) {
            return logged;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the logger's back end did not write the marker";
    // On timeout, the raw lines are returned with the markers still in them.
    return captureSink()->lines();
}

}  // namespace boardtest
