#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/request_deadline.h"

namespace {

using Clock = RequestDeadline::Clock;
using std::chrono::milliseconds;

// What a peer does at a moment of its connection's life.
struct Step {
    enum Kind { kHeader, kBody, kBytes, kEnd } kind;
    long at_ms;
    size_t bytes = 0;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    long past_at_ms;  // when the server finds the peer past its bound; -1: never
};

// Plays the steps as a server would: its timer fires at every nextCheck()
// that falls before the next step, and once more after the last one.
long play(const std::vector<Step>& steps, const RequestBounds& bounds = {}) {
    const Clock::time_point t0{};
    RequestDeadline deadline(bounds);
    auto checkUntil = [&](Clock::time_point until) -> long {
        while (deadline.running() && deadline.nextCheck() <= until) {
            const Clock::time_point at = deadline.nextCheck();
            if (deadline.pastBound(at)) {
                return std::chrono::duration_cast<milliseconds>(at - t0).count();
            }
        }
        return -1;
    };
    for (const Step& step : steps) {
        const Clock::time_point at = t0 + milliseconds(step.at_ms);
        const long past = checkUntil(at);
        if (past >= 0) {
            return past;
        }
        switch (step.kind) {
            case Step::kHeader: deadline.beginHeader(at); break;
            case Step::kBody: deadline.beginBody(at); break;
            case Step::kBytes: deadline.moved(step.bytes); break;
            case Step::kEnd: deadline.end(); break;
        }
    }
    return checkUntil(t0 + std::chrono::hours(1));
}

// A body of `total` bytes in reads of `chunk` bytes at `rate` bytes a second,
// from `from_ms`; then the request ends, unless `ends` is false. After
// `pause_after` bytes (when not 0) the peer pauses for `pause_ms`.
std::vector<Step> steadyBody(long from_ms, size_t total, size_t chunk, double rate, bool ends = true,
                             size_t pause_after = 0, long pause_ms = 0) {
    std::vector<Step> steps{{Step::kBody, from_ms}};
    size_t sent = 0;
    long paused = 0;
    while (sent < total) {
        const size_t n = std::min(chunk, total - sent);
        if (pause_after > 0 && sent < pause_after && sent + n >= pause_after) {
            paused = pause_ms;
        }
        sent += n;
        steps.push_back({Step::kBytes, from_ms + paused + static_cast<long>(1000.0 * sent / rate), n});
    }
    if (ends) {
        steps.push_back({Step::kEnd, steps.back().at_ms});
    }
    return steps;
}

// A body that moves as a full send buffer lets it go: `burst` bytes every
// `every_ms`, `count` times.
std::vector<Step> bursts(size_t burst, long every_ms, int count) {
    std::vector<Step> steps{{Step::kBody, 0}};
    for (int i = 0; i < count; ++i) {
        steps.push_back({Step::kBytes, 100 + i * every_ms, burst});
    }
    steps.push_back({Step::kEnd, steps.back().at_ms});
    return steps;
}

// One byte every `every_ms` from `from_ms`, in a body of its own or, when
// `begins` is false, going on with the body before it.
std::vector<Step> trickle(long from_ms, long every_ms, int bytes, bool begins = true) {
    std::vector<Step> steps;
    if (begins) {
        steps.push_back({Step::kBody, from_ms});
    }
    for (int i = 1; i <= bytes; ++i) {
        steps.push_back({Step::kBytes, from_ms + i * every_ms, 1});
    }
    return steps;
}

// The same steps going on with the body before them.
std::vector<Step> goingOn(std::vector<Step> steps) {
    steps.erase(steps.begin());
    return steps;
}

template <typename... More>
std::vector<Step> join(std::vector<Step> first, const More&... more) {
    (first.insert(first.end(), more.begin(), more.end()), ...);
    return first;
}

TEST(RequestDeadline, BoundsHeadersAndBodiesAsPeersSendThem) {
    // Default bounds: a header within 10 s, a body at 1024 bytes a second
    // from its beginning, judged every 10 s, with a stall of up to 10 s
    // and up to 10 s worth of bytes behind the rate forgiven.
    const std::vector<Case> cases = {
        {"nothing begun is never bounded", {}, -1},
        {"a header whole in time, then a quick body",
         join(std::vector<Step>{{Step::kHeader, 0}}, steadyBody(9000, 100000, 4096, 1e6)), -1},
        {"a header that stops after its first byte", {{Step::kHeader, 0}}, 10000},
        {"a header begun late is bounded from its own first byte",
         {{Step::kHeader, 5000}}, 15000},
        {"one byte of body every 5 s", trickle(0, 5000, 100), 20000},
        {"one byte of body every 20 s", trickle(2000, 20000, 100), 12000},
        {"12 MB at 0.5 MB/s in 64 KiB reads", steadyBody(0, 12000000, 65536, 500000), -1},
        {"12 MB at 0.5 MB/s in 1 KiB reads", steadyBody(0, 12000000, 1024, 500000), -1},
        {"just above the rate", steadyBody(0, 200000, 512, 1100), -1},
        {"just below the rate", steadyBody(0, 200000, 512, 900), 90000},
        {"a quick first megabyte, then nothing: its credit is capped",
         {{Step::kBody, 0}, {Step::kBytes, 500, 1000000}}, 140000},
        {"a quick first megabyte, a minute's stall, then 2 KiB/s",
         join(std::vector<Step>{{Step::kBody, 0}, {Step::kBytes, 500, 1000000}},
              goingOn(steadyBody(60000, 100000, 512, 2048))),
         -1},
        {"64 KiB at once every 30 s, as a loopback peer reading 2 KiB/s takes it",
         bursts(64 * 1024, 30000, 20), -1},
        {"4 KiB/s for 10 s, then nothing", steadyBody(0, 40960, 1024, 4096, false), 50000},
        {"2 KiB/s with one pause of 7 s", steadyBody(0, 100000, 512, 2048, true, 30000, 7000), -1},
        {"2 KiB/s with one pause of 9 s at its start", steadyBody(0, 100000, 512, 2048, true, 1, 9000), -1},
        {"1.1 KiB/s with one pause of 12 s", steadyBody(0, 100000, 512, 1126, false, 20000, 12000), 30000},
        {"256 KiB at once every 60 s", bursts(256 * 1024, 60000, 10), -1},
        {"2 KiB/s, then a byte every 5 s", join(steadyBody(0, 20480, 512, 2048, false), trickle(10000, 5000, 100, false)),
         40000},
        {"several requests, each whole in time, idle between them",
         join(std::vector<Step>{{Step::kHeader, 0}}, steadyBody(100, 50000, 4096, 1e5),
              std::vector<Step>{{Step::kHeader, 60000}}, steadyBody(60100, 50000, 4096, 1e5)),
         -1},
        {"a request after a whole one stops in its header",
         join(std::vector<Step>{{Step::kHeader, 0}}, steadyBody(100, 50000, 4096, 1e5),
              std::vector<Step>{{Step::kHeader, 60000}}),
         70000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(play(c.steps), c.past_at_ms) << c.name;
    }
}

TEST(RequestDeadline, ShortBoundsForTestsScaleTheSame) {
    const RequestBounds bounds{milliseconds(500), 1000, milliseconds(1000)};
    EXPECT_EQ(play({{Step::kHeader, 0}}, bounds), 500);
    EXPECT_EQ(play(trickle(0, 400, 50), bounds), 2000);
    EXPECT_EQ(play(steadyBody(0, 2000000, 65536, 500000), bounds), -1);
}

TEST(RequestDeadline, ALateCheckAsksTheRateOverTheWholeTime) {
    const Clock::time_point t0{};
    RequestDeadline on_time;
    on_time.beginBody(t0);
    on_time.moved(15 * 1024);
    EXPECT_FALSE(on_time.pastBound(t0 + std::chrono::seconds(10)));

    RequestDeadline late;
    late.beginBody(t0);
    late.moved(15 * 1024);
    EXPECT_TRUE(late.pastBound(t0 + std::chrono::seconds(30))) << "15 KiB in 30 s is below 1 KiB/s";
}

TEST(RequestDeadline, PastStaysUntilTheNextRequestBegins) {
    const Clock::time_point t0{};
    RequestDeadline deadline;
    deadline.beginHeader(t0);
    EXPECT_TRUE(deadline.inHeader());
    ASSERT_TRUE(deadline.pastBound(t0 + std::chrono::seconds(11)));
    deadline.beginBody(t0 + std::chrono::seconds(11));  // the header came whole at last
    EXPECT_FALSE(deadline.pastBound(t0 + std::chrono::seconds(12)));
    deadline.moved(1);
    EXPECT_FALSE(deadline.pastBound(t0 + std::chrono::seconds(21))) << "behind, but within the grace";
    ASSERT_TRUE(deadline.pastBound(t0 + std::chrono::seconds(31))) << "and then nothing for a window";
    EXPECT_TRUE(deadline.pastBound(t0 + std::chrono::seconds(31)));
    deadline.moved(1000000);
    EXPECT_TRUE(deadline.pastBound(t0 + std::chrono::seconds(32))) << "bytes after the verdict do not undo it";
    deadline.end();
    EXPECT_FALSE(deadline.running());
    EXPECT_FALSE(deadline.pastBound(t0 + std::chrono::hours(1)));
}

}  // namespace
