/*
 * Runs the UDP address tool. serve() applies the default address, binds the port, and hands each
 * datagram, zero-terminated, to handleMessage(). handleMessage() splits the text at ";" and acts
 * on the first "dhcp" or "static_ip" token it meets. A "static_ip" token needs a valid
 * dotted-decimal address as the next token. setStaticIP() and setDHCP() build an nmcli argument
 * vector and run it through runCommand(), which spawns without a shell and waits; then they take
 * the connection down and up.
 */
#include "ipassign/ipassign.h"

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

// Passed to posix_spawnp, so each command runs with this process's own environment.
extern char** environ;

namespace ipassign {

std::vector<std::string> addAddressCommand(const std::string& connection, const std::string& address) {
    // The "+" form appends the address to the connection's list instead of replacing it; the IPv4
    // method is left as it is.
    return {"sudo", "nmcli", "con", "mod", connection, "+ipv4.addresses", address};
}

std::vector<std::string> dhcpCommand(const std::string& connection) {
    return {"sudo", "nmcli", "con", "mod", connection, "ipv4.method", "auto"};
}

std::vector<std::string> downCommand(const std::string& connection) {
    return {"sudo", "nmcli", "con", "down", connection};
}

std::vector<std::string> upCommand(const std::string& connection) {
    return {"sudo", "nmcli", "con", "up", connection};
}

bool runCommand(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return false;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        // The pointers borrow argv's strings, which live until the spawn returns; the const_cast
        // only fits posix_spawnp's parameter type.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    // The spawned program's argument list must end with a null pointer.
    args.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    // Retried when a signal interrupts the wait, so the child's status is still collected; any
    // other wait error counts as failure.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // A child killed by a signal is not WIFEXITED, so it reports false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Runs the change, reports its result, then restarts the connection whatever
// the result was.
void applyAndRestart(const std::string& connection, const std::vector<std::string>& change, const std::string& success,
                     const std::string& failure) {
    if (runCommand(change)) {
        std::cout << success << std::endl;
    } else {
        std::cerr << failure << std::endl;
    }
    runCommand(downCommand(connection));
    runCommand(upCommand(connection));
}

// Splits at ";" as the C library's tokenizer does: no empty tokens.
std::vector<std::string> tokens(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        // Example "a;;b;": the tokens are "a" (0..1), nothing for the empty stretch at 2, and "b"
        // (3..4); then start reaches 5, the size, and the loop ends.
        const size_t end = text.find(';', start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start) {
            out.push_back(text.substr(start, stop - start));
        }
        start = stop + 1;
    }
    return out;
}

}  // namespace

void handleMessage(const char* text) {
    std::cout << "Received message: " << text << std::endl;
    const std::vector<std::string> words = tokens(text);
    for (size_t i = 0; i < words.size(); ++i) {
        std::cout << "strtok:" << words[i] << std::endl;
        if (words[i] == "dhcp") {
            std::cout << "set dhcp" << std::endl;
            setDHCP(kConnection);
            return;
        }
        if (words[i] == "static_ip") {
            // A trailing "static_ip", or one followed by an invalid address, changes nothing.
            if (i + 1 >= words.size() || !isValidIPAddress(words[i + 1])) {
                std::cout << "ip error" << std::endl;
                return;
            }
            std::cout << "static_ip:" << words[i + 1] << std::endl;
            setStaticIP(kConnection, words[i + 1]);
            return;
        }
    }
}

int serve() {
    // Runs before the socket exists, so the default address is added even when the bind then
    // fails.
    setStaticIP(kConnection, kDefaultAddress);
    // Close-on-exec: the commands this tool runs get no handle on its port.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::cerr << "Socket creation failed" << std::endl;
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kPort);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::cerr << "Bind failed" << std::endl;
        ::close(fd);
        return -1;
    }
    char buffer[kBufferSize];
    for (;;) {
        // One byte is kept free for the terminator; a failed receive is skipped and the loop waits
        // again.
        const ssize_t received = ::recv(fd, buffer, kBufferSize - 1, 0);
        if (received < 0) {
            continue;
        }
        // An empty datagram becomes "", which yields no tokens and no action.
        buffer[received] = '\0';
        handleMessage(buffer);
    }
}

}  // namespace ipassign

void setStaticIP(const std::string& interface, const std::string& ip) {
    ipassign::applyAndRestart(interface, ipassign::addAddressCommand(interface, ip),
                              "add static ip successful, addres: " + ip, "add static ip failed !");
}

void setDHCP(const std::string& interface) {
    ipassign::applyAndRestart(interface, ipassign::dhcpCommand(interface), "set dhcp successful.", "set dhcp failed!");
}

bool isValidIPPart(const std::string& part) {
    // "0" passes; "01" and "" fail here.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) {
        return false;
    }
    for (const char c : part) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    // Without a leading zero, more than three digits are above 255; the value
    // is computed only when it fits.
    return part.size() <= 3 && std::stoi(part) <= 255;
}

bool isValidIPAddress(const std::string& ip) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < ip.size()) {
        const size_t dot = ip.find('.', start);
        const size_t stop = dot == std::string::npos ? ip.size() : dot;
        // Empty parts are kept: "1..2.3" gives four parts, and the empty one fails isValidIPPart.
        parts.push_back(ip.substr(start, stop - start));
        start = stop + 1;
    }
    if (parts.size() != 4) {
        return false;
    }
    for (const std::string& part : parts) {
        if (!isValidIPPart(part)) {
            return false;
        }
    }
    return true;
}
