/*
 * Reads and changes an IPv4 interface's settings and routes through socket ioctls. Each public
 * function opens its own datagram socket and fills an ifreq or rtentry through the helpers in the
 * anonymous namespace. It closes the socket on every return path and reports a failure with a
 * negative code that tells which step failed. GetIfAddr and getLoaclMac write the global interface
 * settings declared in gvcp_server.h, which the discovery acknowledge later reads. Interface names
 * pass nameFits before any system call.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/gvcp_server/gvcp_server.h"

namespace {

// The system keeps IFNAMSIZ - 1 bytes of a name and drops the rest, so a
// longer name could reach another interface: such names go no further.
bool nameFits(const char* name) {
    // A name one byte shorter than IFNAMSIZ still fits with its terminator: with 16, a 15-byte
    // name passes and a 16-byte one is refused. Null is refused because strlen cannot take it.
    if (name == nullptr || std::strlen(name) >= IFNAMSIZ) {
        std::fprintf(stderr, "interface name %s is not shorter than %d bytes\n", name ? name : "(null)", IFNAMSIZ);
        return false;
    }
    return true;
}

// The socket for an interface's requests; -1 for a name that does not fit or
// when no socket can be had.
int interfaceSocket(const char* name) {
    if (!nameFits(name)) {
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // The -1 from the failed socket call is returned as is, so callers test a single value for
        // both kinds of failure.
        std::perror("socket   error");
    }
    return fd;
}

ifreq requestFor(const char* name) {
    ifreq request{};
    // The request is zeroed and the name is shorter than IFNAMSIZ, so ifr_name ends in a zero byte
    // without one being copied.
    std::memcpy(request.ifr_name, name, std::strlen(name));
    return request;
}

sockaddr ipv4Address(in_addr address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr = address;
    sockaddr out{};
    // The bytes are copied so that neither structure is read through the other's type.
    std::memcpy(&out, &in, sizeof in);
    return out;
}

in_addr addressOf(const sockaddr& from) {
    sockaddr_in in{};
    std::memcpy(&in, &from, sizeof in);
    return in.sin_addr;
}

// Dotted text of an address; buffer of at least INET_ADDRSTRLEN bytes.
const char* dotted(in_addr address, char* text, size_t size) {
    if (inet_ntop(AF_INET, &address, text, static_cast<socklen_t>(size)) == nullptr) {
        // On failure the caller still gets an empty, terminated string in place of whatever the
        // buffer held.
        text[0] = '\0';
    }
    return text;
}

void macText(const unsigned char* mac, char* text, size_t size) {
    std::snprintf(text, size, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}


// Closes the socket without losing the errno of the failure being reported.
void closeKeepingErrno(int fd) {
    // close may set errno itself, and the perror that follows must report the failed request's
    // errno.
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

int ioctlFailure(int fd, const char* what, int code) {
    closeKeepingErrno(fd);
    std::perror(what);
    return code;
}

// A text that is no address: perror with an errno of its own, since the
// parsers set none.
int parseFailure(int fd, const char* what, int code) {
    // inet_aton and inet_pton signal a bad text only by their return value, so perror would
    // otherwise print an earlier, unrelated error.
    errno = EINVAL;
    return ioctlFailure(fd, what, code);
}

bool parseAddress(const char* text, in_addr* address) {
    // A null text counts as unparsable.
    return text != nullptr && inet_aton(text, address) != 0;
}

}  // namespace

int getLoaclMac(char* szMac, size_t szMacSize) {
    constexpr size_t kTextSize = sizeof "00:00:00:00:00:00";
    // A null buffer counts as full. used is the length of the text already present; equal to
    // szMacSize, it means no terminator was found and nothing may be appended.
    const size_t used = szMac ? strnlen(szMac, szMacSize) : szMacSize;
    // kTextSize is 18, that is 17 characters and a zero. A 32-byte buffer holding 10 characters
    // leaves 22 bytes and passes, while one holding 20 leaves 12 and fails before any system call.
    if (used == szMacSize || szMacSize - used < kTextSize) {
        std::fprintf(stderr, "getLoaclMac: the MAC text does not fit the buffer\n");
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket   error");
        return -1;
    }
    ifreq request = requestFor("eth0");
    if (::ioctl(fd, SIOCGIFHWADDR, &request) < 0) {
        return ioctlFailure(fd, "ioctl   SIOCGIFHWADDR   error", -1);
    }
    // Only the first six bytes of sa_data are the Ethernet address.
    std::memcpy(m_LocalMacAddr, request.ifr_hwaddr.sa_data, sizeof m_LocalMacAddr);
    // The buffer is written only after the ioctl succeeded, so a failure leaves it as it was.
    macText(m_LocalMacAddr, szMac + used, szMacSize - used);
    ::close(fd);
    return 0;
}

int GetIfAddr(const char* ifname, char* /*Ipaddr*/, char* /*mask*/, char* /*gateway*/) {
    const int fd = interfaceSocket(ifname);
    if (fd < 0) {
        return -1;
    }
    // The ifreq answers share one union, so each ioctl below overwrites the previous answer. Every
    // value is therefore copied out before the next request.
    ifreq request = requestFor(ifname);
    char text[INET_ADDRSTRLEN];

    if (::ioctl(fd, SIOCGIFHWADDR, &request) < 0) {
        return ioctlFailure(fd, "ioctl   SIOCGIFHWADDR   error", -2);
    }
    std::memcpy(m_LocalMacAddr, request.ifr_hwaddr.sa_data, sizeof m_LocalMacAddr);
    macText(m_LocalMacAddr, m_szLocalMac, sizeof m_szLocalMac);
    std::printf("MacAddr is :%s\n", m_szLocalMac);

    if (::ioctl(fd, SIOCGIFBRDADDR, &request) < 0) {
        return ioctlFailure(fd, "ioctl   SIOCGIFBRDADDR   error", -3);
    }
    const in_addr broadcast = addressOf(request.ifr_broadaddr);
    // Kept in network byte order, unlike the host-order values settingAddress produces.
    m_dwBroadcast = broadcast.s_addr;
    std::printf("broadcast is :%s\n", dotted(broadcast, text, sizeof text));

    if (::ioctl(fd, SIOCGIFADDR, &request) < 0) {
        return ioctlFailure(fd, "ioctl   SIOCGIFADDR   error", -4);
    }
    in_addr address = addressOf(request.ifr_addr);
    dotted(address, m_szLocalIp, sizeof m_szLocalIp);
    std::printf("LocalIp is :%s(%x)\n", m_szLocalIp, address.s_addr);

    if (::ioctl(fd, SIOCGIFNETMASK, &request) < 0) {
        return ioctlFailure(fd, "ioctl   SIOCGIFNETMASK   error", -5);
    }
    dotted(addressOf(request.ifr_netmask), m_szLocalMask, sizeof m_szLocalMask);
    std::printf("LocalMask is :%s\n", m_szLocalMask);

    // The gateway is a guess: the subnet's host 254.
    reinterpret_cast<unsigned char*>(&address.s_addr)[3] = 254;
    // s_addr is in network order, so byte 3 is the last dotted number: a.b.c.7 becomes a.b.c.254,
    // whatever the mask.
    dotted(address, m_szLocalGateway, sizeof m_szLocalGateway);
    std::printf("LocalGateway is :%s\n", m_szLocalGateway);

    ::close(fd);
    return 0;
}

