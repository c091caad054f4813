/*
 * Simulates the projector controller on the board's I2C bus. Each write transaction is one
 * command, picked by its opcode and checked against the protocol's write length. Read commands
 * leave a reply that the next read transaction takes. A background thread plays the internal
 * pattern sequence: at each due edge time it marks the projected pattern and advances the index
 * and the remaining runs. Then, outside the lock, it emits the trigger and calls the change
 * callback. One mutex guards every field for the I2C calls, state() and the thread; commands
 * notify the condition variable.
 */
#include "sim/projector.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "dlpc347x/dlpc347x_protocol.h"
#include "sim/sim.h"

namespace sim {

namespace {

// Accepts every mode up to DLPC347X_OM_SENS_SPLASH_PATTERN, plus standby.
bool knownMode(uint32_t mode) {
    return mode <= DLPC347X_OM_SENS_SPLASH_PATTERN || mode == DLPC347X_OM_STANDBY;
}

const char* sequenceName(ProjectorController::Sequence s) {
    switch (s) {
        case ProjectorController::Sequence::Running: return "running";
        case ProjectorController::Sequence::Paused: return "paused";
        default: return "stopped";
    }
}

}  // namespace

ProjectorController::ProjectorController(const nlohmann::json& description, std::function<void()> on_change)
    : on_change_(std::move(on_change)) {
    try {
        // Keys are read in order. A wrongly typed key throws, leaving it and every later key at
        // its default while earlier keys keep their values.
        answers_ = description.value("answers", true);
        short_reads_ = description.value("short_reads", false);
        mode_ = description.value("mode", static_cast<uint8_t>(DLPC347X_OM_SPLASH_SCREEN));
        led_enable_ = description.value("led_enable", static_cast<uint8_t>(4));
        flash_patterns_ = description.value("patterns", static_cast<uint8_t>(12));
        flash_period_us_ = description.value("pattern_period_us", static_cast<uint32_t>(50000));
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "sim: the \"projector\" description is malformed: %s\n", e.what());
    }
    // The table entry in use starts as the flash sequence, as a reload from flash would set it.
    patterns_ = flash_patterns_;
    period_us_ = flash_period_us_;
    // The thread starts after every field is set. It sleeps until a sequence is started.
    thread_ = std::thread([this] { run(); });
}

ProjectorController::~ProjectorController() {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        // quit_ is set under the lock, so the thread cannot miss it between its check and its
        // wait.
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

bool ProjectorController::write(const uint8_t* data, std::size_t length) {
    bool acked = false;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        if (!answers_) {
            // A silent device NACKs every write and keeps any prepared reply.
            return false;
        }
        // Any write drops an unread reply, so a read answers only the command just before it.
        reply_.clear();
        acked = command(data, length);
        // A read command only prepares its reply, which the state leaves out.
        changed = acked && DLPC347X_CommandFormat(data[0])->ReadLength == 0;
    }
    if (changed && on_change_) {
        // The callback publishes through the board, which calls state() and takes this lock, so it
        // runs after the lock is released.
        on_change_();
    }
    return acked;
}

