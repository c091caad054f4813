#pragma once

// The network address tool: a UDP service on port 30202 that adds a static
// IPv4 address to the wired connection, or switches the connection to DHCP,
// through NetworkManager's nmcli run with sudo. Every command is run from an
// argument vector, never through a shell, so no text of a datagram is ever
// read as shell syntax.

#include <string>
#include <vector>

namespace ipassign {

constexpr char kConnection[] = "Wired connection 1";
constexpr char kDefaultAddress[] = "192.168.80.1";
constexpr unsigned short kPort = 30202;
// Holds the message text and its final zero byte.
constexpr int kBufferSize = 1024;

// The argument vectors of the four commands on a connection.
std::vector<std::string> addAddressCommand(const std::string& connection, const std::string& address);
std::vector<std::string> dhcpCommand(const std::string& connection);
std::vector<std::string> downCommand(const std::string& connection);
std::vector<std::string> upCommand(const std::string& connection);

// Runs the program argv[0], found on PATH, with argv and waits for it. True
// only when it exited with status 0: a failed start or a signal is a failure.
bool runCommand(const std::vector<std::string>& argv);

// Handles one message text (the datagram up to its first zero byte).
void handleMessage(const char* text);

// Applies the default address, then serves port 30202 until killed; -1 when
// the socket cannot be created or bound.
int serve();

}  // namespace ipassign

// Adds ip to the IPv4 addresses of the connection and restarts it.
void setStaticIP(const std::string& interface, const std::string& ip);
// Sets the connection's IPv4 method to automatic (DHCP) and restarts it.
void setDHCP(const std::string& interface);
// One part of a dotted-decimal IPv4 address: digits only, no leading zero,
// at most 255.
bool isValidIPPart(const std::string& part);
// Four valid parts separated by "."; a final "." starts no further part.
bool isValidIPAddress(const std::string& ip);
