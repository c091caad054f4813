/*
 * Keeps the simulated board's state behind one mutex in a single process-wide instance. That state
 * covers GPIO and PWM records created per pin on first use, the I2C devices keyed by bus and
 * address, and the settings read from the simulation description. Each mutating call checks the
 * pin, updates its record, recomputes the laser from the PWM on pin 31 when duty, polarity or
 * enable changed, and rewrites board.json only when its text differs. Devices call publish() back
 * from their own threads, so swapped-out devices are destroyed only after the lock is released.
 */
#include "sim/board.h"

#include <cstdio>
#include <string>
#include <utility>

#include "sim/projector.h"
#include "sim/sim.h"

namespace sim {

namespace {

// These labels name pins in the state file and key the "leds" object. Any other pin gets an empty
// label.
const char* pinLabel(int pin) {
    switch (pin) {
        case Board::kLaserPwmPin: return "laser";
        case Board::kLedYellowPin: return "YELLOW";
        case Board::kLedGreenPin: return "GREEN";
        case Board::kLedRedPin: return "RED";
        default: return "";
    }
}

// A missing key gives an empty set. A non-integer entry throws a json exception, which configure
// catches.
std::set<int> intSet(const nlohmann::json& section, const char* key) {
    std::set<int> values;
    if (section.contains(key)) {
        for (const auto& v : section.at(key)) {
            values.insert(v.get<int>());
        }
    }
    return values;
}

}  // namespace

Board& Board::instance() {
    // Built once on first use. Its constructor reads the description and publishes.
    static Board board;
    return board;
}

Board::Board() {
    // Runs without the lock: no other thread can reach the board before instance() returns.
    configure();
    publish();  // an observer finds the state file from the start
}

Board::~Board() {
    // Devices with threads of their own may publish while they wind down: let
    // them find an empty bus rather than a map being destroyed.
    decltype(devices_) old_devices;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        old_devices.swap(devices_);
    }
}

// Every setting is reset to its default first, so a description read again by reset() starts
// clean.
void Board::configure() {
    init_fails_ = false;
    missing_pins_.clear();
    missing_buses_.clear();
    nlohmann::json projector = nlohmann::json::object();
    bool projector_present = true;
    const nlohmann::json& description = sim::description();
    // A malformed section is reported and ignored: the board then runs as built.
    try {
        if (description.contains("board")) {
            const nlohmann::json& section = description.at("board");
            init_fails_ = section.value("mraa_init_fails", false);
            missing_pins_ = intSet(section, "missing_pins");
            missing_buses_ = intSet(section, "missing_i2c_buses");
            projector = section.value("projector", nlohmann::json::object());
            projector_present = projector.value("present", true);
        }
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "sim: the \"board\" description is malformed: %s\n", e.what());
        init_fails_ = false;
        missing_pins_.clear();
        missing_buses_.clear();
        projector = nlohmann::json::object();
        projector_present = true;
    }
    if (projector_present) {
        // The device's change callback republishes the whole board. Because devices are
        // shared_ptrs, a transfer keeps its device alive even if reset() swaps the map meanwhile.
        devices_[{kProjectorBus, kProjectorAddress}] =
            std::make_shared<ProjectorController>(projector, [this] { publish(); });
    }
}

void Board::reset() {
    // Old devices leave the map under the lock but are destroyed after it. A projector's
    // destructor joins its thread, which may be waiting to take this lock in publish().
    decltype(devices_) old_devices;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        gpio_.clear();
        pwm_.clear();
        old_devices.swap(devices_);
        configure();
        // With pwm_ emptied, the laser is reported disabled at duty 0.
        updateLaserLocked();
        publishLocked();
    }
    // Devices may call publish() from their own threads while they wind down.
    old_devices.clear();
}

bool Board::init() {
    std::lock_guard<std::mutex> lock(mtx_);
    // Locked because reset() can rewrite init_fails_.
    return !init_fails_;
}

// The caller holds the lock. A failed init makes every pin unusable, and a pin in missing_pins is
// refused even though it lies in 1 to 40.
bool Board::pinUsable(int pin) const {
    return !init_fails_ && pin >= 1 && pin <= kHeaderPins && missing_pins_.count(pin) == 0;
}

