// The laser on PWM pin 31: set-up, switching rules, duty handling, a missing
// output, and several threads switching it at once.
#include <mraa/mraa.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "peripheral/peripheral.h"
#include "sim/board.h"
#include "sim/sim.h"
#include "support/board_test_support.h"

using boardtest::BoardTest;
using boardtest::callsStartingWith;

namespace {

class LaserTest : public BoardTest {};

// Another context switches the output on at duty 0.4 first, so the test shows what the constructor
// changes: polarity and period are set, the output is switched off, and the duty is left at 0.4.
TEST_F(LaserTest, InitialisationSetsTheOutputUpAndSwitchesItOff) {
    // Left on by an earlier owner of the output.
    mraa_pwm_context other = mraa_pwm_init(31);
    mraa_pwm_enable(other, 1);
    mraa_pwm_write(other, 0.4f);
    {
        Peripheral::Laser laser;
        // The output is read inside the block, while the laser still holds its own context, so the
        // state seen is the one the constructor left.
        const sim::PwmOutput out = sim::Board::instance().pwm(31);
        EXPECT_EQ(out.polarity, 0);
        EXPECT_EQ(out.period_us, 1000);
        EXPECT_FALSE(out.enabled);
        EXPECT_FLOAT_EQ(out.duty, 0.4f) << "the duty is not written at initialisation";
        EXPECT_FALSE(laser.status());
    }
    // Leaving the block destroys the laser; only the context opened by the test is still open, so
    // exactly one handle remains.
    EXPECT_EQ(sim::Board::instance().pwm(31).open_handles, 1) << "the laser closed its own context only";
    mraa_pwm_close(other);
}

TEST_F(LaserTest, OpeningTwiceEnablesOnceAndClosingAnOffLaserDoesNothing) {
    Peripheral::Laser laser;
    EXPECT_EQ(laser.close(), 0);
    // elapsedTime stays 0 until a switch-on has been followed by a switch-off.
    EXPECT_EQ(laser.elapsedTime(), 0.0) << "before any switch";
    EXPECT_EQ(laser.open(), 0);
    EXPECT_EQ(laser.open(), 0);
    EXPECT_TRUE(laser.status());
    EXPECT_EQ(laser.elapsedTime(), 0.0) << "switched on, not yet off";
    // The second open sees the output already enabled and writes no enable, so only one enable
    // call is recorded.
    EXPECT_EQ(callsStartingWith("mraa_pwm_enable 31 1").size(), 1u);
    EXPECT_EQ(laser.close(), 0);
    EXPECT_EQ(laser.close(), 0);
    EXPECT_FALSE(laser.status());
    // One switch-off at initialisation is skipped (already off), one here.
    EXPECT_EQ(callsStartingWith("mraa_pwm_enable 31 0").size(), 1u);
    // Only the sign is checked after the full on-off cycle, because the time it reports depends on
    // scheduling.
    EXPECT_GE(laser.elapsedTime(), 0.0);
}

// status reads the output on the board, so an enable made through another context shows as on, and
// open then adds no enable call.
TEST_F(LaserTest, AnOutputEnabledElsewhereIsSeenAndNotEnabledAgain) {
    Peripheral::Laser laser;
    mraa_pwm_context other = mraa_pwm_init(31);
    mraa_pwm_enable(other, 1);
    EXPECT_TRUE(laser.status());
    const size_t enables_before = callsStartingWith("mraa_pwm_enable 31 1").size();
    EXPECT_EQ(laser.open(), 0);
    EXPECT_EQ(callsStartingWith("mraa_pwm_enable 31 1").size(), enables_before);
    mraa_pwm_close(other);
}

TEST_F(LaserTest, TheDutyIsPassedUnchangedAndKeptOnlyWhenAccepted) {
    Peripheral::Laser laser;
    EXPECT_EQ(laser.setBrightness(0.5f), 0);
    EXPECT_EQ(laser.getBrightness(), 0.5f);
    EXPECT_EQ(laser.setBrightness(1.5f), MRAA_ERROR_INVALID_PARAMETER);
    // The trailing space keeps the prefix from matching longer numbers such as 1.55.
    EXPECT_EQ(callsStartingWith("mraa_pwm_write 31 1.5 ").size(), 1u) << "passed to the board unchanged";
    EXPECT_EQ(laser.getBrightness(), 0.5f) << "an out-of-range duty leaves it unchanged";
    EXPECT_FALSE(laser.status()) << "the duty is set while the laser is off";
}

// 0.2f widened to double is 0.20000000298..., just above 0.2, so it is not raised, while 0.19f is
// below and is; a duty read back as any other value near 0.2 could flip that case.
TEST_F(LaserTest, TheDutyReadsBackAsTheFloatWrittenForTheSwitchOnRule) {
    // Switching on raises a duty of at most 0.2 (compared as double) to 0.7:
    // that needs the duty read back bit for bit as written.
    const struct {
        float duty;
        bool raised;
    } cases[] = {{0.0f, true}, {0.19f, true}, {0.2f, false}, {0.5f, false}};
    Peripheral::Laser laser;
    for (const auto& c : cases) {
        ASSERT_EQ(laser.setBrightness(c.duty), 0);
        // Widened to double exactly as the switch-on rule compares it.
        const double read = laser.getBrightness();
        EXPECT_EQ(read <= 0.2, c.raised) << c.duty;
    }
}

TEST_F(LaserTest, AMissingOutputIsLoggedOnceAndEveryCallFailsWithoutACrash) {
    // Marking pin 31 as missing makes every PWM call on it fail from construction on.
    resetBoard({{"board", {{"missing_pins", {31}}}}});
    const size_t logged_before = boardtest::peripheralLog().size();
    {
        Peripheral::Laser laser;
        EXPECT_EQ(laser.init(), -1);
        EXPECT_NE(laser.open(), 0);
        EXPECT_FALSE(laser.status());
        EXPECT_EQ(laser.close(), 0) << "off is off";
        EXPECT_NE(laser.setBrightness(0.5f), 0);
        EXPECT_EQ(laser.getBrightness(), -1.0f);
        EXPECT_NE(laser.deinit(), 0);
    }
    auto lines = boardtest::peripheralLog();
    // Log lines from before this test are cut off, so the counts below cover only this laser.
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(logged_before));
    // Once from the constructor, once from the explicit init() above.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Laser device 31 init failed! "), 2);
    // No other failing call in the block writes a log line; only the two init attempts do.
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(LaserTest, ConcurrentSwitchingNeverEnablesOrDisablesTwiceInARow) {
    Peripheral::Laser laser;
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    // Each thread counts itself in and spins until all four are ready, so their switching starts
    // together.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&laser, &ready, t] {
            // All four start together, so their switches overlap.
            ++ready;
            while (ready.load() < 4) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 300; ++i) {
                // Threads with even and odd t start on opposite switches, so opens and closes from
                // different threads collide.
                if ((i + t) % 2 == 0) {
                    laser.open();
                } else {
                    laser.close();
                }
                // Each thread writes its own duty, 0, 0.25, 0.5 or 0.75, racing the others.
                laser.setBrightness(0.25f * static_cast<float>(t));
                laser.getBrightness();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Each switch looks at the output and changes it under one lock, so the
    // enables alternate.
    std::string last;
    // Two equal calls in a row would mean two enables or two disables without the opposite switch
    // between them.
    for (const std::string& call : callsStartingWith("mraa_pwm_enable 31 ")) {
        EXPECT_NE(call, last);
        last = call;
    }
    // Whatever order the threads finished in, the laser's status must match the board's output.
    EXPECT_EQ(laser.status(), sim::Board::instance().pwm(31).enabled);
}

}  // namespace
