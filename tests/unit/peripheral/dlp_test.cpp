// The projector against the simulated controller on bus 3: the exact bytes
// of each command, the pattern sequence's triggers, the status lines, and
// failing, short and concurrent transfers.
#include <mraa/mraa.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dlp/dlp_glue.h"
#include "peripheral/peripheral.h"
#include "sim/board.h"
#include "sim/projector.h"
#include "sim/sim.h"
#include "support/board_test_support.h"

using boardtest::BoardTest;
using boardtest::calls;
using boardtest::callsStartingWith;
using nlohmann::json;

namespace {

// Prefix of every logged write to the controller at 0x1B on bus 3; controllerWrites strips it,
// leaving the bytes and the result after "->".
constexpr const char* kWrite = "mraa_i2c_write 3 0x1b ";

// The bytes of every write transaction to the controller, and its result.
std::vector<std::string> controllerWrites() {
    std::vector<std::string> writes;
    for (const std::string& call : callsStartingWith(kWrite)) {
        writes.push_back(call.substr(std::string(kWrite).size()));
    }
    return writes;
}

// The simulator's JSON state for that controller, keyed by bus and address as strings.
json controller() { return sim::Board::instance().state()["i2c"]["3"]["0x1b"]; }

// Cast to the simulated projector so tests can read its sequence state directly.
std::shared_ptr<sim::ProjectorController> projector() {
    return std::dynamic_pointer_cast<sim::ProjectorController>(sim::Board::instance().i2cDevice(3, 0x1B));
}

// A 2000 us pattern period keeps simulated sequences short; extra keys add to or override the
// projector settings, such as patterns, mode or fault switches.
json fastProjector(json extra = json::object()) {
    json p = {{"pattern_period_us", 2000}};
    p.update(extra);
    return {{"board", {{"projector", p}}}};
}

class DlpTest : public BoardTest {
protected:
    // Each test starts from a freshly reset board with the fast projector.
    void SetUp() override { resetBoard(fastProjector()); }

    // Captures what status() prints and splits it on newlines; a trailing fragment without a
    // newline fails the test instead of being dropped.
    static std::vector<std::string> statusLines(const Peripheral::DLP& dlp) {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(dlp.status());
        const std::string out = testing::internal::GetCapturedStdout();
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(out.substr(start, end - start));
        }
        EXPECT_EQ(start, out.size()) << "every line ends with a newline";
        return lines;
    }
};

TEST_F(DlpTest, InitialisationPreparesInternalPatternStreamingWithTriggerOut2) {
    Peripheral::DLP dlp;
    const std::vector<std::string> expected = {
        // Reload the pattern order table from flash, with an all-zero entry.
        "98 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 -> 0",
        "05 04 -> 0",               // internal pattern streaming
        "92 01 01 00 00 00 00 -> 0",  // Trigger Out 2 enabled, not inverted, delay 0
    };
    EXPECT_EQ(controllerWrites(), expected);
    // The address is set once, so later commands reuse the bus opened here.
    EXPECT_EQ(callsStartingWith("mraa_i2c_address 3 0x1b").size(), 1u);
    EXPECT_EQ(callsStartingWith("mraa_i2c_frequency 3 0x1b 0 -> 0").size(), 1u) << "standard mode";
    const json state = controller();
    // Mode 4 is what the status line calls Internal Pattern Streaming.
    EXPECT_EQ(state["mode"], 4);
    EXPECT_EQ(state["trigger_out2"]["enabled"], true);
    EXPECT_EQ(state["trigger_out2"]["inverted"], false);
    EXPECT_EQ(state["sequence"], "stopped");
    EXPECT_EQ(dlp.init(), 0) << "the status of the trigger configuration";
}