int SetIfAddr(const char* ifname, const char* Ipaddr, const char* mask, const char* gateway) {
    const int fd = interfaceSocket(ifname);
    if (fd < 0) {
        return -1;
    }
    ifreq request = requestFor(ifname);

    in_addr address{};
    // Each setting is applied as soon as it parses, so a later failure leaves the earlier changes
    // in place.
    if (!parseAddress(Ipaddr, &address)) {
        return parseFailure(fd, "inet_aton ipaddr error", -2);
    }
    request.ifr_addr = ipv4Address(address);
    if (::ioctl(fd, SIOCSIFADDR, &request) < 0) {
        return ioctlFailure(fd, "ioctl   SIOCSIFADDR   error", -3);
    }

    in_addr netmask{};
    // The mask is read with inet_pton, which takes only the full dotted form.
    if (mask == nullptr || inet_pton(AF_INET, mask, &netmask) != 1) {
        return parseFailure(fd, "inet_pton netmask error", -4);
    }
    request.ifr_netmask = ipv4Address(netmask);
    if (::ioctl(fd, SIOCSIFNETMASK, &request) < 0) {
        return ioctlFailure(fd, "ioctl", -5);
    }

    // The subnet's own broadcast address, whatever the mask's length.
    in_addr broadcast{};
    broadcast.s_addr = address.s_addr | ~netmask.s_addr;
    request.ifr_broadaddr = ipv4Address(broadcast);
    if (::ioctl(fd, SIOCSIFBRDADDR, &request) < 0) {
        return ioctlFailure(fd, "ioctl", -9);
    }

    in_addr via{};
    // The gateway is parsed only after address, mask and broadcast are set, so -6 comes back with
    // the interface already changed.
    if (!parseAddress(gateway, &via)) {
        std::printf("inet_aton gateway error\n");
        ::close(fd);
        return -6;
    }
    rtentry route{};
    // An all-zero destination and mask make this the default route, and RTF_GATEWAY sends it
    // through via; no device is named.
    route.rt_dst = ipv4Address(in_addr{});
    route.rt_genmask = ipv4Address(in_addr{});
    route.rt_gateway = ipv4Address(via);
    route.rt_flags = RTF_GATEWAY;
    if (::ioctl(fd, SIOCADDRT, &route) < 0) {
        return ioctlFailure(fd, "ioctl(SIOCADDRT) error in set_default_route\n", -7);
    }
    ::close(fd);
    return 0;
}

