#include "vorla/workers.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

namespace tamo_vision {

void startWorkers() {
    // As many stripes as workers, each holding its worker until all stripes
    // run at once (or a short while has passed, on a machine too busy to
    // give them all a processor): every worker has then been created.
    const int stripes = std::max(1, cv::getNumThreads());
    std::atomic<int> running{0};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    cv::parallel_for_(
        cv::Range(0, stripes),
        [&](const cv::Range& range) {
            running += range.end - range.start;
            while (running.load() < stripes && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::yield();
            }
        },
        stripes);
}

}  // namespace tamo_vision
