/*
 * Holds the process-wide state of the packing layer: the caller's buffers and transfer functions,
 * set by DLPC_COMMON_InitCommandLibrary, plus the command in progress. A command runs PackOpcode,
 * then PackLittleEndian once per parameter, then SendWrite or SendRead. A reply stays readable
 * through GetLittleEndian until the next PackOpcode clears it. Every step first checks that the
 * write buffer and both functions are set.
 */
#include "dlpc347x/dlpc_common.h"

#include <cstring>

#include "dlpc347x/dlpc347x_protocol.h"

namespace {

struct Library {
    uint8_t* write_buffer = nullptr;
    uint16_t write_size = 0;
    uint8_t* read_buffer = nullptr;
    uint16_t read_size = 0;
    DLPC_COMMON_WriteCommandCallback write = nullptr;
    DLPC_COMMON_ReadCommandCallback read = nullptr;
    uint16_t packed = 0;     // bytes of the command packed so far
    uint16_t reply = 0;      // bytes of the last reply
    bool overflow = false;   // the command did not fit the write buffer
    // Handed to the transfer functions. PackOpcode resets it and records the opcode, and SendRead
    // adds the reply length.
    DLPC_COMMON_CommandProtocolData_s protocol;
};

Library library;

bool ready() { return library.write_buffer != nullptr && library.write != nullptr && library.read != nullptr; }

}  // namespace

void DLPC_COMMON_InitCommandLibrary(uint8_t* WriteBuffer, uint16_t WriteBufferSize, uint8_t* ReadBuffer,
                                    uint16_t ReadBufferSize, DLPC_COMMON_WriteCommandCallback WriteCallback,
                                    DLPC_COMMON_ReadCommandCallback ReadCallback) {
    // Resetting to defaults drops any command state left from an earlier initialisation.
    library = Library{};
    library.write_buffer = WriteBuffer;
    library.write_size = WriteBufferSize;
    library.read_buffer = ReadBuffer;
    library.read_size = ReadBufferSize;
    library.write = WriteCallback;
    library.read = ReadCallback;
}

uint32_t DLPC_COMMON_PackOpcode(uint8_t OpCode) {
    if (!ready()) {
        return DLPC_ERROR_NOT_INITIALISED;
    }
    // Clearing reply here means a read's values are gone once the next command starts.
    library.packed = 0;
    library.reply = 0;
    library.overflow = false;
    library.protocol = DLPC_COMMON_CommandProtocolData_s{};
    library.protocol.OpCode = OpCode;
    return DLPC_COMMON_PackLittleEndian(OpCode, 1);
}

uint32_t DLPC_COMMON_PackLittleEndian(uint32_t Value, int Bytes) {
    if (!ready()) {
        return DLPC_ERROR_NOT_INITIALISED;
    }
    // The sum is computed in int, so it cannot wrap; for example, with 5 bytes packed in a 6-byte
    // buffer, a 2-byte pack fails. The flag stays set until the next PackOpcode, so a later send
    // fails too.
    if (Bytes < 0 || library.packed + Bytes > library.write_size) {
        library.overflow = true;
        return DLPC_ERROR_BUFFER_TOO_SMALL;
    }
    DLPC347X_PutLittleEndian(library.write_buffer + library.packed, Value, Bytes);
    library.packed = static_cast<uint16_t>(library.packed + Bytes);
    return DLPC_SUCCESS;
}

uint32_t DLPC_COMMON_SendWrite() {
    if (!ready()) {
        return DLPC_ERROR_NOT_INITIALISED;
    }
    if (library.overflow) {
        return DLPC_ERROR_BUFFER_TOO_SMALL;
    }
    return library.write(library.packed, library.write_buffer, &library.protocol);
}

uint32_t DLPC_COMMON_SendRead(uint16_t BytesToRead) {
    if (!ready() || library.read_buffer == nullptr) {
        return DLPC_ERROR_NOT_INITIALISED;
    }
    if (library.overflow || BytesToRead > library.read_size) {
        return DLPC_ERROR_BUFFER_TOO_SMALL;
    }
    // Clearing the buffer first means any bytes the transfer function did not fill read as 0.
    std::memset(library.read_buffer, 0, library.read_size);
    library.protocol.BytesToRead = BytesToRead;
    const uint32_t status =
        library.read(library.packed, library.write_buffer, BytesToRead, library.read_buffer, &library.protocol);
    // Only a successful read makes reply bytes available; after a failure every GetLittleEndian
    // returns 0.
    library.reply = status == DLPC_SUCCESS ? BytesToRead : 0;
    return status;
}

uint32_t DLPC_COMMON_GetLittleEndian(uint16_t Offset, int Bytes) {
    // Out-of-range requests return 0 rather than an error; for example, asking for 2 bytes at
    // offset 4 of a 5-byte reply gives 0.
    if (!ready() || library.read_buffer == nullptr || Bytes < 0 || Offset + Bytes > library.reply) {
        return 0;
    }
    return DLPC347X_GetLittleEndian(library.read_buffer + Offset, Bytes);
}
