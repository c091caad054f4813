#pragma once
// The laser's switch as the frames see it. A frame shows the laser line only
// when the laser was on over its whole exposure; the runtime knows a frame by
// the moment it arrived (after its exposure), so a frame is taken as lit
// when it arrived after the laser's latest switch-on and no switch-off has
// been asked for since. The switch-off is marked before the board goes off,
// the switch-on after it is on at its working brightness, so no frame that
// arrived after a switch-off was asked for, or before the laser was on, is
// taken as lit. (The exposure's start is not known here: a frame whose
// exposure began just before a switch-on and ended after it still counts.)
//
// Invariant, under mtx_: off_ is true from a switch-off asked for until the
// next switch-on that leaves the board on; on_since_ is the arrival time
// after which frames are lit while off_ is false. Switches are serialised by
// switch_mtx_, held across the board's calls so that the mark and the
// board's state change together; mtx_ is innermost and never held across a
// call.
#include <limits>
#include <mutex>

#include "peripheral/peripheral.h"

class LaserSwitch {
public:
    // `laser` gives the board's laser when first needed, so that owning a
    // switch does not bring the board up (nor change the order in which it
    // goes down); `clock` gives the arrival times' seconds (a clock that
    // never jumps).
    LaserSwitch(Peripheral::Laser& (*laser)(), double (*clock)());

    // Switches the board on (with a working duty when it is dimmer than
    // that); frames arriving from then on are lit. Nothing changes for a
    // laser that is on already.
    void switchOn();
    // From now on no frame is lit; then the board goes off. A board that
    // stays on lights the frames arriving from then on again.
    void switchOff();

    // Whether a frame that arrived at `stamp` was taken with the laser on.
    bool lit(double stamp) const;

private:
    void onFrom(double now);
    // A laser left on by an earlier owner has lit every frame so far: looked
    // at once, before the first switch or question.
    void lookOnce() const;

    Peripheral::Laser& (*laser_)();
    mutable std::once_flag looked_;
    double (*clock_)();
    std::mutex switch_mtx_;
    mutable std::mutex mtx_;
    // The first look may come from a question (lit): it only learns what
    // state the board was left in.
    mutable bool off_ = true;
    mutable double on_since_ = std::numeric_limits<double>::infinity();
};
