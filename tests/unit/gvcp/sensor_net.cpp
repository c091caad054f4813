/*
 * Builds and tears down a two-namespace test network and gives tests helpers to run commands,
 * count descriptors and receive datagrams. SensorNet's constructor creates a host namespace joined
 * to this one by a veth pair, with addresses and a default route via the host, then waits for
 * carrier; its destructor closes the receivers and deletes the link and namespace. hostReceiver
 * opens sockets in the host namespace through inNamespace, which switches only a helper thread,
 * and receive waits up to kDeadline on such a socket, returning the bytes and the destination from
 * IP_PKTINFO. run and mustRun start commands with stdout captured.
 */
#include "sensor_net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <thread>

// Environment passed to each spawned command.
extern char** environ;

namespace sensornet {

// Returns an empty string when tests may run: the runner's directory variable is set and loopback
// is the only interface; otherwise the reason, listing the names found.
std::string skipReason() {
    if (std::getenv("BRONTAL_TEST_DIR") == nullptr) {
        return "changes interfaces and broadcasts: runs only inside tests/system/nsrun";
    }
    std::string names;
    bool onlyLoopback = true;
    if (struct if_nameindex* list = if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
            names += std::string(names.empty() ? "" : ", ") + i->if_name;
            onlyLoopback = onlyLoopback && std::strcmp(i->if_name, "lo") == 0;
        }
        if_freenameindex(list);
    }
    if (!onlyLoopback) {
        return "expected a fresh namespace with loopback only, found " + names;
    }
    return {};
}

Result run(const std::vector<std::string>& argv) {
    Result result;
    int pipeFds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child; the dup2 copy onto stdout does
    // not carry the flag, so the child writes into the pipe.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned == 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0) {
                result.out.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal reports -1, so only a normal exit passes its own status
        // through.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipeFds[0]);
    return result;
}

std::string mustRun(const std::vector<std::string>& argv) {
    const Result result = run(argv);
    std::string line;
    for (const std::string& a : argv) {
        line += a + " ";
    }
    // The failure does not stop the test; it names the command, and the output is returned either
    // way.
    EXPECT_EQ(result.status, 0) << line;
    return result.out;
}

void inNamespace(const std::string& ns, const std::function<void()>& fn) {
    std::string error;
    // setns on a new thread moves only that thread, so the caller's thread keeps its namespace;
    // the error is carried out and thrown after join.
    std::thread thread([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            error = std::string("cannot enter namespace ") + ns + ": " + std::strerror(errno);
        } else {
            fn();
        }
        if (fd >= 0) {
            ::close(fd);
        }
    });
    thread.join();
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
}

// Counts entries of /proc/self/fd other than "." and "..", then subtracts the one opendir holds;
// gives 0 when the directory cannot be opened.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
        --count;  // the directory's own descriptor
    }
    return count;
}

SensorNet::SensorNet() {
    const std::string reason = skipReason();
    if (!reason.empty()) {
        throw std::runtime_error(reason);
    }
    const std::string prefix = "/24";
    // The host namespace must exist before the peer end is moved into it; "brd +" derives each
    // broadcast from the /24 prefix.
    mustRun({"ip", "netns", "add", kHostNs});
    mustRun({"ip", "link", "add", kSensorIf, "address", kSensorMac, "type", "veth", "peer", "name", kHostIf});
    mustRun({"ip", "link", "set", kHostIf, "netns", kHostNs});
    mustRun({"ip", "addr", "add", kSensorAddr + prefix, "brd", "+", "dev", kSensorIf});
    mustRun({"ip", "link", "set", kSensorIf, "up"});
    mustRun({"ip", "route", "add", "default", "via", kHostAddr, "dev", kSensorIf});
    mustRun({"ip", "-n", kHostNs, "link", "set", "lo", "up"});
    mustRun({"ip", "-n", kHostNs, "addr", "add", kHostAddr + prefix, "brd", "+", "dev", kHostIf});
    mustRun({"ip", "-n", kHostNs, "link", "set", kHostIf, "up"});
    // A veth end reports its carrier a moment after both ends are up; a
    // datagram sent before that is dropped, so no case starts until the
    // wire carries.
    const auto carries = [](const std::vector<std::string>& show) {
        const std::string line = run(show).out;
        // Both the lower layer and the operational state must be up.
        return line.find("LOWER_UP") != std::string::npos && line.find("state UP") != std::string::npos;
    };
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!carries({"ip", "-o", "link", "show", "dev", kSensorIf}) ||
           !carries({"ip", "-n", kHostNs, "-o", "link", "show", "dev", kHostIf})) {
        if (std::chrono::steady_clock::now() > until) {
            throw std::runtime_error("the sensor's wire has no carrier after " +
                                     std::to_string(kDeadline.count()) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SensorNet::~SensorNet() {
    for (const int fd : receivers_) {
        ::close(fd);
    }
    // Deleting one end of a veth pair also removes its peer; run is used because the status is not
    // checked.
    run({"ip", "link", "del", kSensorIf});
    run({"ip", "netns", "del", kHostNs});
}

int SensorNet::hostReceiver(uint16_t port) {
    int fd = -1;
    inNamespace(kHostNs, [&] {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // Makes recvmsg report each datagram's destination address.
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        // Bound to every address on the port, so broadcasts are received too; the socket stays in
        // the host namespace after the thread ends.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            fd = -1;
        }
    });
    if (fd < 0) {
        throw std::runtime_error("cannot bind the host's port " + std::to_string(port));
    }
    // Kept so the destructor closes it.
    receivers_.push_back(fd);
    return fd;
}

std::optional<Datagram> SensorNet::receive(int fd) {
    pollfd ready{fd, POLLIN, 0};
    const int waited = static_cast<int>(std::chrono::milliseconds(kDeadline).count());
    if (::poll(&ready, 1, waited) != 1) {
        return std::nullopt;
    }
    Datagram datagram;
    // 65536 bytes holds any UDP datagram; the vector is trimmed to the received length below.
    datagram.bytes.resize(65536);
    iovec io{datagram.bytes.data(), datagram.bytes.size()};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, 0);
    if (n < 0) {
        return std::nullopt;
    }
    datagram.bytes.resize(static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            datagram.destination = info.ipi_addr;
        }
    }
    return datagram;
}

}  // namespace sensornet
