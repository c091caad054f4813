/*
 * Provides the two fallback frame sources, each behind a factory function that returns a fresh
 * shared instance. PatternSource draws a synthetic scene for every request from its size, colour
 * flag, laser state and projector pattern, and ignores exposure, gain and cancel. FileSource reads
 * binary PGM/PPM files once, when it is built, keeping only those that parse. Its render then
 * returns a stored image chosen by frame number, as it is, whatever size or channel count the
 * request asks for.
 */
#include "frame_sources.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace sim {
namespace cam {

namespace {

class PatternSource : public FrameSource {
public:
    bool render(const FrameRequest& r, Image& image) override {
        image.width = r.width;
        image.height = r.height;
        image.channels = r.colour ? 3 : 1;
        image.data.assign(static_cast<size_t>(r.width) * r.height * image.channels, 0);
        // When the laser is enabled, the duty is floored at 0.2, so a duty of 0.05 still peaks at
        // 51. A disabled laser draws no stripe.
        const double duty = r.laser.enabled ? std::max(0.2, r.laser.duty) : 0.0;
        for (int y = 0; y < r.height; ++y) {
            for (int x = 0; x < r.width; ++x) {
                // The ramp runs from 30 at the left edge to just under 80 at the right. With a
                // width of 1280, x = 640 gives 55.
                uint8_t base = static_cast<uint8_t>(30 + 50 * x / std::max(1, r.width));
                if (r.pattern_index >= 0) {
                    // The period halves with each pattern index and repeats every 8 indices. Index
                    // 0 gives one bright half and one dark half across the width, and index 1
                    // gives two of each. The period never falls below 2.
                    const int period = std::max(2, r.width >> (r.pattern_index % 8));
                    base = (x % period) < period / 2 ? 220 : 20;
                }
                double stripe = 0.0;
                if (duty > 0.0) {
                    // The stripe's centre row is height/2 in the middle column and moves 0.25 rows
                    // further per column away from it, tracing a V. Brightness falls off as a
                    // Gaussian: at 3 rows away it is about 0.135 of the peak.
                    const double centre = r.height / 2.0 + 0.25 * std::abs(x - r.width / 2.0);
                    const double d = y - centre;
                    stripe = 255.0 * duty * std::exp(-d * d / 4.5);
                }
                // Each pixel takes the brighter of the background and the stripe, with the stripe
                // capped at 255.
                const uint8_t lit = static_cast<uint8_t>(std::max<double>(base, std::min(255.0, stripe)));
                uint8_t* px = &image.data[(static_cast<size_t>(y) * r.width + x) * image.channels];
                if (image.channels == 1) {
                    px[0] = lit;
                } else {
                    px[0] = lit;  // the laser is red
                    px[1] = base;
                    px[2] = base;
                }
            }
        }
        return true;
    }
};

// Only binary P5 (grey) and P6 (RGB) files are accepted, with maxval 255 and sides of 1..16384.
// Comment lines in the header are skipped. The result is false if the header is bad or the pixel
// data is short, and image may already be altered when that happens.
bool readNetpbm(const std::string& path, Image& image) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0;
    int h = 0;
    int maxval = 0;
    if (!(in >> magic) || (magic != "P5" && magic != "P6")) {
        return false;
    }
    auto skip = [&in]() {
        in >> std::ws;
        while (in.peek() == '#') {
            std::string line;
            std::getline(in, line);
            in >> std::ws;
        }
    };
    skip();
    in >> w;
    skip();
    in >> h;
    skip();
    in >> maxval;
    // This consumes the single whitespace byte after maxval, so the read starts exactly at the
    // first pixel byte.
    in.get();
    if (!in || w <= 0 || h <= 0 || w > 16384 || h > 16384 || maxval != 255) {
        return false;
    }
    image.width = w;
    image.height = h;
    image.channels = magic == "P6" ? 3 : 1;
    image.data.resize(static_cast<size_t>(w) * h * image.channels);
    in.read(reinterpret_cast<char*>(image.data.data()), static_cast<std::streamsize>(image.data.size()));
    return static_cast<size_t>(in.gcount()) == image.data.size();
}

// Plays the description's image files in turn.
class FileSource : public FrameSource {
public:
    explicit FileSource(const std::vector<std::string>& files) {
        for (const auto& f : files) {
            Image img;
            // A relative name is joined to directory(). An absolute or empty name is used as
            // given.
            const std::string path = f.empty() || f[0] == '/' ? f : directory() + "/" + f;
            if (readNetpbm(path, img)) {
                images_.push_back(std::move(img));
            } else {
                logEvent("camera", "cannot read frame file " + path);
            }
        }
    }
    // false when no file could be read.
    bool render(const FrameRequest& r, Image& image) override {
        if (images_.empty()) {
            return false;
        }
        // Files repeat in order by frame number. With 3 files, frame 7 shows file index 1.
        image = images_[r.frame_number % images_.size()];
        return true;
    }

private:
    std::vector<Image> images_;
};

}  // namespace

std::shared_ptr<FrameSource> patternSource() { return std::make_shared<PatternSource>(); }

std::shared_ptr<FrameSource> fileSource(const std::vector<std::string>& files) {
    return std::make_shared<FileSource>(files);
}

}  // namespace cam
}  // namespace sim
