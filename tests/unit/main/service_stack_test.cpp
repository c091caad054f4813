// The order in which the daemon's services start and end.
#include "service_stack.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Events = std::vector<std::string>;

// A service that writes what happens to it, and can be made to fail at any
// step.
struct Faults {
    // Makes the factory in run return nullptr instead of building a service, so the stack sees a
    // creation that produced nothing; the other three flags act inside RecordingService itself.
    bool refuse_start = false;  // the creation gives no service
    bool throw_on_start = false;
    bool throw_on_stop = false;
    bool throw_on_join = false;
};

// Every step appends "<step> <name>" to one shared list, so the order of creation, start, stop,
// join and destruction across all services can be compared as a single sequence.
class RecordingService : public Service {
public:
    RecordingService(std::string name, Events& events, Faults faults)
        : name_(std::move(name)), events_(events), faults_(faults) {
        // Throws before recording its start, so a service that fails here never logs "start" and
        // is never stopped, joined or released.
        if (faults_.throw_on_start) {
            throw std::runtime_error("cannot bind");
        }
        events_.push_back("start " + name_);
    }
    // Destruction is logged as "release", which lets the expected lists show each service
    // destroyed right after its own join.
    ~RecordingService() override { events_.push_back("release " + name_); }
    void requestStop() override {
        events_.push_back("stop " + name_);
        // The stop is recorded before the throw, so a failing stop still shows in the sequence.
        if (faults_.throw_on_stop) {
            throw std::runtime_error("stop failed");
        }
    }
    void join() override {
        events_.push_back("join " + name_);
        if (faults_.throw_on_join) {
            throw std::runtime_error("join failed");
        }
    }

private:
    std::string name_;
    // Refers to the list owned by run or the test; the stack lives in an inner block or is
    // declared after the list, so every release is recorded while the list exists.
    Events& events_;
    Faults faults_;
};

// One scenario: the faults of each service, the status expected from stack.status() and the
// complete event sequence.
struct Case {
    const char* what;
    std::vector<Faults> services;  // one per service, in start-up order
    int status;
    Events events;
};

// Starts one service per Faults entry and records "unwind" just before the block closes, so every
// entry after "unwind" comes from the stack's destructor.
Events run(const Case& c, int& status) {
    Events events;
    {
        ServiceStack stack;
        for (size_t i = 0; i < c.services.size(); ++i) {
            // Names follow the index: 0 gives "A" and 2 gives "C".
            const std::string name(1, static_cast<char>('A' + i));
            const Faults faults = c.services[i];
            // The factory captures these loop locals by reference, so it must run before the
            // iteration ends, as the "create" entries placed straight in sequence require.
            stack.start<RecordingService>(name, [&]() -> std::unique_ptr<RecordingService> {
                events.push_back("create " + name);
                if (faults.refuse_start) {
                    return nullptr;
                }
                return std::make_unique<RecordingService>(name, events, faults);
            });
        }
        // Read while every started service is still held, before the destructor tears them down.
        status = stack.status();
        events.push_back("unwind");
    }
    return events;
}

// Positional order follows Faults: refuse_start, throw_on_start, throw_on_stop, throw_on_join.
const Faults ok{};
const Faults refused{true, false, false, false};
const Faults throws_at_start{false, true, false, false};
const Faults throws_at_stop{false, false, true, false};
const Faults throws_at_join{false, false, false, true};

// Across the cases, a refused or throwing start stops any further creation and gives status 1,
// while a throw from stop or join keeps status 0 and skips no later stop, join or release.
const Case kCases[] = {
    {"all start: every one asked to stop in start-up order, then joined and released from the back",
     {ok, ok, ok},
     0,
     {"create A", "start A", "create B", "start B", "create C", "start C", "unwind", "stop A", "stop B", "stop C",
      "join C", "release C", "join B", "release B", "join A", "release A"}},
    {"the first refuses: nothing else is made",
     {refused, ok, ok},
     1,
     {"create A", "unwind"}},
    {"the third refuses: the two before stop in reverse, the fourth is never made",
     {ok, ok, refused, ok},
     1,
     {"create A", "start A", "create B", "start B", "create C", "unwind", "stop A", "stop B", "join B", "release B",
      "join A", "release A"}},
    {"the second throws as it starts: the first stops",
     {ok, throws_at_start, ok},
     1,
     {"create A", "start A", "create B", "unwind", "stop A", "join A", "release A"}},
    {"one throws while asked to stop: the others are still asked, joined and released",
     {ok, throws_at_stop, ok},
     0,
     {"create A", "start A", "create B", "start B", "create C", "start C", "unwind", "stop A", "stop B", "stop C",
      "join C", "release C", "join B", "release B", "join A", "release A"}},
    {"one throws while joined: it is released and the ones before it still end",
     {ok, throws_at_join, ok},
     0,
     {"create A", "start A", "create B", "start B", "create C", "start C", "unwind", "stop A", "stop B", "stop C",
      "join C", "release C", "join B", "release B", "join A", "release A"}},
};

TEST(ServiceStack, StartsInOrderAndEndsInTwoPhasesFromTheBack) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Starts at -1 so a run that never assigned it matches neither 0 nor 1.
        int status = -1;
        EXPECT_EQ(run(c, status), c.events);
        EXPECT_EQ(status, c.status);
    }
}

// This factory logs no "create", so the list holds only service events; the second unwind must add
// nothing, and the stack is empty afterwards.
TEST(ServiceStack, UnwindingTwiceEndsEachServiceOnce) {
    Events events;
    ServiceStack stack;
    stack.start<RecordingService>("A", [&] { return std::make_unique<RecordingService>("A", events, ok); });
    stack.unwind();
    stack.unwind();
    EXPECT_EQ(events, (Events{"start A", "stop A", "join A", "release A"}));
    EXPECT_EQ(stack.size(), 0u);
}

}  // namespace
