#pragma once
// What the seam tests need to pin a frame: a fingerprint of the image it
// was pinned for, so that a change of the simulated head cannot quietly
// turn it into some other frame (a clean one), and the checks the weld
// detector logged refusing its readings.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorla/bitmap.h"
#include "vorla/logging.h"

namespace pinned {

// FNV-1a over the image's size and pixels.
inline uint64_t fingerprint(const tamo_vision::Bitmap& image) {
    uint64_t h = 14695981039346656037ULL;
    auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 1099511628211ULL;
    };
    for (const int v : {image.rows(), image.cols()}) {
        for (int i = 0; i < 4; ++i) {
            mix(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
        }
    }
    const size_t n = static_cast<size_t>(image.rows()) * static_cast<size_t>(image.cols()) *
                     static_cast<size_t>(image.channels());
    for (size_t i = 0; i < n; ++i) {
        mix(image.data()[i]);
    }
    return h;
}

// The checks that refused readings while it lives, in order, as the
// detector logs them ("refused by <check>: <detail>").
class Refusals {
public:
    Refusals() {
        tamo_vision::logging::setLogHandler([this](const int&, const char*, const int&, const std::string& m) {
            static const std::string kPrefix = "refused by ";
            if (m.compare(0, kPrefix.size(), kPrefix) == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                checks_.push_back(m.substr(kPrefix.size(), m.find(':') - kPrefix.size()));
            }
        });
    }
    ~Refusals() { tamo_vision::logging::setLogHandler(nullptr); }
    Refusals(const Refusals&) = delete;
    Refusals& operator=(const Refusals&) = delete;

    // The checks logged so far, emptied.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(checks_);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> checks_;
};

}  // namespace pinned