bool ProjectorController::command(const uint8_t* data, std::size_t length) {
    const DLPC347X_CommandFormat_s* format = length > 0 ? DLPC347X_CommandFormat(data[0]) : nullptr;
    // The transaction must be exactly the command's write length; the operand reads below rely on
    // that. An unknown opcode has no format.
    if (format == nullptr || length != format->WriteLength) {
        return false;
    }
    const uint8_t* p = data + 1;
    switch (data[0]) {
        case DLPC347X_OP_WRITE_OPERATING_MODE_SELECT:
            if (!knownMode(p[0])) {
                return false;
            }
            mode_ = p[0];
            // Leaving internal pattern mode stops the sequence and clears the projected pattern.
            // Writing that same mode again leaves a running sequence alone.
            if (mode_ != DLPC347X_OM_SENS_INTERNAL_PATTERN) {
                sequence_ = Sequence::Stopped;
                pattern_index_ = 0;
                setProjectedPattern(-1);
            }
            return true;
        case DLPC347X_OP_READ_OPERATING_MODE_SELECT:
            reply_ = {mode_};
            return true;
        case DLPC347X_OP_WRITE_LOOK_SELECT:
            look_ = p[0];
            return true;
        case DLPC347X_OP_WRITE_SPLASH_SCREEN_EXECUTE:
            return true;
        case DLPC347X_OP_READ_RGB_LED_ENABLE:
            reply_ = {led_enable_};
            return true;
        case DLPC347X_OP_WRITE_RGB_LED_CURRENT:
            for (int i = 0; i < 3; ++i) {
                // Three 16-bit little-endian currents, stored in the order they arrive.
                current_[i] = static_cast<uint16_t>(DLPC347X_GetLittleEndian(p + 2 * i, 2));
            }
            return true;
        case DLPC347X_OP_READ_RGB_LED_CURRENT:
            reply_.assign(6, 0);
            for (int i = 0; i < 3; ++i) {
                DLPC347X_PutLittleEndian(reply_.data() + 2 * i, current_[i], 2);
            }
            return true;
        case DLPC347X_OP_WRITE_TRIGGER_OUT_CONFIGURATION: {
            // The selector indexes trigger_ directly, so values above DLPC347X_TT_TRIGGER2 are
            // refused.
            if (p[0] > DLPC347X_TT_TRIGGER2) {
                return false;
            }
            TriggerOut& out = trigger_[p[0]];
            // Bit 0 enables the output and bit 1 inverts it; then comes a 32-bit little-endian
            // delay.
            out.enabled = (p[1] & 1u) != 0;
            out.inverted = (p[1] & 2u) != 0;
            out.delay_us = DLPC347X_GetLittleEndian(p + 2, 4);
            return true;
        }
        case DLPC347X_OP_READ_TRIGGER_OUT_CONFIGURATION: {
            if (p[0] > DLPC347X_TT_TRIGGER2) {
                return false;
            }
            const TriggerOut& out = trigger_[p[0]];
            reply_.assign(5, 0);
            // The reply packs the same two bits back, followed by the 4-byte delay: 5 bytes in
            // all.
            reply_[0] = static_cast<uint8_t>((out.enabled ? 1u : 0u) | (out.inverted ? 2u : 0u));
            DLPC347X_PutLittleEndian(reply_.data() + 1, out.delay_us, 4);
            return true;
        }
        case DLPC347X_OP_WRITE_PATTERN_ORDER_TABLE_ENTRY:
            if (p[0] == DLPC347X_WC_RELOAD_FROM_FLASH) {
                patterns_ = flash_patterns_;
                period_us_ = flash_period_us_;
                return true;
            }
            if (p[0] == DLPC347X_WC_START) {
                // The third operand byte sets the pattern count. For the period, e.g. 1000 + 18000
                // + 31000 gives 50000 µs between edges; a zero sum keeps the previous period.
                patterns_ = p[2];
                // Illumination plus the dark times before and after it.
                const uint32_t period = DLPC347X_GetLittleEndian(p + 12, 4) + DLPC347X_GetLittleEndian(p + 16, 4) +
                                        DLPC347X_GetLittleEndian(p + 20, 4);
                if (period > 0) {
                    period_us_ = period;
                }
                return true;
            }
            // Any other table control byte is a NACK.
            return false;
        case DLPC347X_OP_WRITE_INTERNAL_PATTERN_CONTROL:
            if (p[0] == DLPC347X_PC_START) {
                // The sequence plays only in internal pattern streaming.
                if (mode_ != DLPC347X_OM_SENS_INTERNAL_PATTERN) {
                    return false;
                }
                startSequence(p[1]);
            } else if (p[0] == DLPC347X_PC_STOP) {
                sequence_ = Sequence::Stopped;
                pattern_index_ = 0;
                runs_left_ = 0;
                setProjectedPattern(-1);
            } else if (p[0] == DLPC347X_PC_PAUSE) {
                if (sequence_ == Sequence::Running) {
                    sequence_ = Sequence::Paused;
                }
            } else {
                return false;
            }
            // Wakes the sequence thread so it acts on the new state at once.
            cv_.notify_all();
            return true;
        default:
            return false;
    }
}

