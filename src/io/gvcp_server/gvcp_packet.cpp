/*
 * Builds GVCP packets byte by byte into zero-initialised arrays. put16 and put32 write big-endian,
 * putAckHeader lays down the eight-byte acknowledge header, and the field helpers place addresses
 * and texts at the offsets the header declares. Any byte left unwritten stays zero, which both
 * pads the address fields and ends the texts. leadingText goes the other way, turning received
 * bytes into printable text.
 */
#include "gvcp_packet.h"

#include <cstring>

namespace gvcp {
namespace {

void put16(uint8_t* at, uint16_t value) {
    // Most significant byte first: 0x0102 is written as 0x01 then 0x02.
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Status 0 (success), the acknowledge code, the payload length, the request.
void putAckHeader(uint8_t* at, uint16_t ack, uint16_t payloadLength, uint16_t requestId) {
    put16(at, 0);
    put16(at + 2, ack);
    put16(at + 4, payloadLength);
    put16(at + 6, requestId);
}

// An IPv4 address field: twelve zero bytes, then the four address bytes.
void putAddress(uint8_t* packet, Field field, uint32_t address) {
    // Only the field's last four bytes are written: for the current-address field, offset 32 and
    // size 16, these are bytes 44 to 47, while 32 to 43 keep their zeros.
    put32(packet + field.offset + field.size - 4, address);
}

void putText(uint8_t* packet, Field field, const char* text) {
    // No terminator is copied. The header's static_asserts leave at least one zero byte from the
    // initialisation at the end of each field.
    std::memcpy(packet + field.offset, text, std::strlen(text));
}

}  // namespace

std::array<uint8_t, kHeaderSize> discoveryCommand() {
    std::array<uint8_t, kHeaderSize> packet{};
    packet[0] = 0x42;  // key code
    packet[1] = 0x11;  // acknowledge required, broadcast acknowledge allowed
    put16(&packet[2], 0x0002);
    put16(&packet[4], 0);
    put16(&packet[6], 1);
    return packet;
}

std::array<uint8_t, kDiscoveryAckSize> discoveryAck(uint16_t requestId, const InterfaceInfo& info) {
    std::array<uint8_t, kDiscoveryAckSize> packet{};
    uint8_t* p = packet.data();
    // The length counts only what follows the header: 256 - 8 = 248.
    putAckHeader(p, kAckDiscovery, kDiscoveryAckSize - kHeaderSize, requestId);
    put32(p + 8, 0x00010002);   // version 1.2
    put32(p + 12, 0x00000001);  // device mode
    // The MAC field is eight bytes whose first two stay zero, so the six address bytes fill
    // offsets 18 to 23.
    std::memcpy(p + kMacField.offset + 2, info.mac.data(), info.mac.size());
    put32(p + 24, 0x80000007);  // supported IP configurations
    put32(p + 28, 0x00000005);  // current IP configuration
    putAddress(p, kCurrentIpField, info.ip);
    putAddress(p, kSubnetMaskField, info.mask);
    putAddress(p, kGatewayField, info.gateway);
    putText(p, kManufacturerNameField, kManufacturerName);
    putText(p, kModelNameField, kModelName);
    putText(p, kDeviceVersionField, kDeviceVersion);
    putText(p, kManufacturerInfoField, kManufacturerInfo);
    putText(p, kSerialNumberField, kSerialNumber);
    return packet;
}

std::array<uint8_t, kReadRegAckSize> readRegisterAck(uint16_t requestId, uint32_t value) {
    std::array<uint8_t, kReadRegAckSize> packet{};
    // The four-byte value follows the eight-byte header, giving the 12-byte packet.
    putAckHeader(packet.data(), kAckReadReg, 4, requestId);
    put32(&packet[8], value);
    return packet;
}

std::array<uint8_t, kHeaderSize> forceIpAck(uint16_t requestId) {
    std::array<uint8_t, kHeaderSize> packet{};
    putAckHeader(packet.data(), kAckForceIp, 0, requestId);
    return packet;
}

std::array<uint8_t, kHeaderSize> writeRegisterAck(uint16_t requestId) {
    std::array<uint8_t, kHeaderSize> packet{};
    putAckHeader(packet.data(), kAckWriteReg, 0, requestId);
    return packet;
}

std::string leadingText(const uint8_t* data, size_t size) {
    const void* zero = std::memchr(data, 0, size);
    // Without a zero byte the whole buffer is taken, so the string never reaches past size.
    const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
    return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace gvcp