bool Board::openGpio(int pin) {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!pinUsable(pin)) {
        return false;
    }
    // operator[] creates the record on first open as an input at level 0. The count lets several
    // handles share one pin.
    ++gpio_[pin].open_handles;
    publishLocked();
    return true;
}

void Board::closeGpio(int pin) {
    std::lock_guard<std::mutex> lock(mtx_);
    auto it = gpio_.find(pin);
    // Closing a pin that was never opened, or is already at zero, changes nothing and publishes
    // nothing.
    if (it != gpio_.end() && it->second.open_handles > 0) {
        --it->second.open_handles;
        publishLocked();
    }
}

bool Board::setGpioOutput(int pin, bool output) {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!pinUsable(pin)) {
        return false;
    }
    gpio_[pin].output = output;
    publishLocked();
    return true;
}

bool Board::writeGpio(int pin, int value) {
    std::lock_guard<std::mutex> lock(mtx_);
    // For a pin never set as output, gpio_[pin] holds a default input record, so the write is
    // refused.
    if (!pinUsable(pin) || !gpio_[pin].output) {
        return false;
    }
    gpio_[pin].level = value != 0 ? 1 : 0;
    publishLocked();
    return true;
}

GpioPin Board::gpio(int pin) const {
    std::lock_guard<std::mutex> lock(mtx_);
    auto it = gpio_.find(pin);
    return it != gpio_.end() ? it->second : GpioPin{};
}

bool Board::openPwm(int pin) {
    std::lock_guard<std::mutex> lock(mtx_);
    // Only the open is limited to pin 31. The other PWM setters accept any usable pin.
    if (pin != kLaserPwmPin || !pinUsable(pin)) {
        return false;
    }
    ++pwm_[pin].open_handles;
    publishLocked();
    return true;
}

void Board::closePwm(int pin) {
    std::lock_guard<std::mutex> lock(mtx_);
    auto it = pwm_.find(pin);
    if (it != pwm_.end() && it->second.open_handles > 0) {
        --it->second.open_handles;
        publishLocked();
    }
}

bool Board::setPwmPolarity(int pin, int polarity) {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!pinUsable(pin) || (polarity != 0 && polarity != 1)) {
        return false;
    }
    pwm_[pin].polarity = polarity;
    updateLaserLocked();
    publishLocked();
    return true;
}

bool Board::setPwmPeriod(int pin, int period_us) {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!pinUsable(pin) || period_us <= 0) {
        return false;
    }
    pwm_[pin].period_us = period_us;
    publishLocked();
    return true;
}

bool Board::enablePwm(int pin, bool enable) {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!pinUsable(pin)) {
        return false;
    }
    pwm_[pin].enabled = enable;
    updateLaserLocked();
    publishLocked();
    return true;
}

bool Board::writePwm(int pin, float duty) {
    std::lock_guard<std::mutex> lock(mtx_);
    // A duty outside the period has no meaning on the output; refuse it.
    if (!pinUsable(pin) || !(duty >= 0.0f && duty <= 1.0f)) {
        return false;
    }
    pwm_[pin].duty = duty;
    updateLaserLocked();
    publishLocked();
    return true;
}

PwmOutput Board::pwm(int pin) const {
    std::lock_guard<std::mutex> lock(mtx_);
    auto it = pwm_.find(pin);
    return it != pwm_.end() ? it->second : PwmOutput{};
}

// The caller holds the lock. Inverted polarity flips the duty: 0.2 with polarity 1 gives the laser
// 0.8. Without a PWM record the laser is off at 0.
void Board::updateLaserLocked() const {
    auto it = pwm_.find(kLaserPwmPin);
    const PwmOutput out = it != pwm_.end() ? it->second : PwmOutput{};
    LaserState laser;
    laser.enabled = out.enabled;
    laser.duty = out.polarity == 0 ? out.duty : 1.0 - out.duty;
    setLaserState(laser);
}

