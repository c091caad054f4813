#pragma once

// A sensor and a host on one wire, for tests that broadcast or change
// interfaces: the test's own network namespace (made by tests/system/nsrun)
// is the sensor, with its end of a veth pair named eth0 and a default route
// through the host; the other end lies in a namespace "host" made inside it.
// Nothing here may run in the machine's own namespace: skipReason() says why
// a test must be skipped, and SensorNet's constructor refuses to run then.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sensornet {

constexpr char kSensorIf[] = "eth0";
constexpr char kHostIf[] = "hostend";
constexpr char kHostNs[] = "host";
constexpr char kSensorAddr[] = "10.77.0.2";
constexpr char kHostAddr[] = "10.77.0.1";
constexpr char kSensorMac[] = "02:11:22:33:44:55";
// Generous: the machine may be loaded.
constexpr std::chrono::seconds kDeadline{60};

// Empty when this process may change interfaces: inside nsrun, in a fresh
// namespace with nothing but loopback.
std::string skipReason();

struct Result {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;  // standard output
};
// Runs argv (found on PATH) without a shell and waits for it.
Result run(const std::vector<std::string>& argv);
// Runs argv and fails the current test unless it exits with 0.
std::string mustRun(const std::vector<std::string>& argv);

// Runs fn on a thread that has entered the named network namespace, so the
// sockets it opens belong there.
void inNamespace(const std::string& ns, const std::function<void()>& fn);

// Descriptors this process holds.
int openDescriptors();

struct Datagram {
    std::vector<uint8_t> bytes;
    in_addr destination{};  // the address the packet was sent to
};

class SensorNet {
public:
    SensorNet();
    ~SensorNet();
    SensorNet(const SensorNet&) = delete;
    SensorNet& operator=(const SensorNet&) = delete;

    // A UDP socket of the host namespace bound to port, reporting each
    // datagram's destination address.
    int hostReceiver(uint16_t port);
    // The next datagram on a receiver; nothing after kDeadline.
    static std::optional<Datagram> receive(int fd);

private:
    std::vector<int> receivers_;
};

}  // namespace sensornet