void ProjectorController::startSequence(uint8_t repeat_count) {
    // A paused sequence resumes where it stopped; otherwise it starts over and
    // plays once plus the repeat count.
    if (sequence_ != Sequence::Paused) {
        pattern_index_ = 0;
        // A repeat count of 2 gives three runs. A start while running restarts from pattern 0.
        runs_left_ = 1 + repeat_count;
    }
    // With zero patterns the start is acknowledged but nothing plays.
    sequence_ = patterns_ > 0 ? Sequence::Running : Sequence::Stopped;
    // The pattern up next is cast from the start: a pause right away holds it.
    setProjectedPattern(sequence_ == Sequence::Running ? pattern_index_ : -1);
    // A start or resume puts the first edge Trigger Out 2's delay from now; later edges follow one
    // period apart.
    next_edge_ = std::chrono::steady_clock::now() + std::chrono::microseconds(trigger_[DLPC347X_TT_TRIGGER2].delay_us);
}

int ProjectorController::read(uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!answers_ || reply_.empty()) {
        return -1;
    }
    // A short read gives one byte less than the reply and never more than asked: a 6-byte current
    // reply read for 6 gives 5, and a 1-byte reply gives 0. The reply is discarded after one read.
    std::size_t given = std::min(length, reply_.size() - (short_reads_ ? 1 : 0));
    std::copy(reply_.begin(), reply_.begin() + static_cast<std::ptrdiff_t>(given), data);
    reply_.clear();
    return static_cast<int>(given);
}

void ProjectorController::run() {
    std::unique_lock<std::mutex> lock(mtx_);
    while (!quit_) {
        if (sequence_ != Sequence::Running) {
            // Stopped or paused: sleeps until a command notifies or the controller quits.
            cv_.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < next_edge_) {
            // The wait can end early on a notify. The loop then rechecks the sequence and the
            // time.
            cv_.wait_until(lock, next_edge_);
            continue;
        }
        // Taken under the lock, because the edge is emitted after unlocking.
        const int index = pattern_index_;
        const bool pulse = trigger_[DLPC347X_TT_TRIGGER2].enabled;
        const std::chrono::steady_clock::time_point rose = next_edge_;
        setProjectedPattern(index);
        // With 12 patterns and one run left, the 12th edge wraps the index to 0 and stops the
        // sequence.
        if (++pattern_index_ >= patterns_) {
            pattern_index_ = 0;
            if (--runs_left_ <= 0) {
                sequence_ = Sequence::Stopped;
                // Dark once the sequence has played (free-run frames only:
                // the edge below still carries its pattern).
                setProjectedPattern(-1);
            }
        }
        // The edges keep the projector's own timer, a period apart: one sent
        // late (a busy machine) carries the time it was due, at which both
        // cameras take it.
        next_edge_ += std::chrono::microseconds(period_us_);
        // With Trigger Out 2 disabled, the sequence still advances, but no edge is sent or
        // counted.
        if (pulse) {
            ++triggers_sent_;
        }
        // Subscribers run outside the lock: a camera may take its own locks.
        lock.unlock();
        if (pulse) {
            logEvent("projector", "trigger line=" + std::to_string(kProjectorTriggerLine) +
                                      " pattern=" + std::to_string(index));
            emitTrigger(kProjectorTriggerLine, index, rose);
        }
        if (on_change_) {
            on_change_();
        }
        // Relocked before the loop rechecks quit_ and the sequence, which a command may have
        // changed meanwhile.
        lock.lock();
    }
}

ProjectorController::Sequence ProjectorController::sequence() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return sequence_;
}

nlohmann::json ProjectorController::state() const {
    std::lock_guard<std::mutex> lock(mtx_);
    auto trigger = [](const TriggerOut& t) {
        return nlohmann::json{{"enabled", t.enabled}, {"inverted", t.inverted}, {"delay_us", t.delay_us}};
    };
    // led_enable is split into three flags: red, green, blue. The projected pattern is read from
    // the simulation, not kept here.
    return {{"device", "projector controller"},
            {"answers", answers_},
            {"mode", mode_},
            {"led_current", {current_[0], current_[1], current_[2]}},
            {"led_enable", {(led_enable_ & 1) != 0, (led_enable_ & 2) != 0, (led_enable_ & 4) != 0}},
            {"trigger_out1", trigger(trigger_[0])},
            {"trigger_out2", trigger(trigger_[1])},
            {"look", look_},
            {"patterns", patterns_},
            {"pattern_period_us", period_us_},
            {"sequence", sequenceName(sequence_)},
            {"pattern_index", pattern_index_},
            {"projected_pattern", projectedPattern()},
            {"triggers_sent", triggers_sent_}};
}

}  // namespace sim
