#include "laser_switch.h"

namespace {

// A duty at or below this (the float duty widened to double) does not show
// the line: switching on raises it.
constexpr double kDimDuty = 0.2;
constexpr float kWorkingDuty = 0.7f;

}  // namespace

LaserSwitch::LaserSwitch(Peripheral::Laser& laser, double (*clock)()) : laser_(laser), clock_(clock) {
    // A laser left on by an earlier owner has lit every frame so far.
    if (laser_.status()) {
        off_ = false;
        on_since_ = -std::numeric_limits<double>::infinity();
    }
}

void LaserSwitch::switchOn() {
    std::lock_guard<std::mutex> lock(switch_mtx_);
    laser_.open();
    if (static_cast<double>(laser_.getBrightness()) <= kDimDuty) {
        laser_.setBrightness(kWorkingDuty);
    }
    if (laser_.status()) {
        onFrom(clock_());
    }
}

void LaserSwitch::switchOff() {
    std::lock_guard<std::mutex> lock(switch_mtx_);
    {
        std::lock_guard<std::mutex> state(mtx_);
        off_ = true;
    }
    laser_.close();
    if (laser_.status()) {
        onFrom(clock_());
    }
}

void LaserSwitch::onFrom(double now) {
    std::lock_guard<std::mutex> state(mtx_);
    if (off_) {
        off_ = false;
        on_since_ = now;
    }
}

bool LaserSwitch::lit(double stamp) const {
    std::lock_guard<std::mutex> state(mtx_);
    return !off_ && stamp > on_since_;
}
