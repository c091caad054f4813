#pragma once
// The board's own I/O: the laser line on a PWM output, the three status LEDs
// on GPIO outputs and the DLP projector controller on I2C. Callers go through
// Peripheral::Instance() and a device accessor at every use and keep no
// device reference. Operations return the board library's result unchanged
// (0 success); the projector's return the controller command's status.

#include <memory>
#include <string>

class Peripheral {
public:
    class Laser;
    class Led;
    class DLP;

    static Peripheral& Instance();

    Laser& laser();
    Led& led();
    DLP& dlp();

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
    std::unique_ptr<LaserPrivate> d_;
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
    std::unique_ptr<LedPrivate> d_;
};

// The DLP projector's controller: prepared for internal pattern streaming
// with the camera trigger on Trigger Out 2. Commands from several threads are
// serialised (packing, transfer and unpacking of one command under one lock).
// Statuses: 0 success, 1 when the I2C transfer failed.
class Peripheral::DLP {
public:
    DLP();
    ~DLP();
    DLP(const DLP&) = delete;
    DLP& operator=(const DLP&) = delete;

    int init();
    int deinit();  // 1 when the bus was released, 0 otherwise
    bool status() const;
    int projectOnce();
    int projectImage(bool enable);
    int setDlpBrightness(float scale);
    float getDlpBrightness();
    int getDlpBrightness(float& red, float& green, float& blue);
};
