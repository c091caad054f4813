// The board I/O calls over the simulated board. Each call writes one line to
// the simulation's event log: the call, its arguments and its result.
#include "mraa/mraa.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "sim/board.h"
#include "sim/sim.h"

// The context behind mraa_gpio_context holds only the header pin. Every call passes that pin to
// the board, which keeps the direction, the level and the open count.
struct mraa_gpio_handle {
    int pin;
};
// PWM contexts hold only the pin as well. Duty, period, polarity and enable live in the board
// under that pin.
struct mraa_pwm_handle {
    int pin;
};
// The I2C context holds the bus from init and the 7-bit address from mraa_i2c_address. While the
// address is still -1, write refuses with a parameter error and read returns -1.
struct mraa_i2c_handle {
    int bus;
    int address = -1;  // none chosen yet
};

namespace {

// Contexts handed out and not yet closed: a closed or foreign pointer is
// refused like NULL instead of being followed.
std::mutex& handlesMutex() {
    // Function-local statics are built on first use, so a call made during another file's static
    // initialisation still finds them.
    static std::mutex m;
    return m;
}
std::set<const void*>& handles() {
    static std::set<const void*> live;
    return live;
}

// Registers a new context and returns it unchanged, so each init can wrap its new-expression
// inline.
template <typename T>
T* track(T* handle) {
    std::lock_guard<std::mutex> lock(handlesMutex());
    handles().insert(handle);
    return handle;
}

// NULL is refused without taking the lock. Any other pointer counts as live only while it is in
// the set, so every call checks it here before dereferencing it.
bool live(const void* handle) {
    if (handle == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(handlesMutex());
    return handles().count(handle) != 0;
}

// Removes the handle from the live set; false when it was not live.
bool untrack(const void* handle) {
    // Every close and stop calls this. Erasing and testing happen in one locked step, so when two
    // closes race on one context, only one finds it live and deletes it.
    if (handle == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(handlesMutex());
    return handles().erase(handle) != 0;
}

// Upper-case hex, one space between bytes: {0x05, 0xA0} gives "05 A0". Four chars hold a space,
// two digits and the terminator.
std::string hexBytes(const uint8_t* data, int length) {
    std::string text;
    char byte[4];
    for (int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", data[i]);
        text += byte;
    }
    return text;
}

// The address is masked to its low byte, so the text always fits eight chars: 0x1B gives "0x1b".
std::string addressText(int address) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02x", address & 0xff);
    return text;
}

void event(const std::string& text) { sim::logEvent("mraa", text); }

// Logs the call with its result as a number (enum value or byte count) and passes the result
// through, so each exit path logs and returns in one statement.
template <typename R>
R logged(R result, const std::string& call) {
    event(call + " -> " + std::to_string(static_cast<int>(result)));
    return result;
}

sim::Board& board() { return sim::Board::instance(); }

}  // namespace

extern "C" {

// Succeeds unless the description makes init fail. It creates nothing, and the other calls do not
// depend on it being called first.
mraa_result_t mraa_init(void) {
    const mraa_result_t result = board().init() ? MRAA_SUCCESS : MRAA_ERROR_PLATFORM_NOT_INITIALISED;
    return logged(result, "mraa_init");
}

// Only logs; the board keeps its state.
void mraa_deinit(void) { event("mraa_deinit"); }

mraa_gpio_context mraa_gpio_init(int pin) {
    // A handle is allocated and tracked only when the board accepts the pin: 1 to 40, not removed,
    // init not failing. The board then counts the open handle.
    mraa_gpio_context dev = board().openGpio(pin) ? track(new mraa_gpio_handle{pin}) : nullptr;
    event("mraa_gpio_init " + std::to_string(pin) + (dev != nullptr ? " -> ok" : " -> NULL"));
    return dev;
}

mraa_result_t mraa_gpio_dir(mraa_gpio_context dev, mraa_gpio_dir_t dir) {
    // The log text is built before the liveness check, so a refused call logs "NULL" in place of
    // the pin.
    const std::string call = "mraa_gpio_dir " + (live(dev) ? std::to_string(dev->pin) : std::string("NULL")) +
                             (dir == MRAA_GPIO_OUT ? " out" : " in");
    if (!live(dev)) {
        return logged(MRAA_ERROR_INVALID_HANDLE, call);
    }
    if (dir != MRAA_GPIO_OUT && dir != MRAA_GPIO_IN) {
        return logged(MRAA_ERROR_INVALID_PARAMETER, call);
    }
    // The board refuses a pin that is no longer usable, and that refusal is reported as an invalid
    // resource.
    const bool ok = board().setGpioOutput(dev->pin, dir == MRAA_GPIO_OUT);
    return logged(ok ? MRAA_SUCCESS : MRAA_ERROR_INVALID_RESOURCE, call);
}

mraa_result_t mraa_gpio_write(mraa_gpio_context dev, int value) {
    if (!live(dev)) {
        return logged(MRAA_ERROR_INVALID_HANDLE, "mraa_gpio_write NULL " + std::to_string(value));
    }
    const std::string call = "mraa_gpio_write " + std::to_string(dev->pin) + " " + std::to_string(value);
    // The board refuses the write unless mraa_gpio_dir set the pin to output. Any nonzero value
    // drives 1.
    return logged(board().writeGpio(dev->pin, value) ? MRAA_SUCCESS : MRAA_ERROR_INVALID_RESOURCE, call);
}

mraa_result_t mraa_gpio_close(mraa_gpio_context dev) {
    // The handle is untracked before it is freed, so other calls with it already see it dead. The
    // pin is copied out before the delete.
    if (!untrack(dev)) {
        return logged(MRAA_ERROR_INVALID_HANDLE, "mraa_gpio_close NULL");
    }
    const int pin = dev->pin;
    board().closeGpio(pin);
    delete dev;
    return logged(MRAA_SUCCESS, "mraa_gpio_close " + std::to_string(pin));
}

mraa_pwm_context mraa_pwm_init(int pin) {
    // The board opens only the laser pin (31) as PWM; any other pin gives NULL.
    mraa_pwm_context dev = board().openPwm(pin) ? track(new mraa_pwm_handle{pin}) : nullptr;
    event("mraa_pwm_init " + std::to_string(pin) + (dev != nullptr ? " -> ok" : " -> NULL"));
    return dev;
}

namespace {

// Shared log prefix for the PWM calls: the pin or NULL, then any arguments, e.g. "mraa_pwm_write
// 31 0.5".
std::string pwmCall(const char* name, mraa_pwm_context dev, const std::string& args = std::string()) {
    std::string call = std::string(name) + " " + (live(dev) ? std::to_string(dev->pin) : std::string("NULL"));
    return args.empty() ? call : call + " " + args;
}

}  // namespace

mraa_result_t mraa_pwm_polarity(mraa_pwm_context dev, int polarity) {
    const std::string call = pwmCall("mraa_pwm_polarity", dev, std::to_string(polarity));
    if (!live(dev)) {
        return logged(MRAA_ERROR_INVALID_HANDLE, call);
    }
    // Only 0 or 1 is accepted. The board then recomputes the laser's effective duty.
    return logged(board().setPwmPolarity(dev->pin, polarity) ? MRAA_SUCCESS : MRAA_ERROR_INVALID_PARAMETER, call);
}

mraa_result_t mraa_pwm_period_us(mraa_pwm_context dev, int us) {
    const std::string call = pwmCall("mraa_pwm_period_us", dev, std::to_string(us));
    if (!live(dev)) {
        return logged(MRAA_ERROR_INVALID_HANDLE, call);
    }
    return logged(board().setPwmPeriod(dev->pin, us) ? MRAA_SUCCESS : MRAA_ERROR_INVALID_PARAMETER, call);
}

mraa_result_t mraa_pwm_enable(mraa_pwm_context dev, int enable) {
    const std::string call = pwmCall("mraa_pwm_enable", dev, std::to_string(enable));
    if (!live(dev)) {
        return logged(MRAA_ERROR_INVALID_HANDLE, call);
    }
    return logged(board().enablePwm(dev->pin, enable != 0) ? MRAA_SUCCESS : MRAA_ERROR_INVALID_RESOURCE, call);
}

// Returns int rather than mraa_result_t, so errors come back as -1.
int mraa_pwm_enable_status(mraa_pwm_context dev) {
    const std::string call = pwmCall("mraa_pwm_enable_status", dev);
    if (!live(dev)) {
        return logged(-1, call);
    }
    return logged(board().pwm(dev->pin).enabled ? 1 : 0, call);
}

mraa_result_t mraa_pwm_write(mraa_pwm_context dev, float percentage) {
    char value[32];
    // %.9g prints enough digits to round-trip a float, so the log shows exactly the value passed.
    std::snprintf(value, sizeof(value), "%.9g", static_cast<double>(percentage));
    const std::string call = pwmCall("mraa_pwm_write", dev, value);
    if (!live(dev)) {
        return logged(MRAA_ERROR_INVALID_HANDLE, call);
    }
    // The board refuses values outside 0.0 to 1.0, NaN included.
    return logged(board().writePwm(dev->pin, percentage) ? MRAA_SUCCESS : MRAA_ERROR_INVALID_PARAMETER, call);
}

float mraa_pwm_read(mraa_pwm_context dev) {
    const std::string call = pwmCall("mraa_pwm_read", dev);
    // Gives the duty as written, before polarity is applied; -1.0 for a context that is not live.
    const float duty = live(dev) ? board().pwm(dev->pin).duty : -1.0f;
    char value[32];
    std::snprintf(value, sizeof(value), "%.9g", static_cast<double>(duty));
    event(call + " -> " + value);
    return duty;
}

mraa_result_t mraa_pwm_close(mraa_pwm_context dev) {
    if (!untrack(dev)) {
        return logged(MRAA_ERROR_INVALID_HANDLE, "mraa_pwm_close NULL");
    }
    const int pin = dev->pin;
    board().closePwm(pin);
    delete dev;
    return logged(MRAA_SUCCESS, "mraa_pwm_close " + std::to_string(pin));
}

mraa_i2c_context mraa_i2c_init(int bus) {
    // The board checks only the bus number. The address stays -1 until mraa_i2c_address sets it.
    mraa_i2c_context dev = board().openI2c(bus) ? track(new mraa_i2c_handle{bus}) : nullptr;
    event("mraa_i2c_init " + std::to_string(bus) + (dev != nullptr ? " -> ok" : " -> NULL"));
    return dev;
}

namespace {

std::string i2cCall(const char* name, mraa_i2c_context dev) {
    if (!live(dev)) {
        return std::string(name) + " NULL";
    }
    return std::string(name) + " " + std::to_string(dev->bus) +
           (dev->address >= 0 ? " " + addressText(dev->address) : std::string());
}

}  // namespace

mraa_result_t mraa_i2c_address(mraa_i2c_context dev, uint8_t address) {
    const std::string call = i2cCall("mraa_i2c_address", dev) + " " + addressText(address);
    if (!live(dev)) {
        return logged(MRAA_ERROR_INVALID_HANDLE, call);
    }
    // Addresses of 0x80 and above are refused, and the previous address is kept.
    if (address > 0x7f) {
        return logged(MRAA_ERROR_INVALID_PARAMETER, call);
    }
    dev->address = address;
    return logged(MRAA_SUCCESS, call);
}

mraa_result_t mraa_i2c_frequency(mraa_i2c_context dev, mraa_i2c_mode_t mode) {
    // The mode is only validated; the simulated bus has no speed.
    const std::string call = i2cCall("mraa_i2c_frequency", dev) + " " + std::to_string(static_cast<int>(mode));
    if (!live(dev)) {
        return logged(MRAA_ERROR_INVALID_HANDLE, call);
    }
    if (mode != MRAA_I2C_STD && mode != MRAA_I2C_FAST && mode != MRAA_I2C_HIGH) {
        return logged(MRAA_ERROR_INVALID_PARAMETER, call);
    }
    return logged(MRAA_SUCCESS, call);
}

mraa_result_t mraa_i2c_write(mraa_i2c_context dev, const uint8_t* data, int length) {
    std::string call = i2cCall("mraa_i2c_write", dev);
    if (!live(dev)) {
        return logged(MRAA_ERROR_INVALID_HANDLE, call);
    }
    // Nothing is sent without a buffer, at least one byte and an address.
    if (data == nullptr || length <= 0 || dev->address < 0) {
        return logged(MRAA_ERROR_INVALID_PARAMETER, call);
    }
    call += " " + hexBytes(data, length);
    const bool acked = board().i2cWrite(dev->bus, static_cast<uint8_t>(dev->address), data,
                                        static_cast<std::size_t>(length));
    // MRAA_ERROR_UNSPECIFIED covers no device at that address, a removed bus and a device that
    // refused the command.
    return logged(acked ? MRAA_SUCCESS : MRAA_ERROR_UNSPECIFIED, call);
}

int mraa_i2c_read(mraa_i2c_context dev, uint8_t* data, int length) {
    std::string call = i2cCall("mraa_i2c_read", dev) + " " + std::to_string(length);
    if (!live(dev) || data == nullptr || length <= 0 || dev->address < 0) {
        return logged(-1, call);
    }
    // The count can be below length on a short read. It is -1 when no device answers or the device
    // has no reply prepared.
    const int given = board().i2cRead(dev->bus, static_cast<uint8_t>(dev->address), data,
                                      static_cast<std::size_t>(length));
    if (given > 0) {
        // Only the bytes actually received are logged.
        call += " : " + hexBytes(data, given);
    }
    return logged(given, call);
}

mraa_result_t mraa_i2c_stop(mraa_i2c_context dev) {
    // The prefix is built while the context is still live, so the log shows bus and address before
    // the context is freed.
    const std::string call = i2cCall("mraa_i2c_stop", dev);
    if (!untrack(dev)) {
        return logged(MRAA_ERROR_INVALID_HANDLE, call);
    }
    // Stop only frees the context; the board keeps no open count for buses.
    delete dev;
    return logged(MRAA_SUCCESS, call);
}

}  // extern "C"