int addRoute(const char* ipAddr, const char* mask, const char* gateWay, const char* devName) {
    // A null devName skips the check, and the route then names no device.
    if (devName != nullptr && !nameFits(devName)) {
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf("addRoute: socket   error\n");
        return -1;
    }
    in_addr via{};
    in_addr destination{};
    in_addr netmask{};
    int result = 0;
    // The texts are parsed in the order gateway, destination, mask; the first bad one sets the
    // code and the rest are not tried.
    if (!parseAddress(gateWay, &via)) {
        std::printf("addRoute:  gateWay inet_aton error\n");
        result = -2;
    } else if (!parseAddress(ipAddr, &destination)) {
        std::printf("addRoute:  dst inet_aton error\n");
        result = -3;
    } else if (!parseAddress(mask, &netmask)) {
        std::printf("addRoute:  mask inet_aton error\n");
        result = -4;
    } else {
        // The name goes into a zeroed local buffer, so rt_dev points at a terminated string that
        // lives until the ioctl returns.
        char device[IFNAMSIZ] = {};
        rtentry route{};
        route.rt_dst = ipv4Address(destination);
        route.rt_genmask = ipv4Address(netmask);
        route.rt_gateway = ipv4Address(via);
        route.rt_flags = RTF_GATEWAY;
        if (devName != nullptr) {
            std::memcpy(device, devName, std::strlen(devName));
            route.rt_dev = device;
        }
        if (::ioctl(fd, SIOCADDRT, &route) < 0) {
            std::printf("ioctl(SIOCADDRT) error in set_route\n");
            result = -5;
        }
    }
    ::close(fd);
    // The socket was closed on every path, parse failures included, and result carries which step
    // failed.
    return result;
}