TEST_F(DlpTest, BrightnessBecomesTheBlueCurrentWithRedAndGreenAt300) {
    // The scale is multiplied by 1000, truncated and kept to 16 bits, and sent low byte first as
    // the blue current: 0.5 gives 500, sent as F4 01, while negative, NaN and infinite scales all
    // give 0.
    const struct {
        float scale;
        const char* bytes;
    } cases[] = {
        {0.5f, "54 2C 01 2C 01 F4 01"},
        {-1.0f, "54 2C 01 2C 01 00 00"},
        {0.0f, "54 2C 01 2C 01 00 00"},
        {70.0f, "54 2C 01 2C 01 70 11"},       // 70000 keeps its low 16 bits: 4464
        {0.0015f, "54 2C 01 2C 01 01 00"},     // 1.5 truncated
        {100000.0f, "54 2C 01 2C 01 00 E1"},   // 100000000 mod 65536 = 57600
        {std::numeric_limits<float>::quiet_NaN(), "54 2C 01 2C 01 00 00"},
        {std::numeric_limits<float>::infinity(), "54 2C 01 2C 01 00 00"},
        {-std::numeric_limits<float>::infinity(), "54 2C 01 2C 01 00 00"},
    };
    Peripheral::DLP dlp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        // Cleared for every case, so controllerWrites holds only this case's command.
        sim::clearEvents();
        EXPECT_EQ(dlp.setDlpBrightness(c.scale), 0);
        EXPECT_EQ(controllerWrites(), std::vector<std::string>{std::string(c.bytes) + " -> 0"});
    }
    ASSERT_EQ(dlp.setDlpBrightness(0.5f), 0);
    // The values read back are the currents divided by 1000, so blue 500 returns as 0.5 and red
    // and green 300 as 0.3.
    EXPECT_FLOAT_EQ(dlp.getDlpBrightness(), 0.5f);
    float red = -1.0f, green = -1.0f, blue = -1.0f;
    EXPECT_EQ(dlp.getDlpBrightness(red, green, blue), 0);
    EXPECT_FLOAT_EQ(red, 0.3f);
    EXPECT_FLOAT_EQ(green, 0.3f);
    EXPECT_FLOAT_EQ(blue, 0.5f);
    // Both getDlpBrightness overloads read the same six bytes, so each reply appears twice.
    EXPECT_EQ(callsStartingWith("mraa_i2c_read 3 0x1b 6 : 2C 01 2C 01 F4 01 -> 6").size(), 2u);
}

TEST_F(DlpTest, ProjectImageSendsStopAloneOrStartThenPause) {
    Peripheral::DLP dlp;
    sim::clearEvents();
    EXPECT_EQ(dlp.projectImage(true), 0);
    // true starts the sequence and then pauses it; false below sends only the stop.
    EXPECT_EQ(controllerWrites(), (std::vector<std::string>{"9E 00 00 -> 0", "9E 02 00 -> 0"}));
    EXPECT_EQ(projector()->sequence(), sim::ProjectorController::Sequence::Paused);
    sim::clearEvents();
    EXPECT_EQ(dlp.projectImage(false), 0);
    EXPECT_EQ(controllerWrites(), std::vector<std::string>{"9E 01 00 -> 0"});
    EXPECT_EQ(projector()->sequence(), sim::ProjectorController::Sequence::Stopped);
}

TEST_F(DlpTest, ProjectOnceTriggersTheCamerasOncePerPatternWithItsIndex) {
    // Run with 12 and 3 patterns, so the number of edges must follow the controller's pattern
    // count.
    for (int patterns : {12, 3}) {
        SCOPED_TRACE(patterns);
        resetBoard(fastProjector({{"patterns", patterns}}));
        Peripheral::DLP dlp;
        std::mutex mtx;
        std::condition_variable cv;
        std::vector<std::pair<int, int>> edges;
        // Each edge is stored under mtx and wakes the waiting test, since the callback may run on
        // another thread.
        const int token = sim::subscribeTrigger([&](int line, int index) {
            std::lock_guard<std::mutex> lock(mtx);
            edges.emplace_back(line, index);
            cv.notify_all();
        });
        sim::clearEvents();
        EXPECT_EQ(dlp.projectOnce(), 0);
        EXPECT_EQ(controllerWrites(), std::vector<std::string>{"9E 00 00 -> 0"});
        {
            std::unique_lock<std::mutex> lock(mtx);
            // A watchdog only: the sequence needs a few milliseconds.
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return static_cast<int>(edges.size()) >= patterns; }));
        }
        // The sequence has ended before its last edge went out: nothing follows.
        EXPECT_EQ(projector()->sequence(), sim::ProjectorController::Sequence::Stopped);
        // Unsubscribed before edges, mtx and cv go out of scope at the end of the iteration.
        sim::unsubscribeTrigger(token);
        std::vector<std::pair<int, int>> expected;
        for (int i = 0; i < patterns; ++i) {
            expected.emplace_back(sim::kProjectorTriggerLine, i);
        }
        EXPECT_EQ(edges, expected);
        EXPECT_EQ(controller()["triggers_sent"], patterns);
    }
}

