// Switches the sensor's laser on and prints the weld target.
//   weld_target [host] [port]      (defaults: 192.168.80.1 30200)
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include <brontal/vision_sdk.h>

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "192.168.80.1";
    const char* port = argc > 2 ? argv[2] : "30200";
    try {
        VisionSdk sdk(host, port);
        VisionLineLaserPtr laser = sdk.getLineLaser();
        if (laser->openLaser(true) != 0) {
            std::fprintf(stderr, "the laser did not switch on\n");
            return 1;
        }
        // The first detection follows the next frames under the laser.
        for (int i = 0; i < 100 && laser->getDetectIsOk() != 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (laser->getDetectIsOk() != 1) {
            std::fprintf(stderr, "no weld seam found\n");
            return 1;
        }
        const std::vector<double> t = laser->getWeldTarget();  // x, y, z, rx, ry, rz
        std::printf("weld target: %.3f %.3f %.3f %.3f %.3f %.3f\n", t.at(0), t.at(1), t.at(2), t.at(3), t.at(4),
                    t.at(5));
        laser->openLaser(false);
    } catch (const jsonrpccxx::JsonRpcException& e) {
        // The sensor refused the call, e.g. -32601 for a method of the other mode.
        std::fprintf(stderr, "sensor error %d: %s\n", e.Code(), e.Message().c_str());
        return 1;
    } catch (const std::exception& e) {
        // No connection (std::system_error), or a reply of the wrong form.
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
