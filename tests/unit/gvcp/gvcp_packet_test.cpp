// The GVCP packets as bytes, and the text a sender's report line shows.

#include <gtest/gtest.h>

#include <cstring>

#include "gvcp_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <size_t N>
Bytes bytes(const std::array<uint8_t, N>& packet, size_t offset, size_t size) {
    return Bytes(packet.begin() + static_cast<long>(offset), packet.begin() + static_cast<long>(offset + size));
}

TEST(GvcpPacket, DiscoveryAckPutsTheInterfaceInNetworkOrder) {
    gvcp::InterfaceInfo info;
    info.mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    info.ip = 0x0A010203;       // 10.1.2.3
    info.mask = 0xFF000000;     // 255.0.0.0
    info.gateway = 0x0A0102FE;  // 10.1.2.254
    const auto packet = gvcp::discoveryAck(0xABCD, info);
    EXPECT_EQ(bytes(packet, 0, 8), (Bytes{0x00, 0x00, 0x00, 0x03, 0x00, 0xF8, 0xAB, 0xCD}));
    EXPECT_EQ(bytes(packet, 16, 8), (Bytes{0, 0, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    Bytes ip(12, 0);
    ip.insert(ip.end(), {10, 1, 2, 3});
    EXPECT_EQ(bytes(packet, 32, 16), ip);
    Bytes mask(12, 0);
    mask.insert(mask.end(), {255, 0, 0, 0});
    EXPECT_EQ(bytes(packet, 48, 16), mask);
    Bytes gateway(12, 0);
    gateway.insert(gateway.end(), {10, 1, 2, 254});
    EXPECT_EQ(bytes(packet, 64, 16), gateway);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&packet[80])), gvcp::kManufacturerName);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&packet[224])), gvcp::kSerialNumber);
}

TEST(GvcpPacket, ReportTextEndsAtTheFirstZeroOrThePacketsEnd) {
    const auto command = gvcp::discoveryCommand();
    EXPECT_EQ(gvcp::leadingText(command.data(), command.size()), "B\x11");
    const auto ack = gvcp::readRegisterAck(1, 0x12345678);
    EXPECT_EQ(gvcp::leadingText(ack.data(), ack.size()), "");
    // No zero byte at all: the text stops at the packet's end. A packet
    // on the heap of exactly its size lets the address sanitizer see a read
    // past it.
    const Bytes full{'a', 'b', 'c'};
    auto heap = std::make_unique<uint8_t[]>(full.size());
    std::memcpy(heap.get(), full.data(), full.size());
    EXPECT_EQ(gvcp::leadingText(heap.get(), full.size()), "abc");
}

}  // namespace
