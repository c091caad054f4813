#include "core/request_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

namespace {

thread_local std::string current_peer;

// The host an address belongs to, one key per host: loopback addresses are
// one, an IPv4-mapped IPv6 address is its IPv4 address; empty when the text
// is not an address.
std::string hostKey(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) == 127) {
            return "loopback";
        }
        return std::string("4:") + std::string(reinterpret_cast<const char*>(&v4), sizeof(v4));
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
        return {};
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
        return "loopback";
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        return v6.s6_addr[12] == 127 ? "loopback"
                                     : std::string("4:") + std::string(reinterpret_cast<const char*>(&v6.s6_addr[12]), 4);
    }
    return std::string("6:") + std::string(reinterpret_cast<const char*>(&v6), sizeof(v6));
}

}  // namespace

const std::string& requestPeer() { return current_peer; }

RequestPeerScope::RequestPeerScope(const std::string& peer) : previous_(std::exchange(current_peer, peer)) {}

RequestPeerScope::~RequestPeerScope() { current_peer = std::move(previous_); }

bool sameHost(const std::string& a, const std::string& b) {
    const std::string key = hostKey(a);
    return !key.empty() && key == hostKey(b);
}
