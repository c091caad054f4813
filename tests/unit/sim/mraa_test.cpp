// The board-library layer over the simulated board: contexts, the faults a
// description injects, what each output keeps, and what an observer sees.
#include <mraa/mraa.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "sim/board.h"
#include "sim/sim.h"
#include "support/board_test_support.h"
#include "support/temp_dir.h"

using boardtest::BoardTest;
using boardtest::calls;
using boardtest::callsStartingWith;
using nlohmann::json;

namespace {

// Fixture over BoardTest, which supplies resetBoard and the recorded call list used below.
class Mraa : public BoardTest {};

// Each board-library call is made with a null context. Calls that return a status report
// MRAA_ERROR_INVALID_HANDLE. Calls that return a value report -1 instead: pwm_enable_status,
// pwm_read and i2c_read.
TEST_F(Mraa, EveryCallRefusesANullContext) {
    uint8_t buffer[4] = {1, 2, 3, 4};
    const struct {
        const char* call;
        std::function<int()> run;
        int expected;
    } cases[] = {
        {"gpio_dir", [] { return mraa_gpio_dir(nullptr, MRAA_GPIO_OUT); }, MRAA_ERROR_INVALID_HANDLE},
        {"gpio_write", [] { return mraa_gpio_write(nullptr, 1); }, MRAA_ERROR_INVALID_HANDLE},
        {"gpio_close", [] { return mraa_gpio_close(nullptr); }, MRAA_ERROR_INVALID_HANDLE},
        {"pwm_polarity", [] { return mraa_pwm_polarity(nullptr, 0); }, MRAA_ERROR_INVALID_HANDLE},
        {"pwm_period_us", [] { return mraa_pwm_period_us(nullptr, 1000); }, MRAA_ERROR_INVALID_HANDLE},
        {"pwm_enable", [] { return mraa_pwm_enable(nullptr, 1); }, MRAA_ERROR_INVALID_HANDLE},
        {"pwm_enable_status", [] { return mraa_pwm_enable_status(nullptr); }, -1},
        {"pwm_write", [] { return mraa_pwm_write(nullptr, 0.5f); }, MRAA_ERROR_INVALID_HANDLE},
        {"pwm_read", [] { return static_cast<int>(mraa_pwm_read(nullptr)); }, -1},
        {"pwm_close", [] { return mraa_pwm_close(nullptr); }, MRAA_ERROR_INVALID_HANDLE},
        {"i2c_address", [] { return mraa_i2c_address(nullptr, 0x1B); }, MRAA_ERROR_INVALID_HANDLE},
        {"i2c_frequency", [] { return mraa_i2c_frequency(nullptr, MRAA_I2C_STD); }, MRAA_ERROR_INVALID_HANDLE},
        {"i2c_write", [&] { return mraa_i2c_write(nullptr, buffer, 4); }, MRAA_ERROR_INVALID_HANDLE},
        {"i2c_read", [&] { return mraa_i2c_read(nullptr, buffer, 4); }, -1},
        {"i2c_stop", [] { return mraa_i2c_stop(nullptr); }, MRAA_ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.call;
    }
    // A refused call is still logged. With 15 cases, exactly 15 event lines are expected.
    EXPECT_EQ(calls().size(), std::size(cases)) << "one event line per call";
}

TEST_F(Mraa, AClosedContextIsRefusedLikeNull) {
    mraa_gpio_context gpio = mraa_gpio_init(40);
    ASSERT_NE(gpio, nullptr);
    // After close, the same pointer is refused just like a null one, including by a second close.
    EXPECT_EQ(mraa_gpio_close(gpio), MRAA_SUCCESS);
    EXPECT_EQ(mraa_gpio_write(gpio, 1), MRAA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(mraa_gpio_close(gpio), MRAA_ERROR_INVALID_HANDLE);

    mraa_i2c_context i2c = mraa_i2c_init(3);
    ASSERT_NE(i2c, nullptr);
    // For an I2C context, mraa_i2c_stop acts as the close.
    EXPECT_EQ(mraa_i2c_stop(i2c), MRAA_SUCCESS);
    EXPECT_EQ(mraa_i2c_address(i2c, 0x1B), MRAA_ERROR_INVALID_HANDLE);
}

// Each row pairs a board description with the result mraa_init should give and the contexts that
// should still open. When init is made to fail, every context fails to open too. A malformed
// missing_pins, such as the string "31", leaves every pin in place.
TEST_F(Mraa, TheDescriptionRemovesPinsAndBusesOrFailsInit) {
    const struct {
        json board;
        int init_result;
        bool pwm31, gpio40, i2c3, i2c2;
    } cases[] = {
        {json::object(), MRAA_SUCCESS, true, true, true, true},
        {{{"missing_pins", {31}}}, MRAA_SUCCESS, false, true, true, true},
        {{{"missing_pins", {40, 15}}}, MRAA_SUCCESS, true, false, true, true},
        {{{"missing_i2c_buses", {3}}}, MRAA_SUCCESS, true, true, false, true},
        {{{"mraa_init_fails", true}}, MRAA_ERROR_PLATFORM_NOT_INITIALISED, false, false, false, false},
        // A malformed section is ignored: the board runs as built.
        {{{"missing_pins", "31"}}, MRAA_SUCCESS, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board.dump());
        // The board is reset before each row, so pins removed by an earlier row do not leak into
        // the next.
        resetBoard({{"board", c.board}});
        EXPECT_EQ(mraa_init(), c.init_result);
        mraa_pwm_context pwm = mraa_pwm_init(31);
        mraa_gpio_context gpio = mraa_gpio_init(40);
        mraa_i2c_context bus3 = mraa_i2c_init(3);
        mraa_i2c_context bus2 = mraa_i2c_init(2);
        EXPECT_EQ(pwm != nullptr, c.pwm31);
        EXPECT_EQ(gpio != nullptr, c.gpio40);
        EXPECT_EQ(bus3 != nullptr, c.i2c3);
        EXPECT_EQ(bus2 != nullptr, c.i2c2);
        // Some of these contexts are null; closing a null one only returns
        // MRAA_ERROR_INVALID_HANDLE, as the first test shows.
        mraa_pwm_close(pwm);
        mraa_gpio_close(gpio);
        mraa_i2c_stop(bus3);
        mraa_i2c_stop(bus2);
    }
}

TEST_F(Mraa, OnlyPin31IsAPwmOutputAndTheHeaderHas40Pins) {
    // Pin 30 is not a PWM output. GPIO 0 and 41 fall outside the 1..40 header, and bus 8 is
    // absent.
    EXPECT_EQ(mraa_pwm_init(30), nullptr);
    EXPECT_EQ(mraa_gpio_init(0), nullptr);
    EXPECT_EQ(mraa_gpio_init(41), nullptr);
    EXPECT_EQ(mraa_i2c_init(8), nullptr);
}

TEST_F(Mraa, PwmRefusesADutyOutsideThePeriodAndKeepsTheLastOne) {
    mraa_pwm_context pwm = mraa_pwm_init(31);
    ASSERT_NE(pwm, nullptr);
    ASSERT_EQ(mraa_pwm_write(pwm, 0.25f), MRAA_SUCCESS);
    // Duties above 1, below 0, NaN or infinite are refused, and the last accepted duty, 0.25, is
    // kept after each refusal.
    for (float bad : {1.5f, -0.1f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(mraa_pwm_write(pwm, bad), MRAA_ERROR_INVALID_PARAMETER) << bad;
        EXPECT_EQ(mraa_pwm_read(pwm), 0.25f);
    }
    for (float good : {0.0f, 1.0f, 0.2f}) {
        EXPECT_EQ(mraa_pwm_write(pwm, good), MRAA_SUCCESS);
        EXPECT_EQ(mraa_pwm_read(pwm), good) << "read back exactly as written";
    }
    // A zero period and a polarity other than 0 or 1 are both rejected as invalid parameters.
    EXPECT_EQ(mraa_pwm_period_us(pwm, 0), MRAA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(mraa_pwm_polarity(pwm, 2), MRAA_ERROR_INVALID_PARAMETER);
    mraa_pwm_close(pwm);
}

TEST_F(Mraa, TheCamerasSeeTheLaserOutput) {
    mraa_pwm_context pwm = mraa_pwm_init(31);
    ASSERT_NE(pwm, nullptr);
    mraa_pwm_write(pwm, 0.75f);
    // Writing a duty alone does not light the laser; only enabling the output does, and the duty
    // written earlier then carries through.
    EXPECT_FALSE(sim::laserState().enabled);
    mraa_pwm_enable(pwm, 1);
    EXPECT_TRUE(sim::laserState().enabled);
    EXPECT_DOUBLE_EQ(sim::laserState().duty, 0.75);
    EXPECT_EQ(mraa_pwm_enable_status(pwm), 1);
    mraa_pwm_polarity(pwm, 1);
    // With polarity inverted, the duty the cameras see becomes 1 - 0.75 = 0.25.
    EXPECT_DOUBLE_EQ(sim::laserState().duty, 0.25) << "an inverted output is dark for the duty";
    mraa_pwm_enable(pwm, 0);
    EXPECT_FALSE(sim::laserState().enabled);
    EXPECT_EQ(mraa_pwm_enable_status(pwm), 0);
    mraa_pwm_close(pwm);
}

TEST_F(Mraa, GpioDrivesOnlyOutputsAndAnyNonZeroValueIsHigh) {
    mraa_gpio_context gpio = mraa_gpio_init(13);
    ASSERT_NE(gpio, nullptr);
    // A fresh GPIO starts as an input, and writes to it are refused until its direction is set to
    // output.
    EXPECT_EQ(mraa_gpio_write(gpio, 0), MRAA_ERROR_INVALID_RESOURCE) << "still an input";
    ASSERT_EQ(mraa_gpio_dir(gpio, MRAA_GPIO_OUT), MRAA_SUCCESS);
    EXPECT_EQ(sim::Board::instance().state()["leds"]["RED"], "lit") << "active low, level 0 after power-up";
    // Any non-zero value reads back as level 1, yet the event log keeps the 5 exactly as the
    // caller passed it.
    EXPECT_EQ(mraa_gpio_write(gpio, 5), MRAA_SUCCESS);
    EXPECT_EQ(sim::Board::instance().gpio(13).level, 1);
    EXPECT_EQ(sim::Board::instance().state()["leds"]["RED"], "dark");
    EXPECT_EQ(callsStartingWith("mraa_gpio_write 13 5").size(), 1u) << "the value as written";
    mraa_gpio_close(gpio);
}

TEST_F(Mraa, I2cNeedsAnAddressAndADeviceThatAnswers) {
    mraa_i2c_context bus = mraa_i2c_init(2);
    ASSERT_NE(bus, nullptr);
    uint8_t data[3] = {0x05, 0x04, 0x00};
    // A write before any address has been chosen is refused.
    EXPECT_EQ(mraa_i2c_write(bus, data, 2), MRAA_ERROR_INVALID_PARAMETER) << "no address chosen";
    // 0x80 needs eight bits, so it is refused; the highest 7-bit address is 0x7F.
    EXPECT_EQ(mraa_i2c_address(bus, 0x80), MRAA_ERROR_INVALID_PARAMETER) << "7-bit addresses only";
    EXPECT_EQ(mraa_i2c_address(bus, 0x1B), MRAA_SUCCESS);
    EXPECT_EQ(mraa_i2c_frequency(bus, MRAA_I2C_STD), MRAA_SUCCESS);
    // With no device at the chosen address, a write fails with MRAA_ERROR_UNSPECIFIED and a read
    // returns -1.
    EXPECT_EQ(mraa_i2c_write(bus, data, 2), MRAA_ERROR_UNSPECIFIED) << "nothing at 0x1B on bus 2";
    EXPECT_EQ(mraa_i2c_read(bus, data, 3), -1);
    // A zero-length write is refused even with a valid address set.
    EXPECT_EQ(mraa_i2c_write(bus, data, 0), MRAA_ERROR_INVALID_PARAMETER);
    mraa_i2c_stop(bus);
}

TEST_F(Mraa, AnObserverSeesTheStateFileAndOneEventLinePerCall) {
    namespace fs = std::filesystem;
    const testing_support::TempDir sim_dir("brontal-sim");
    const std::string& dir = sim_dir.path();
    ::setenv("BRONTAL_SIM", dir.c_str(), 1);
    // Five calls are made: init, dir, write 0, write 1 and close, each leaving one event line. The
    // third line is the write of 0, logged with its result 0 after the arrow.
    mraa_gpio_context gpio = mraa_gpio_init(40);
    mraa_gpio_dir(gpio, MRAA_GPIO_OUT);
    mraa_gpio_write(gpio, 0);
    mraa_gpio_write(gpio, 1);
    mraa_gpio_close(gpio);
    ::unsetenv("BRONTAL_SIM");

    std::ifstream state_file(fs::path(dir) / "board.json");
    const json state = json::parse(state_file);
    // After close, the state file still shows the last level written, 1, and marks the pin as not
    // open.
    EXPECT_EQ(state["gpio"]["40"]["level"], 1);
    EXPECT_EQ(state["gpio"]["40"]["open"], false);
    EXPECT_EQ(state["leds"]["YELLOW"], "dark");

    std::ifstream log(fs::path(dir) / "events.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[2].find(" mraa mraa_gpio_write 40 0 -> 0"), std::string::npos) << lines[2];
    // Each line starts with a time stamp that std::stod parses. Stamps must never decrease, and
    // starting previous at 0 also requires the first to be non-negative.
    double previous = 0.0;
    for (const std::string& line : lines) {
        const double stamp = std::stod(line);
        EXPECT_GE(stamp, previous) << line;
        previous = stamp;
    }
}

// An observer reads board.json; a call that changes nothing it shows (a
// level set again, a projector register read) leaves the file as it is, so
// polling a pin or the projector costs the caller no file system work.
TEST_F(Mraa, TheStateFileIsRewrittenOnlyWhenWhatItShowsChanges) {
    namespace fs = std::filesystem;
    const testing_support::TempDir sim_dir("brontal-sim");
    const fs::path state_path = fs::path(sim_dir.path()) / "board.json";
    ::setenv("BRONTAL_SIM", sim_dir.path().c_str(), 1);
    // Each rewrite renames a new file into place: a new inode.
    auto identity = [&] {
        // Returns the state file's inode, or -1 while the file does not exist.
        struct stat st {};
        return ::stat(state_path.c_str(), &st) == 0 ? static_cast<long>(st.st_ino) : -1L;
    };
    mraa_gpio_context gpio = mraa_gpio_init(40);
    ASSERT_EQ(mraa_gpio_dir(gpio, MRAA_GPIO_OUT), MRAA_SUCCESS);
    ASSERT_EQ(mraa_gpio_write(gpio, 1), MRAA_SUCCESS);
    const long after_write = identity();
    ASSERT_NE(after_write, -1L);
    // Writing the level already held must leave the file untouched.
    EXPECT_EQ(mraa_gpio_write(gpio, 1), MRAA_SUCCESS);
    EXPECT_EQ(identity(), after_write) << "the same level again";

    // The projector bus and address come from Board's own constants, so a device answers there. A
    // one-byte register write followed by a one-byte read must not touch the state file.
    mraa_i2c_context bus = mraa_i2c_init(sim::Board::kProjectorBus);
    ASSERT_EQ(mraa_i2c_address(bus, sim::Board::kProjectorAddress), MRAA_SUCCESS);
    const long before_read = identity();
    const uint8_t read_mode[] = {0x06};
    uint8_t reply[1] = {0xFF};
    ASSERT_EQ(mraa_i2c_write(bus, read_mode, 1), MRAA_SUCCESS);
    ASSERT_EQ(mraa_i2c_read(bus, reply, 1), 1);
    EXPECT_EQ(identity(), before_read) << "a projector register read";
    mraa_i2c_stop(bus);

    // Changing the level to 0 rewrites the file, giving a new inode, and the new content shows
    // that level.
    ASSERT_EQ(mraa_gpio_write(gpio, 0), MRAA_SUCCESS);
    EXPECT_NE(identity(), after_write) << "a new level";
    std::ifstream state_file(state_path);
    EXPECT_EQ(json::parse(state_file)["gpio"]["40"]["level"], 0);
    mraa_gpio_close(gpio);
    ::unsetenv("BRONTAL_SIM");
}

}  // namespace
