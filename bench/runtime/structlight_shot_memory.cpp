// Memory of the structured-light runtime over many shots, to tell a leak
// from the allocator's drift:
//   structlight_shot_memory [shots [width height]] [--clear-sim-events]
// Starts the runtime on two simulated cameras (64 x 48 by default; the
// sensor's 1280 x 1024 makes each shot render and copy full frames) and
// takes `shots` shots in turn with triggerPhoto, each after the pass of the
// one before. Every 100 shots (and at the start) it prints the resident
// set (VmRSS), the heap in use (mallinfo2: blocks handed out, small and
// mapped) and the heap's size; at the end the resident set once more after
// malloc_trim(0). A heap in use that grows shot by shot is a leak; a
// resident set that grows while the heap in use stays flat is memory the
// allocator keeps, which malloc_trim gives back. The simulated head keeps
// its newest 100,000 events (camera triggers, feature writes, projector
// transfers) in memory; the line prints their count, and with
// --clear-sim-events they are dropped before each report, leaving the
// runtime's own memory.
// Run inside tests/system/nsrun: the runtime serves its streams on 8080 and
// 8081.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "structured_light_3D_weld_impl.h"
#include "sim/sim.h"
#include "support/runtime_test_support.h"

// White-box access for the bench.
class VisionStructLightImplPeer {
public:
    static bool shotInFlight(VisionStructLightImpl& rt) {
        return rt.shot_.progress().armed || rt.camera_mode_ == Trigger;
    }
    static uint64_t lastShot(VisionStructLightImpl& rt) { return rt.shot_.progress().number; }
};

namespace {

using Peer = VisionStructLightImplPeer;
constexpr size_t kEvery = 100;

long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

void report(const char* when, size_t shots, bool clear_events) {
    const size_t events = sim::events().size();
    if (clear_events) {
        sim::clearEvents();
    }
    const struct mallinfo2 m = mallinfo2();
    std::printf("%-6s %6zu shots: RSS %8.1f MB, heap in use %8.2f MB (mapped %6.2f MB), heap size %8.1f MB, "
                "head events kept %zu\n",
                when, shots, static_cast<double>(residentKb()) / 1024.0,
                static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0, static_cast<double>(m.hblkhd) / 1048576.0,
                static_cast<double>(m.arena) / 1048576.0, events);
    std::fflush(stdout);
}

nlohmann::json camera(const std::string& serial, int width, int height) {
    return {{"serial", serial}, {"vendor", "Daheng Imaging"}, {"model", "SIM SL"}, {"class", "GEV"},
            {"width", width},   {"height", height}};
}

}  // namespace

int main(int argc, char** argv) {
    bool clear_events = false;
    if (argc > 1 && std::string(argv[argc - 1]) == "--clear-sim-events") {
        clear_events = true;
        --argc;
    }
    const size_t shots = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 10000;
    const int width = argc > 3 ? std::atoi(argv[2]) : 64;
    const int height = argc > 3 ? std::atoi(argv[3]) : 48;
    sim::setDescription(
        {{"cameras", nlohmann::json::array({camera("SN-L", width, height), camera("SN-R", width, height)})}});
    {
        VisionStructLightInternal owner(runtime_test::workspace());
        VisionStructLightImpl& rt = *owner.getImpl();
        rt.start();
        report("start", 0, clear_events);
        for (size_t i = 1; i <= shots; ++i) {
            if (rt.triggerPhoto() != 0) {
                std::fprintf(stderr, "shot %zu: the projector refused\n", i);
                return 1;
            }
            if (i % kEvery == 0 || i == shots) {
                while (Peer::shotInFlight(rt)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                report("after", i, clear_events);
            }
        }
        malloc_trim(0);
        report("trim", shots, clear_events);
        rt.stop();
    }
    std::filesystem::remove_all(std::filesystem::path(runtime_test::workspace()).parent_path());
    return 0;
}
