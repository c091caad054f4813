#pragma once
// The packing layer of the projector host API: commands are packed into the
// caller's write buffer and sent through the caller's transfer functions;
// replies land in the caller's read buffer and are unpacked from there.
// The buffers and functions are process-wide; callers serialise commands.

#include <cstdint>

// Statuses of every command: 0 success, otherwise the transfer function's
// failure status (1 from the board glue) or one of the library's own.
constexpr uint32_t DLPC_SUCCESS = 0;
constexpr uint32_t DLPC_ERROR_COMMUNICATION = 1;
constexpr uint32_t DLPC_ERROR_NOT_INITIALISED = 2;
constexpr uint32_t DLPC_ERROR_BUFFER_TOO_SMALL = 3;

// What the transfer functions learn of the command they carry.
struct DLPC_COMMON_CommandProtocolData_s {
    uint8_t OpCode = 0;
    uint16_t BytesToRead = 0;
};

using DLPC_COMMON_WriteCommandCallback = uint32_t (*)(uint16_t WriteDataLength, uint8_t* WriteData,
                                                      DLPC_COMMON_CommandProtocolData_s* ProtocolData);
using DLPC_COMMON_ReadCommandCallback = uint32_t (*)(uint16_t WriteDataLength, uint8_t* WriteData,
                                                     uint16_t ReadDataLength, uint8_t* ReadData,
                                                     DLPC_COMMON_CommandProtocolData_s* ProtocolData);

void DLPC_COMMON_InitCommandLibrary(uint8_t* WriteBuffer, uint16_t WriteBufferSize, uint8_t* ReadBuffer,
                                    uint16_t ReadBufferSize, DLPC_COMMON_WriteCommandCallback WriteCallback,
                                    DLPC_COMMON_ReadCommandCallback ReadCallback);

// The steps of one command: start it with its opcode, pack its parameters,
// then send it as a write, or as a read whose reply is unpacked afterwards.
uint32_t DLPC_COMMON_PackOpcode(uint8_t OpCode);
uint32_t DLPC_COMMON_PackLittleEndian(uint32_t Value, int Bytes);
uint32_t DLPC_COMMON_SendWrite();
// Clears the read buffer, writes the packed command and reads the reply;
// a failed or short read fails the command.
uint32_t DLPC_COMMON_SendRead(uint16_t BytesToRead);
// The reply's value at Offset, Bytes long (little-endian).
uint32_t DLPC_COMMON_GetLittleEndian(uint16_t Offset, int Bytes);
