/*
 * Keeps the laser's PWM output for Peripheral::Laser. Each Laser method locks mtx_ and forwards to
 * LaserPrivate, whose methods take no lock and rely on Laser's. init opens and configures the
 * output and leaves it disabled. open and close ask the hardware whether it is enabled before
 * switching, and stamp the switch time that elapsedTime compares. deinit switches the laser off
 * before releasing the output.
 */
#include <mraa/mraa.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "core/core.h"
#include "peripheral_log.h"
#include "peripheral/peripheral.h"

// The cached fields are shared by the remote-request threads, the detection
// thread and the main loop: every operation holds mtx_ from its first board
// call to its last field update.
class Peripheral::LaserPrivate {
public:
    int init();
    int deinit();
    int open();
    int close();
    bool status();
    int setBrightness(float value);
    float getBrightness();
    double elapsedTime() const;

    std::mutex mtx_;
    int pin_num_ = 31;
    mraa_pwm_context pwm_context_ = nullptr;
    mraa_result_t result_ = MRAA_SUCCESS;
    bool laser_status_ = false;
    float brightness_ = 0.0f;
    // Seconds of the last successful open and close; both are 0 until then.
    time_t open_tp_ = 0;
    time_t close_tp_ = 0;
};

namespace {

constexpr int kLaserPin = 31;
constexpr int kPolarityNormal = 0;
constexpr int kPeriodUs = 1000;

}  // namespace

int Peripheral::LaserPrivate::init() {
    // A repeated set-up releases the output it opened before.
    if (pwm_context_ != nullptr) {
        mraa_pwm_close(pwm_context_);
    }
    pin_num_ = kLaserPin;
    pwm_context_ = mraa_pwm_init(pin_num_);
    if (pwm_context_ == nullptr) {
        LOG_ERROR(kPeripheralLogger, "Laser device {} init failed! ", pin_num_);
        return -1;
    }
    result_ = mraa_pwm_polarity(pwm_context_, kPolarityNormal);
    if (result_ != MRAA_SUCCESS) {
        return result_;
    }
    result_ = mraa_pwm_period_us(pwm_context_, kPeriodUs);
    if (result_ != MRAA_SUCCESS) {
        return result_;
    }
    // Leaves the laser disabled after set-up; close's own result is not returned.
    close();
    return 0;
}

int Peripheral::LaserPrivate::deinit() {
    // Switched off before the context is released, so the laser is not left lit.
    close();
    result_ = mraa_pwm_close(pwm_context_);
    // The context is gone: later calls get the board library's NULL-context error.
    pwm_context_ = nullptr;
    return result_;
}

bool Peripheral::LaserPrivate::status() {
    // Asks the hardware on every call; any answer but 1 counts as off.
    laser_status_ = mraa_pwm_enable_status(pwm_context_) == 1;
    return laser_status_;
}

int Peripheral::LaserPrivate::open() {
    // Already on: no board call is made, and open_tp_ keeps the first open's time.
    if (status()) {
        return 0;
    }
    const mraa_result_t result = mraa_pwm_enable(pwm_context_, 1);
    result_ = result;
    if (result == MRAA_SUCCESS) {
        open_tp_ = std::time(nullptr);
        laser_status_ = true;
    }
    return result;
}

int Peripheral::LaserPrivate::close() {
    if (!status()) {
        return 0;
    }
    const mraa_result_t result = mraa_pwm_enable(pwm_context_, 0);
    result_ = result;
    if (result == MRAA_SUCCESS) {
        close_tp_ = std::time(nullptr);
        laser_status_ = false;
    }
    return result;
}

int Peripheral::LaserPrivate::setBrightness(float value) {
    // brightness_ changes only when the write succeeds.
    const mraa_result_t result = mraa_pwm_write(pwm_context_, value);
    result_ = result;
    if (result == MRAA_SUCCESS) {
        brightness_ = value;
    }
    return result;
}

float Peripheral::LaserPrivate::getBrightness() {
    brightness_ = mraa_pwm_read(pwm_context_);
    return brightness_;
}

double Peripheral::LaserPrivate::elapsedTime() const {
    // Whole seconds of the last completed session: open at 100 and close at 130 give 30. While the
    // laser is on again after that close, or before any close, the difference is negative and
    // gives 0.
    const double seconds = std::difftime(close_tp_, open_tp_);
    return seconds > 0.0 ? seconds : 0.0;
}

// d_ is built before init runs, since init locks d_->mtx_; init's result is dropped.
Peripheral::Laser::Laser() : d_(std::make_unique<LaserPrivate>()) { (void)init(); }

Peripheral::Laser::~Laser() { (void)deinit(); }

int Peripheral::Laser::init() {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    return d_->init();
}

int Peripheral::Laser::deinit() {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    return d_->deinit();
}

int Peripheral::Laser::open() {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    return d_->open();
}

int Peripheral::Laser::close() {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    return d_->close();
}

bool Peripheral::Laser::status() const {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    return d_->status();
}

int Peripheral::Laser::setBrightness(float value) {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    return d_->setBrightness(value);
}

float Peripheral::Laser::getBrightness() const {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    return d_->getBrightness();
}

double Peripheral::Laser::elapsedTime() {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    return d_->elapsedTime();
}
