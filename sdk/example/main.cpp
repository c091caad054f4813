// Switches the sensor's laser on and prints the weld target.
//   weld_target [host] [port]      (defaults: 192.168.80.1 30200)
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <brontal/vision_sdk.h>

// The line-laser sensor over a connection the host keeps between calls.
// A sensor that holds all the connections it may closes one that has been
// idle for 10 s or more to admit a new client; every later call on that
// VisionSdk then throws std::system_error ("connection to the sensor
// ended"). A VisionSdk never reconnects by itself: the host makes a new one.
//
// The same error comes when a connection ends while a call is under way
// (the sensor restarted, the network dropped): the sensor may have carried
// the call out and only its reply was lost. So a call is made again on a
// new connection only when doing it twice does no harm: a read, or setting
// a state to a given value. Any other call (recordPointCloud, which records
// one more cloud; startCameraCalibrate, which forgets the views taken) is
// not repeated: its error reaches the caller, who checks what happened
// before trying again, and the next call connects anew.
class Sensor {
public:
    enum class Repeat { kSafe, kNever };

    Sensor(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) { connect(); }

    template <typename Call>
    auto call(Repeat repeat, Call&& op) -> decltype(op(std::declval<VisionLineLaser&>())) {
        if (!laser_) {
            connect();  // the last connection ended; throws when the sensor cannot be reached
        }
        try {
            return op(*laser_);
        } catch (const std::system_error&) {
            laser_.reset();
            sdk_.reset();
            if (repeat == Repeat::kNever) {
                throw;
            }
            connect();
            return op(*laser_);
        }
    }

private:
    void connect() {
        laser_.reset();
        sdk_ = std::make_unique<VisionSdk>(host_, port_);
        laser_ = sdk_->getLineLaser();
    }

    std::string host_, port_;
    std::unique_ptr<VisionSdk> sdk_;
    VisionLineLaserPtr laser_;
};

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "192.168.80.1";
    const char* port = argc > 2 ? argv[2] : "30200";
    try {
        Sensor sensor(host, port);
        // Switching the laser on twice leaves it on: safe to repeat, as are
        // the reads below.
        using Repeat = Sensor::Repeat;
        if (sensor.call(Repeat::kSafe, [](VisionLineLaser& l) { return l.openLaser(true); }) != 0) {
            std::fprintf(stderr, "the laser did not switch on\n");
            return 1;
        }
        // The first detection follows the next frames under the laser.
        const auto detected = [&] {
            return sensor.call(Repeat::kSafe, [](VisionLineLaser& l) { return l.getDetectIsOk(); }) == 1;
        };
        for (int i = 0; i < 100 && !detected(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!detected()) {
            std::fprintf(stderr, "no weld seam found\n");
            return 1;
        }
        // x, y, z, rx, ry, rz
        const std::vector<double> t = sensor.call(Repeat::kSafe, [](VisionLineLaser& l) { return l.getWeldTarget(); });
        std::printf("weld target: %.3f %.3f %.3f %.3f %.3f %.3f\n", t.at(0), t.at(1), t.at(2), t.at(3), t.at(4),
                    t.at(5));
        sensor.call(Repeat::kSafe, [](VisionLineLaser& l) { return l.openLaser(false); });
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
