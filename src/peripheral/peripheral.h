#pragma once
// The board's own I/O: the laser line on a PWM output, the three status LEDs
// on GPIO outputs and the DLP projector controller on I2C. Callers go through
// Peripheral::Instance() and a device accessor at every use and keep no
// device reference. Operations return the board library's result unchanged
// (0 success); the projector's return the controller command's status.

#include <string>

class Peripheral {
public:
    class Laser;
    class Led;

    static Peripheral& Instance();

    Laser& laser();
    Led& led();

    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

private:
    Peripheral();
    ~Peripheral();

    class LaserPrivate;
    class LedPrivate;
};

// The laser-line emitter: the PWM output's enable switches it, the duty cycle
// (a fraction of the period) sets its brightness. Safe to call from several
// threads: each operation runs under the device's lock.
class Peripheral::Laser {
public:
    Laser();
    ~Laser();
    Laser(const Laser&) = delete;
    Laser& operator=(const Laser&) = delete;

    int init();
    int deinit();
    int open();
    int close();
    bool status() const;
    int setBrightness(float value);
    float getBrightness() const;
    double elapsedTime();

private:
    LaserPrivate* d_;
};

// The status LEDs "YELLOW", "GREEN" and "RED"; level 0 lights one, 1 darkens it.
class Peripheral::Led {
public:
    Led();
    ~Led();
    Led(const Led&) = delete;
    Led& operator=(const Led&) = delete;

    int init();
    int deinit();
    int setLed(const std::string& colour, int level) const;

private:
    LedPrivate* d_;
};
