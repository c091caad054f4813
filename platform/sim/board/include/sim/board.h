#pragma once
// The simulated sensor board: a 40-pin header whose pins work as GPIO outputs
// and inputs, pin 31 also as the laser's PWM output, and I2C buses with the
// devices wired to them (the projector controller on bus 3 at 0x1B).
//
// The "board" object of the BRONTAL_SIM description removes pins or buses,
// makes mraa_init fail, and sets up the projector controller:
//   {"board": {"mraa_init_fails": true, "missing_pins": [31], "missing_i2c_buses": [3],
//              "projector": {...}}}
// Every change of a level or of a device's state is published to the state
// file "board.json" in the BRONTAL_SIM directory (rewritten atomically, and
// only when it changes); the layer above writes one event-log line per call.
// Unit tests query the same state in process.
// Only code under platform/ includes this header.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

// A device on an I2C bus, answering transactions addressed to it.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // One write transaction; false is a NACK.
    virtual bool write(const uint8_t* data, std::size_t length) = 0;
    // One read transaction: the number of bytes the device gave (fewer than
    // asked is a short read), or -1 for a NACK.
    virtual int read(uint8_t* data, std::size_t length) = 0;
    // What the device keeps, for the state file and in-process queries. A
    // device calls Board::publish() (without its own lock held) when that
    // changes.
    virtual nlohmann::json state() const = 0;
};

struct GpioPin {
    bool output = false;   // direction
    int level = 0;         // 0 or 1 as the pin drives it
    int open_handles = 0;
};

struct PwmOutput {
    bool enabled = false;
    float duty = 0.0f;     // fraction of the period, as written
    int period_us = 0;
    int polarity = 0;      // 0 normal, 1 inverted
    int open_handles = 0;
};

class Board {
public:
    static constexpr int kHeaderPins = 40;
    static constexpr int kLaserPwmPin = 31;
    static constexpr int kLedYellowPin = 40;
    static constexpr int kLedGreenPin = 15;
    static constexpr int kLedRedPin = 13;
    static constexpr int kI2cBuses = 8;  // buses 0 to 7
    static constexpr int kProjectorBus = 3;
    static constexpr uint8_t kProjectorAddress = 0x1B;

    static Board& instance();

    // Forgets every level, handle and device state and reads the description
    // again; for tests that change the description in process.
    void reset();

    // mraa_init: false when the description makes it fail. After such a
    // failure no pin or bus opens.
    bool init();

    bool openGpio(int pin);
    void closeGpio(int pin);
    bool setGpioOutput(int pin, bool output);
    bool writeGpio(int pin, int value);  // false when the pin is not an output
    GpioPin gpio(int pin) const;

    bool openPwm(int pin);
    void closePwm(int pin);
    bool setPwmPolarity(int pin, int polarity);
    bool setPwmPeriod(int pin, int period_us);
    bool enablePwm(int pin, bool enable);
    bool writePwm(int pin, float duty);  // false outside 0.0 to 1.0 (and NaN)
    PwmOutput pwm(int pin) const;

    bool openI2c(int bus);
    bool i2cWrite(int bus, uint8_t address, const uint8_t* data, std::size_t length);
    int i2cRead(int bus, uint8_t address, uint8_t* data, std::size_t length);
    std::shared_ptr<I2cDevice> i2cDevice(int bus, uint8_t address) const;

    // The whole board as the state file shows it.
    nlohmann::json state() const;
    // Rewrites the state file; devices call it when they change on their own.
    void publish() const;

private:
    Board();
    ~Board();
    void configure();
    bool pinUsable(int pin) const;
    void publishLocked() const;
    nlohmann::json stateLocked() const;
    void updateLaserLocked() const;

    mutable std::mutex mtx_;
    bool init_fails_ = false;
    std::set<int> missing_pins_;
    std::set<int> missing_buses_;
    std::map<int, GpioPin> gpio_;
    std::map<int, PwmOutput> pwm_;
    std::map<std::pair<int, uint8_t>, std::shared_ptr<I2cDevice> > devices_;
    // What board.json last got, and in which directory.
    mutable std::string published_dir_;
    mutable std::string published_;
};

}  // namespace sim