bool Board::openI2c(int bus) {
    std::lock_guard<std::mutex> lock(mtx_);
    // Only checks the bus. Devices are looked up on each transfer, and no open count is kept.
    return !init_fails_ && bus >= 0 && bus < kI2cBuses && missing_buses_.count(bus) == 0;
}

// A device keeps its state in memory and calls publish() when it changes, so
// a transfer that changes nothing costs no state-file work.
bool Board::i2cWrite(int bus, uint8_t address, const uint8_t* data, std::size_t length) {
    // The device runs outside the board's lock, so its callback to publish() can take that lock.
    // An unknown address counts as a NACK.
    auto device = i2cDevice(bus, address);
    return device && device->write(data, length);
}

int Board::i2cRead(int bus, uint8_t address, uint8_t* data, std::size_t length) {
    auto device = i2cDevice(bus, address);
    return device ? device->read(data, length) : -1;
}

std::shared_ptr<I2cDevice> Board::i2cDevice(int bus, uint8_t address) const {
    std::lock_guard<std::mutex> lock(mtx_);
    // A failed init or a removed bus hides devices that are still mapped, e.g. the projector when
    // bus 3 is listed missing.
    if (init_fails_ || missing_buses_.count(bus) != 0) {
        return nullptr;
    }
    auto it = devices_.find({bus, address});
    return it != devices_.end() ? it->second : nullptr;
}

nlohmann::json Board::state() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return stateLocked();
}

nlohmann::json Board::stateLocked() const {
    nlohmann::json doc;
    doc["mraa_init_fails"] = init_fails_;
    doc["gpio"] = nlohmann::json::object();
    // Only pins that have been touched appear. Their keys are the pin numbers as strings.
    for (const auto& [pin, g] : gpio_) {
        doc["gpio"][std::to_string(pin)] = {{"label", pinLabel(pin)},
                                            {"direction", g.output ? "out" : "in"},
                                            {"level", g.level},
                                            {"open", g.open_handles > 0}};
    }
    doc["pwm"] = nlohmann::json::object();
    for (const auto& [pin, p] : pwm_) {
        doc["pwm"][std::to_string(pin)] = {{"label", pinLabel(pin)},
                                           {"enabled", p.enabled},
                                           {"duty", p.duty},
                                           {"period_us", p.period_us},
                                           {"polarity", p.polarity},
                                           {"open", p.open_handles > 0}};
    }
    // The status LEDs are active low: lit while their pin drives 0.
    doc["leds"] = nlohmann::json::object();
    for (int pin : {kLedYellowPin, kLedGreenPin, kLedRedPin}) {
        auto it = gpio_.find(pin);
        // A pin never set as output counts as dark, even at level 0.
        const bool lit = it != gpio_.end() && it->second.output && it->second.level == 0;
        doc["leds"][pinLabel(pin)] = lit ? "lit" : "dark";
    }
    doc["i2c"] = nlohmann::json::object();
    for (const auto& [where, device] : devices_) {
        char address[8];
        // Device entries are keyed by bus number, then lower-case hex address, e.g. "3" then
        // "0x1b".
        std::snprintf(address, sizeof(address), "0x%02x", where.second);
        // device->state() takes the device's own lock while the board lock is held. Devices call
        // publish() only without their lock, which keeps this order one-way.
        doc["i2c"][std::to_string(where.first)][address] = device->state();
    }
    return doc;
}

void Board::publish() const {
    std::lock_guard<std::mutex> lock(mtx_);
    publishLocked();
}

void Board::publishLocked() const {
    const std::string dir = directory();
    // With no simulation directory nothing is written. state() still serves in-process queries.
    if (dir.empty()) {
        return;
    }
    // Rewritten only when it would change: a call that sets what is already
    // set costs the caller no file system work.
    std::string text = stateLocked().dump(2);
    if (dir == published_dir_ && text == published_) {
        return;
    }
    // The cache changes only on a successful write, so the next publish retries a failed one.
    if (writeStateFile("board.json", text)) {
        published_dir_ = dir;
        published_ = std::move(text);
    }
}

}  // namespace sim
