/*
 * Parses dotted IPv4 text with inet_pton and returns it in host byte order.
 */
#include "camera_interface/net_utils.h"

#include <arpa/inet.h>

unsigned long convertIp(const char* ip_chars) {
    in_addr addr{};
    if (ip_chars == nullptr || inet_pton(AF_INET, ip_chars, &addr) != 1) {
        return 0;
    }
    return ntohl(addr.s_addr);
}
