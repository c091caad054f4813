#pragma once
// The detector's result code is logged only when it changes from one frame
// with a target to the next, so a failure that repeats frame after frame
// leaves one line.

class DetectCodeLog {
public:
    // Called once per frame that gave a target; x, y, z is the first target.
    void report(int code, double x, double y, double z);
    int lastCode() const { return last_code_; }

private:
    int last_code_ = 0;  // so the first success after start is not logged
};