TEST_F(DlpTest, TriggerOut2DisabledSendsNoEdges) {
    Peripheral::DLP dlp;
    {
        auto lock = projectorCommandLock();
        // Sent straight through the controller API under projectorCommandLock, to disable Trigger
        // Out 2 after init enabled it.
        ASSERT_EQ(DLPC347X_WriteTriggerOutConfiguration(DLPC347X_TT_TRIGGER2, DLPC347X_TE_DISABLE,
                                                        DLPC347X_TI_NOT_INVERTED, 0), 0u);
    }
    std::atomic<int> edges{0};
    const int token = sim::subscribeTrigger([&](int, int) { ++edges; });
    ASSERT_EQ(dlp.projectOnce(), 0);
    // With no edge to wait on, the test polls the sequence for up to 10 s until it stops.
    for (int i = 0; i < 2000 && projector()->sequence() != sim::ProjectorController::Sequence::Stopped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(projector()->sequence(), sim::ProjectorController::Sequence::Stopped);
    sim::unsubscribeTrigger(token);
    EXPECT_EQ(edges.load(), 0);
}

TEST_F(DlpTest, StatusPrintsTheModeTheBlueEnableAndTriggerOut2) {
    Peripheral::DLP dlp;
    EXPECT_EQ(statusLines(dlp), (std::vector<std::string>{"Dlp operating in Internal Pattern Streaming mode.",
                                                          "Dlp Enabled.", "Trigger_Out2 Enabled. "}));
    // Enabled does not follow from any non-zero led_enable: 4 and 7 print Enabled, while 3 prints
    // Closed just like 0.
    const struct {
        int mode;
        int led_enable;
        const char* mode_line;
        const char* led_line;
    } cases[] = {
        {0, 4, "Dlp operating in External Video Port mode.", "Dlp Enabled."},
        {1, 7, "Dlp operating in Test Pattern Generator mode.", "Dlp Enabled."},
        {2, 3, "Dlp operating in Splash Screen mode.", "Dlp Closed."},
        {3, 0, "Dlp operating in External Pattern Streaming mode.", "Dlp Closed."},
        {4, 4, "Dlp operating in Internal Pattern Streaming mode.", "Dlp Enabled."},
        {5, 4, "Dlp operating in Space Coded Pattern Streaming mode.", "Dlp Enabled."},
        {255, 4, "Dlp operating in Standby mode.", "Dlp Enabled."},
        {6, 4, "Unknown Operating mode.", "Dlp Enabled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A controller freshly powered in that mode; the open bus stays in use.
        resetBoard(fastProjector({{"mode", c.mode}, {"led_enable", c.led_enable}}));
        // The freshly reset controller never got init's trigger write, so Trigger Out 2 reads
        // Closed in every case.
        EXPECT_EQ(statusLines(dlp), (std::vector<std::string>{c.mode_line, c.led_line, "Trigger_Out2 Closed. "}));
    }
}

TEST_F(DlpTest, AControllerThatDoesNotAnswerGivesStatus1AndNoInventedValues) {
    // A controller that refuses transfers and one absent from the bus must both make every call
    // return 1 and leave every output untouched.
    for (const json& fault : {json{{"answers", false}}, json{{"present", false}}}) {
        SCOPED_TRACE(fault.dump());
        resetBoard(fastProjector(fault));
        Peripheral::DLP dlp;
        EXPECT_EQ(dlp.init(), 1);
        EXPECT_EQ(dlp.projectOnce(), 1);
        EXPECT_EQ(dlp.projectImage(true), 1);
        EXPECT_EQ(dlp.projectImage(false), 1);
        EXPECT_EQ(dlp.setDlpBrightness(0.5f), 1);
        EXPECT_EQ(dlp.getDlpBrightness(), 0.0f);
        float red = 7.0f, green = 7.0f, blue = 7.0f;
        EXPECT_EQ(dlp.getDlpBrightness(red, green, blue), 1);
        // 7 + 7 + 7 gives 21 only if none of the three was written.
        EXPECT_EQ(red + green + blue, 21.0f) << "left unchanged";
        EXPECT_EQ(statusLines(dlp), (std::vector<std::string>{"Unknown Operating mode.", "Dlp Closed.",
                                                              "Trigger_Out2 Closed. "}));
        EXPECT_TRUE(callsStartingWith("mraa_i2c_read").empty()) << "no read after a refused write";
    }
}

TEST_F(DlpTest, AShortReadIsAFailedTransferNotZeros) {
    Peripheral::DLP dlp;
    ASSERT_EQ(dlp.setDlpBrightness(0.5f), 0);
    // The board is reset while the DLP object keeps its open bus; short_reads makes each read
    // deliver 5 of 6 bytes, which must count as a failure.
    resetBoard(fastProjector({{"short_reads", true}, {"mode", 4}}));
    float red = 7.0f, green = 7.0f, blue = 7.0f;
    EXPECT_EQ(dlp.getDlpBrightness(red, green, blue), 1);
    EXPECT_EQ(red + green + blue, 21.0f);
    EXPECT_EQ(dlp.getDlpBrightness(), 0.0f);
    EXPECT_EQ(callsStartingWith("mraa_i2c_read 3 0x1b 6 : 2C 01 2C 01 2C -> 5").size(), 2u);
    EXPECT_EQ(statusLines(dlp), (std::vector<std::string>{"Unknown Operating mode.", "Dlp Closed.",
                                                          "Trigger_Out2 Closed. "}));
    EXPECT_EQ(dlp.setDlpBrightness(0.5f), 0) << "writes still go through";
}

TEST_F(DlpTest, WithoutTheBusNoCallGetsANullContext) {
    // With bus 3 missing, construction prints the error once and every later call returns without
    // touching the bus, so the failed init is the only logged call.
    resetBoard({{"board", {{"missing_i2c_buses", {3}}}}});
    testing::internal::CaptureStdout();
    Peripheral::DLP dlp;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MRAA: Error in Doing I2C init Error \n");
    EXPECT_EQ(dlp.projectOnce(), 1);
    EXPECT_EQ(dlp.setDlpBrightness(1.0f), 1);
    EXPECT_EQ(dlp.getDlpBrightness(), 0.0f);
    // Returns 0 because there is no bus to release.
    EXPECT_EQ(dlp.deinit(), 0);
    const auto events = calls();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "mraa_i2c_init 3 -> NULL");
}

TEST_F(DlpTest, DeinitReportsWhetherTheBusWasReleased) {
    Peripheral::DLP dlp;
    // The first deinit releases the bus and returns 1; afterwards commands fail, and no write is
    // made with a null context.
    EXPECT_EQ(dlp.deinit(), 1);
    EXPECT_EQ(dlp.deinit(), 0) << "nothing left to release";
    EXPECT_EQ(dlp.projectOnce(), 1);
    EXPECT_TRUE(callsStartingWith("mraa_i2c_write NULL").empty());
}

TEST_F(DlpTest, AStoredPatternEntrySetsCountAndTiming) {
    Peripheral::DLP dlp;
    sim::clearEvents();
    {
        auto lock = projectorCommandLock();
        // Taken under projectorCommandLock like other direct controller calls; the check covers
        // the write sent and the pattern count and period the simulator took from it.
        EXPECT_EQ(LoadPatternOrderTableEntry(5), 0u);
    }
    EXPECT_EQ(controllerWrites(),
              std::vector<std::string>{"98 00 01 05 04 00 00 00 00 00 00 00 00 D0 07 00 00 FA 00 00 00 3C 00 00 00 -> 0"});
    EXPECT_EQ(controller()["patterns"], 5);
    EXPECT_EQ(controller()["pattern_period_us"], 2310);
}

TEST_F(DlpTest, TheControllerRefusesWhatItDoesNotKnow) {
    Peripheral::DLP dlp;
    // A separate context on the same bus sends raw frames the DLP class would not build, to check
    // what the simulated controller refuses.
    mraa_i2c_context bus = mraa_i2c_init(3);
    ASSERT_EQ(mraa_i2c_address(bus, 0x1B), MRAA_SUCCESS);
    const struct {
        std::vector<uint8_t> bytes;
        mraa_result_t expected;
    } cases[] = {
        {{0x54, 0x2C, 0x01, 0x2C, 0x01, 0xF4}, MRAA_ERROR_UNSPECIFIED},  // one byte short
        {{0x05, 0x06}, MRAA_ERROR_UNSPECIFIED},                          // no mode 6
        {{0x7F}, MRAA_ERROR_UNSPECIFIED},                                // unknown opcode
        {{0x9E, 0x07, 0x00}, MRAA_ERROR_UNSPECIFIED},                    // unknown action
        {{0x93, 0x02}, MRAA_ERROR_UNSPECIFIED},                          // no Trigger Out 3
        {{0x05, 0x02}, MRAA_SUCCESS},                                    // splash screen
        {{0x9E, 0x00, 0x00}, MRAA_ERROR_UNSPECIFIED},                    // start outside pattern mode
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mraa_i2c_write(bus, c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected)
            << static_cast<int>(c.bytes[0]);
    }
    uint8_t reply[4];
    // A read with no read command before it is refused with -1.
    EXPECT_EQ(mraa_i2c_read(bus, reply, 1), -1) << "no read command pending";
    mraa_i2c_stop(bus);
}

TEST_F(DlpTest, ConcurrentCommandsNeverInterleave) {
    // Two writers set blue to 0.25 and 0.75 while two readers use both overloads; a read counts as
    // good only with status 0, red and green at 0.3, and blue at 0.25, 0.75 or 0.3.
    Peripheral::DLP dlp;
    sim::clearEvents();
    std::atomic<int> bad_reads{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // All four start together, so their commands overlap.
            ++ready;
            while (ready.load() < 4) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 300; ++i) {
                if (t % 2 == 0) {
                    dlp.setDlpBrightness(t == 0 ? 0.25f : 0.75f);
                } else {
                    float red = 0, green = 0, blue = 0;
                    const int status = dlp.getDlpBrightness(red, green, blue);
                    const bool known = blue == 0.25f || blue == 0.75f || blue == 0.3f;
                    if (status != 0 || red != 0.3f || green != 0.3f || !known) {
                        ++bad_reads;
                    }
                    dlp.getDlpBrightness();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(bad_reads.load(), 0);
    // Every read transaction directly follows its own command's write.
    const auto events = calls();
    // Each read must come right after a "55" write, its read command, and every other entry must
    // be that command or a brightness write, so no other thread's transfer falls between a command
    // and its reply.
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].text.rfind("mraa_i2c_read", 0) == 0) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(events[i - 1].text, "mraa_i2c_write 3 0x1b 55 -> 0");
        } else {
            EXPECT_TRUE(events[i].text == "mraa_i2c_write 3 0x1b 55 -> 0" ||
                        events[i].text.rfind("mraa_i2c_write 3 0x1b 54 2C 01 2C 01 ", 0) == 0)
                << events[i].text;
        }
    }
}

}  // namespace
