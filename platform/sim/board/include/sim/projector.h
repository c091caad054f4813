#pragma once
// The simulated projector controller on I2C bus 3 at 0x1B. It keeps its
// operating mode, LED currents and enables, the trigger-output configuration,
// its pattern order table and the state of the internal pattern sequence.
// While the sequence runs, each pattern pulses Trigger Out 2 (when enabled):
// one edge on the cameras' trigger line carrying the pattern's index.
//
// Description, under "board": {"projector": {...}}, every key optional:
//   "present" (true)          the controller is wired to the bus
//   "answers" (true)          false: every transaction is NACKed
//   "short_reads" (false)     replies come one byte short
//   "mode" (2)                operating mode at power-up
//   "led_enable" (4)          LED enable bits: 0 red, 1 green, 2 blue
//   "patterns" (12)           patterns of the sequence stored in flash
//   "pattern_period_us" (50000) time from one pattern to the next: room for
//                             the cameras' 18 ms exposure and the rendering

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/board.h"

namespace sim {

class ProjectorController : public I2cDevice {
public:
    // on_change is called (without the controller's lock) after a write
    // command and when the sequence moves on by itself, so the board can
    // publish its state; a read command changes nothing it shows.
    ProjectorController(const nlohmann::json& description, std::function<void()> on_change);
    ~ProjectorController() override;

    bool write(const uint8_t* data, std::size_t length) override;
    int read(uint8_t* data, std::size_t length) override;
    nlohmann::json state() const override;

    enum class Sequence { Stopped, Running, Paused };
    Sequence sequence() const;

private:
    struct TriggerOut {
        bool enabled = false;
        bool inverted = false;
        uint32_t delay_us = 0;
    };

    bool command(const uint8_t* data, std::size_t length);
    void startSequence(uint8_t repeat_count);
    void run();

    const std::function<void()> on_change_;
    mutable std::mutex mtx_;
    std::condition_variable cv_;
    bool answers_ = true;
    bool short_reads_ = false;
    uint8_t mode_ = 2;
    uint16_t current_[3] = {300, 300, 300};
    uint8_t led_enable_ = 4;
    TriggerOut trigger_[2];
    uint8_t look_ = 0;
    // The sequence stored in flash, and the table entry in use.
    uint8_t flash_patterns_ = 12;
    uint32_t flash_period_us_ = 50000;
    uint8_t patterns_ = 12;
    uint32_t period_us_ = 50000;
    // The internal pattern sequence.
    Sequence sequence_ = Sequence::Stopped;
    int pattern_index_ = 0;       // the next pattern to show
    int runs_left_ = 0;           // runs of the sequence still to play, this one included
    uint64_t triggers_sent_ = 0;
    std::chrono::steady_clock::time_point next_edge_;
    // The reply of the last read command, until it is read.
    std::vector<uint8_t> reply_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace sim
