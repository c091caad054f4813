/*
 * Sends the GVCP packets built in gvcp_packet as UDP broadcasts. Each exported sender builds one
 * packet and hands it to broadcastPacket. That function opens a socket only when the caller passed
 * none, enables broadcast, sends, prints a report line and closes only what it opened. The
 * discovery acknowledge takes its addresses and MAC from this file's global interface settings,
 * which GetIfAddr refreshes, and not from its arguments.
 */
#include "io/gvcp_server/gvcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gvcp_packet.h"

char m_szLocalIp[32] = "192.168.1.230";
char m_szLocalMask[32] = "255.255.255.0";
char m_szLocalGateway[32] = "192.168.1.254";
char m_szLocalMac[32] = "";
unsigned char m_LocalMacAddr[6] = {0, 0, 0, 0, 0, 0};
uint32_t m_dwBroadcast = 0;
uint32_t m_dwLocalPort = gvcp::kGvcpPort;

namespace {

// An address text of the settings in host byte order; 0 when it does not
// parse. The text is read within its 32 bytes even without a final zero.
uint32_t settingAddress(const char (&text)[32]) {
    // The copy is one byte longer than the setting and zeroed, so inet_pton finds a terminator
    // even when all 32 bytes are used.
    char copy[sizeof text + 1] = {};
    std::memcpy(copy, text, sizeof text);
    in_addr address{};
    if (inet_pton(AF_INET, copy, &address) != 1) {
        return 0;
    }
    // Host order is returned because put32 does the big-endian byte placement itself; a
    // network-order value would be swapped a second time.
    return ntohl(address.s_addr);
}

// Broadcasts one packet to 255.255.255.255:port on sock, or on a socket of
// its own when sock is negative, and prints the sender's report line.
int broadcastPacket(int sock, const char* sender, const uint8_t* packet, size_t size, uint32_t port) {
    // The port arrives as uint32 but goes on the wire as uint16; without this test 65537 would be
    // cut down to port 1.
    if (port > 65535) {
        std::printf("%s: port %u is out of range\n", sender, port);
        return -1;
    }
    const bool own = sock < 0;
    if (own) {
        sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            std::printf("socket fail\n");
            return -1;
        }
    }
    const int on = 1;
    // Sends to the broadcast address need SO_BROADCAST. A failure here is only printed, and the
    // send is still tried.
    if (::setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        std::printf("setsockopt failed!");
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const ssize_t sent = ::sendto(sock, packet, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        const int error = errno;
        std::printf("sendto fail, errno=%d,%s\n", error, std::strerror(error));
        // A socket passed in stays open on failure as on success; only one opened here is closed.
        if (own) {
            ::close(sock);
        }
        return -1;
    }
    // The text stops at the first zero byte. Every acknowledge starts with a zero status byte, so
    // their report lines show an empty text.
    const std::string text = gvcp::leadingText(packet, size);
    std::printf("%s=%s, rgMessageLen=%d,iSendbytes=%d\n", sender, text.c_str(), static_cast<int>(size),
                static_cast<int>(sent));
    if (own) {
        ::close(sock);
    }
    return 0;
}

template <size_t N>
int broadcastPacket(int sock, const char* sender, const std::array<uint8_t, N>& packet, uint32_t port) {
    return broadcastPacket(sock, sender, packet.data(), packet.size(), port);
}

}  // namespace

int gvcp_ack_discover(int sock, const char* /*szIp*/, const char* /*szMask*/, const char* /*szGateway*/,
                      uint16_t wReqID, uint32_t dwPort, const unsigned char* /*pMac*/) {
    gvcp::InterfaceInfo info;
    // The arguments are ignored. The MAC and the addresses come from the globals, and each address
    // is 0 when its text does not parse.
    std::memcpy(info.mac.data(), m_LocalMacAddr, info.mac.size());
    info.ip = settingAddress(m_szLocalIp);
    info.mask = settingAddress(m_szLocalMask);
    info.gateway = settingAddress(m_szLocalGateway);
    return broadcastPacket(sock, "gvcp_ack_discover", gvcp::discoveryAck(wReqID, info), dwPort);
}

int gvcp_cmd_discover(int sock) {
    return broadcastPacket(sock, "gvcp_cmd_discover", gvcp::discoveryCommand(), gvcp::kGvcpPort);
}

int gvcp_ask_readreg(int sock, uint16_t wReqID, uint32_t dwPort, uint32_t /*dwRegAddr*/, uint32_t dwRegValue) {
    return broadcastPacket(sock, "gvcp_ask_readreg", gvcp::readRegisterAck(wReqID, dwRegValue), dwPort);
}

int gvcp_ask_forceip(int sock, uint16_t wReqID, uint32_t dwPort) {
    return broadcastPacket(sock, "gvcp_ask_forceip", gvcp::forceIpAck(wReqID), dwPort);
}

int gvcp_ask_writereg(int sock, uint16_t wReqID, uint32_t dwPort) {
    return broadcastPacket(sock, "gvcp_ask_writereg", gvcp::writeRegisterAck(wReqID), dwPort);
}
