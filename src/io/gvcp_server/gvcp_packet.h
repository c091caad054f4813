#pragma once

// The GVCP packets as bytes on the wire, every number big-endian. Built field
// by field: a struct's layout and byte order are the compiler's, not the
// wire's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace gvcp {

constexpr uint16_t kGvcpPort = 3956;

constexpr uint16_t kAckDiscovery = 0x0003;
constexpr uint16_t kAckForceIp = 0x0005;
constexpr uint16_t kAckReadReg = 0x0081;
constexpr uint16_t kAckWriteReg = 0x0083;

constexpr size_t kHeaderSize = 8;
constexpr size_t kDiscoveryAckSize = 256;
constexpr size_t kReadRegAckSize = 12;

// The fields of the discovery acknowledge: offset and size.
struct Field {
    size_t offset;
    size_t size;
};
constexpr Field kMacField{16, 8};
constexpr Field kCurrentIpField{32, 16};
constexpr Field kSubnetMaskField{48, 16};
constexpr Field kGatewayField{64, 16};
constexpr Field kManufacturerNameField{80, 32};
constexpr Field kModelNameField{112, 32};
constexpr Field kDeviceVersionField{144, 32};
constexpr Field kManufacturerInfoField{176, 48};
constexpr Field kSerialNumberField{224, 16};
constexpr Field kUserNameField{240, 16};

// The sensor's identity in the discovery acknowledge.
constexpr char kManufacturerName[] = "Brontal";
constexpr char kModelName[] = "Brontal weld-seam sensor";
constexpr char kDeviceVersion[] = "1.0.0";
constexpr char kManufacturerInfo[] = "Brontal";
constexpr char kSerialNumber[] = "BR000000000001";

// Each identity text leaves at least one zero byte in its field.
static_assert(sizeof kManufacturerName <= kManufacturerNameField.size);
static_assert(sizeof kModelName <= kModelNameField.size);
static_assert(sizeof kDeviceVersion <= kDeviceVersionField.size);
static_assert(sizeof kManufacturerInfo <= kManufacturerInfoField.size);
static_assert(sizeof kSerialNumber <= kSerialNumberField.size);

// What the discovery acknowledge reports about the interface; addresses in
// host byte order.
struct InterfaceInfo {
    std::array<uint8_t, 6> mac{};
    uint32_t ip = 0;
    uint32_t mask = 0;
    uint32_t gateway = 0;
};

std::array<uint8_t, kHeaderSize> discoveryCommand();
std::array<uint8_t, kDiscoveryAckSize> discoveryAck(uint16_t requestId, const InterfaceInfo& info);
std::array<uint8_t, kReadRegAckSize> readRegisterAck(uint16_t requestId, uint32_t value);
std::array<uint8_t, kHeaderSize> forceIpAck(uint16_t requestId);
std::array<uint8_t, kHeaderSize> writeRegisterAck(uint16_t requestId);

// The packet's bytes up to its first zero byte, never past its end: the text
// a sender's report line shows.
std::string leadingText(const uint8_t* data, size_t size);

}  // namespace gvcp
