// The three status LEDs on GPIO 40, 15 and 13.
#include <mraa/mraa.h>

#include <string>

#include "peripheral/peripheral.h"
#include "sim/board.h"
#include "sim/sim.h"
#include "support/board_test_support.h"

using boardtest::BoardTest;
using boardtest::calls;
using boardtest::callsStartingWith;

namespace {

class LedTest : public BoardTest {};

TEST_F(LedTest, InitialisationMakesTheThreePinsOutputs) {
    Peripheral::Led led;
    for (int pin : {40, 15, 13}) {
        // Each pin is configured as an output and holds exactly one open handle, the one the Led
        // holds.
        EXPECT_TRUE(sim::Board::instance().gpio(pin).output) << pin;
        EXPECT_EQ(sim::Board::instance().gpio(pin).open_handles, 1) << pin;
    }
}

TEST_F(LedTest, EachColourNameDrivesItsOwnPinOnly) {
    const struct {
        std::string colour;
        int level;
        // A null entry means the colour name is not matched, so nothing may be written.
        const char* expected_write;  // nullptr: nothing written
    } cases[] = {
        {"YELLOW", 0, "mraa_gpio_write 40 0 -> 0"},
        {"GREEN", 0, "mraa_gpio_write 15 0 -> 0"},
        {"RED", 1, "mraa_gpio_write 13 1 -> 0"},
        {"RED", 5, "mraa_gpio_write 13 5 -> 0"},
        {"green", 0, nullptr},
        {"", 0, nullptr},
        {"YELLOW ", 0, nullptr},
    };
    Peripheral::Led led;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colour + " " + std::to_string(c.level));
        // Events are cleared per case, so only this call's writes are counted.
        sim::clearEvents();
        // setLed returns 0 even for an unknown name; the level, such as 5, is passed to the pin
        // unchanged.
        EXPECT_EQ(led.setLed(c.colour, c.level), 0);
        const auto writes = callsStartingWith("mraa_gpio_write");
        if (c.expected_write == nullptr) {
            EXPECT_TRUE(writes.empty());
        } else {
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0], c.expected_write);
        }
    }
    led.setLed("GREEN", 0);
    const auto leds = sim::Board::instance().state()["leds"];
    // GREEN was written 0 and shows lit, while RED was last written 5 and shows dark, so 0 is the
    // lit level.
    EXPECT_EQ(leds["GREEN"], "lit");
    EXPECT_EQ(leds["RED"], "dark");
}

// Pins are set up in the order 40, 15, 13 and setup stops at the first failure: 40 becomes an
// output, 13 is never set.
TEST_F(LedTest, AMissingPinFailsInitAndLeavesTheLaterPinsInputs) {
    resetBoard({{"board", {{"missing_pins", {15}}}}});
    Peripheral::Led led;
    EXPECT_EQ(led.init(), MRAA_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(sim::Board::instance().gpio(40).output);
    EXPECT_FALSE(sim::Board::instance().gpio(13).output);
    // The missing pin's error is returned for its own colour only; YELLOW still works.
    EXPECT_EQ(led.setLed("GREEN", 0), MRAA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(led.setLed("YELLOW", 0), 0);
}

TEST_F(LedTest, DeinitDarkensAllThreeThenClosesThemAfterAPause) {
    {
        Peripheral::Led led;
        led.setLed("YELLOW", 0);
        led.setLed("RED", 0);
        // Events are cleared after the writes, so the list holds only what the destructor does.
        sim::clearEvents();
    }
    const auto events = calls();
    std::vector<std::string> texts;
    for (const auto& e : events) {
        texts.push_back(e.text);
    }
    const std::vector<std::string> expected = {
        "mraa_gpio_write 13 1 -> 0", "mraa_gpio_write 15 1 -> 0", "mraa_gpio_write 40 1 -> 0",
        "mraa_gpio_close 40 -> 0",   "mraa_gpio_close 15 -> 0",   "mraa_gpio_close 13 -> 0",
    };
    ASSERT_EQ(texts, expected);
    // events[2] is the last darkening write and events[3] the first close.
    EXPECT_GE(events[3].time - events[2].time, 0.1) << "the outputs hold dark for 100 ms before release";
    for (int pin : {40, 15, 13}) {
        EXPECT_EQ(sim::Board::instance().gpio(pin).level, 1) << pin;
        EXPECT_EQ(sim::Board::instance().gpio(pin).open_handles, 0) << pin;
    }
}

}  // namespace
