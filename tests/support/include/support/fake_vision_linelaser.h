#pragma once
// A runtime stand-in behind the interface class: records what the register
// map calls, in order, and answers from plain fields.
#include <mutex>
#include <string>
#include <vector>

#include "vision_linelaser.h"

struct FakeRuntime {
    std::mutex mtx;
    std::vector<std::string> calls;
    bool laser = false;
    int laser_time = 0;
    float exposure = 0.0f;
    float temperature = 0.0f;
    int handeye_status = 0;
    double handeye_error = 0.0;
    std::vector<double> handeye_result;
    int detect_ok = 0;
    int active_job = 0;
    std::vector<double> target = std::vector<double>(6, 0.0);
    std::vector<double> base_target = std::vector<double>(6, 0.0);
    std::vector<std::vector<double>> poses;  // poses given to trigger and toRobotBase
    std::vector<int> trigger_indexes;

    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mtx);
        calls.push_back(call);
    }
    int count(const std::string& call) {
        std::lock_guard<std::mutex> lock(mtx);
        int n = 0;
        for (const auto& c : calls) n += c == call;
        return n;
    }
};

class FakeVisionLineLaser : public VisionLineLaser {
public:
    FakeVisionLineLaser() { d_ = &state; }
    FakeRuntime state;
};
