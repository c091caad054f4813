/*
 * Drives the three status LEDs as GPIO outputs for Peripheral::Led, which forwards every call to
 * LedPrivate with no lock. init opens the three pins and makes them outputs. setLed picks a pin by
 * colour name and writes the level. deinit darkens all three, waits, closes them and nulls the
 * contexts, so a later init opens them afresh.
 */
#include <mraa/mraa.h>

#include <chrono>
#include <memory>
#include <thread>

#include "peripheral/peripheral.h"

class Peripheral::LedPrivate {
public:
    int init();
    int deinit();
    int setLed(const std::string& colour, int level) const;

    mraa_gpio_context gpio_y_ = nullptr;
    mraa_gpio_context gpio_g_ = nullptr;
    mraa_gpio_context gpio_r_ = nullptr;
};

namespace {

constexpr int kYellowPin = 40;
constexpr int kGreenPin = 15;
constexpr int kRedPin = 13;
constexpr int kDark = 1;
// Lets the dark level settle on the outputs before they are released.
constexpr auto kCloseDelay = std::chrono::microseconds(100000);

}  // namespace

int Peripheral::LedPrivate::init() {
    // A repeated set-up releases the outputs it opened before.
    for (mraa_gpio_context gpio : {gpio_y_, gpio_g_, gpio_r_}) {
        if (gpio != nullptr) {
            mraa_gpio_close(gpio);
        }
    }
    // All three pins are opened before any direction is set; the first direction that fails
    // returns its result and leaves the later pins' direction unset.
    gpio_y_ = mraa_gpio_init(kYellowPin);
    gpio_g_ = mraa_gpio_init(kGreenPin);
    gpio_r_ = mraa_gpio_init(kRedPin);
    for (mraa_gpio_context gpio : {gpio_y_, gpio_g_, gpio_r_}) {
        const mraa_result_t result = mraa_gpio_dir(gpio, MRAA_GPIO_OUT);
        if (result != MRAA_SUCCESS) {
            return result;
        }
    }
    return 0;
}

int Peripheral::LedPrivate::setLed(const std::string& colour, int level) const {
    mraa_gpio_context gpio = nullptr;
    // Names are matched exactly, so "red" or "Red" write nothing and return 0.
    if (colour == "YELLOW") {
        gpio = gpio_y_;
    } else if (colour == "GREEN") {
        gpio = gpio_g_;
    } else if (colour == "RED") {
        gpio = gpio_r_;
    } else {
        return 0;
    }
    return mraa_gpio_write(gpio, level);
}

int Peripheral::LedPrivate::deinit() {
    mraa_gpio_write(gpio_r_, kDark);
    mraa_gpio_write(gpio_g_, kDark);
    mraa_gpio_write(gpio_y_, kDark);
    std::this_thread::sleep_for(kCloseDelay);
    mraa_gpio_close(gpio_y_);
    mraa_gpio_close(gpio_g_);
    // Only the red pin's close result is returned.
    const int result = mraa_gpio_close(gpio_r_);
    gpio_y_ = gpio_g_ = gpio_r_ = nullptr;
    return result;
}

Peripheral::Led::Led() : d_(std::make_unique<LedPrivate>()) { (void)init(); }

Peripheral::Led::~Led() { (void)deinit(); }

int Peripheral::Led::init() { return d_->init(); }

int Peripheral::Led::deinit() { return d_->deinit(); }

int Peripheral::Led::setLed(const std::string& colour, int level) const { return d_->setLed(colour, level); }
