/*
 * Each switch and each question first runs the one-time look at the board. Switches then drive the
 * board under switch_mtx_, and update off_ and on_since_ under mtx_ through onFrom. lit() reads
 * that same pair under mtx_ alone.
 */
#include "laser_switch.h"

namespace {

// A duty at or below this (the float duty widened to double) does not show
// the line: switching on raises it.
constexpr double kDimDuty = 0.2;
constexpr float kWorkingDuty = 0.7f;

}  // namespace

LaserSwitch::LaserSwitch(Peripheral::Laser& (*laser)(), double (*clock)()) : laser_(laser), clock_(clock) {}

void LaserSwitch::lookOnce() const {
    std::call_once(looked_, [this] {
        const bool on = laser_().status();
        std::lock_guard<std::mutex> state(mtx_);
        if (on) {
            off_ = false;
            // Minus infinity is below every stamp, so for a laser found on, every frame counts as
            // lit from the start.
            on_since_ = -std::numeric_limits<double>::infinity();
        }
    });
}

void LaserSwitch::switchOn() {
    lookOnce();
    std::lock_guard<std::mutex> lock(switch_mtx_);
    auto& laser = laser_();
    laser.open();
    if (static_cast<double>(laser.getBrightness()) <= kDimDuty) {
        laser.setBrightness(kWorkingDuty);
    }
    if (laser.status()) {
        onFrom(clock_());
    }
}

void LaserSwitch::switchOff() {
    lookOnce();
    std::lock_guard<std::mutex> lock(switch_mtx_);
    auto& laser = laser_();
    {
        std::lock_guard<std::mutex> state(mtx_);
        off_ = true;
    }
    laser.close();
    // If the close left the board on, the off mark is dropped again, and frames arriving from now
    // on are lit once more.
    if (laser.status()) {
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
    lookOnce();
    std::lock_guard<std::mutex> state(mtx_);
    return !off_ && stamp > on_since_;
}
