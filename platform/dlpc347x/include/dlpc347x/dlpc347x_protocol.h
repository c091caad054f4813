#pragma once
// The projector controller's command set as it crosses the I2C bus: one
// opcode byte, then the parameters, multi-byte values little-endian. A read
// command is that write transaction followed by a read transaction of the
// reply's length. Shared by the host-side packer and the simulated controller,
// so both sides agree on every opcode, length and value.

#include <cstdint>

enum DLPC347X_OperatingMode_e : uint8_t {
    DLPC347X_OM_EXTERNAL_VIDEO_PORT = 0,
    DLPC347X_OM_TEST_PATTERN_GENERATOR = 1,
    DLPC347X_OM_SPLASH_SCREEN = 2,
    DLPC347X_OM_SENS_EXTERNAL_PATTERN = 3,
    DLPC347X_OM_SENS_INTERNAL_PATTERN = 4,
    DLPC347X_OM_SENS_SPLASH_PATTERN = 5,
    DLPC347X_OM_STANDBY = 255,
};

enum DLPC347X_TriggerType_e : uint8_t {
    DLPC347X_TT_TRIGGER1 = 0,
    DLPC347X_TT_TRIGGER2 = 1,
};

enum DLPC347X_TriggerEnable_e : uint8_t {
    DLPC347X_TE_DISABLE = 0,
    DLPC347X_TE_ENABLE = 1,
};

enum DLPC347X_TriggerInversion_e : uint8_t {
    DLPC347X_TI_NOT_INVERTED = 0,
    DLPC347X_TI_INVERTED = 1,
};

enum DLPC347X_PatternControl_e : uint8_t {
    DLPC347X_PC_START = 0,
    DLPC347X_PC_STOP = 1,
    DLPC347X_PC_PAUSE = 2,
};

enum DLPC347X_WriteControl_e : uint8_t {
    DLPC347X_WC_START = 0,
    DLPC347X_WC_RELOAD_FROM_FLASH = 2,
};

// One entry of the pattern order table: which pattern set plays, how many of
// its patterns, with which illuminators and timing (microseconds).
struct DLPC347X_PatternOrderTableEntry_s {
    uint8_t PatSetIndex = 0;
    uint8_t NumberOfPatternsToDisplay = 0;
    bool RedIlluminator = false;
    bool GreenIlluminator = false;
    bool BlueIlluminator = false;
    uint32_t PatternInvertLsword = 0;
    uint32_t PatternInvertMsword = 0;
    uint32_t IlluminationTime = 0;
    uint32_t PreIlluminationDarkTime = 0;
    uint32_t PostIlluminationDarkTime = 0;
};

enum DLPC347X_Opcode_e : uint8_t {
    DLPC347X_OP_WRITE_OPERATING_MODE_SELECT = 0x05,
    DLPC347X_OP_READ_OPERATING_MODE_SELECT = 0x06,
    DLPC347X_OP_WRITE_LOOK_SELECT = 0x22,
    DLPC347X_OP_WRITE_SPLASH_SCREEN_EXECUTE = 0x35,
    DLPC347X_OP_READ_RGB_LED_ENABLE = 0x53,
    DLPC347X_OP_WRITE_RGB_LED_CURRENT = 0x54,
    DLPC347X_OP_READ_RGB_LED_CURRENT = 0x55,
    DLPC347X_OP_WRITE_TRIGGER_OUT_CONFIGURATION = 0x92,
    DLPC347X_OP_READ_TRIGGER_OUT_CONFIGURATION = 0x93,
    DLPC347X_OP_WRITE_PATTERN_ORDER_TABLE_ENTRY = 0x98,
    DLPC347X_OP_WRITE_INTERNAL_PATTERN_CONTROL = 0x9E,
};

// Bytes of a command's write transaction (opcode included) and of its reply
// (0 for a write command).
struct DLPC347X_CommandFormat_s {
    uint8_t OpCode;
    uint16_t WriteLength;
    uint16_t ReadLength;
};

// The format of an opcode, or nullptr for one the controller does not know.
inline const DLPC347X_CommandFormat_s* DLPC347X_CommandFormat(uint8_t opcode) {
    static const DLPC347X_CommandFormat_s formats[] = {
        {DLPC347X_OP_WRITE_OPERATING_MODE_SELECT, 2, 0},
        {DLPC347X_OP_READ_OPERATING_MODE_SELECT, 1, 1},
        {DLPC347X_OP_WRITE_LOOK_SELECT, 2, 0},
        {DLPC347X_OP_WRITE_SPLASH_SCREEN_EXECUTE, 1, 0},
        {DLPC347X_OP_READ_RGB_LED_ENABLE, 1, 1},
        {DLPC347X_OP_WRITE_RGB_LED_CURRENT, 7, 0},
        {DLPC347X_OP_READ_RGB_LED_CURRENT, 1, 6},
        // Selector, then a flags byte (bit 0 enable, bit 1 inversion) and the 32-bit delay.
        {DLPC347X_OP_WRITE_TRIGGER_OUT_CONFIGURATION, 7, 0},
        {DLPC347X_OP_READ_TRIGGER_OUT_CONFIGURATION, 2, 5},
        // Write control, set index, pattern count, illuminator bits (0 red,
        // 1 green, 2 blue), two inversion words and the three times, 32 bits each.
        {DLPC347X_OP_WRITE_PATTERN_ORDER_TABLE_ENTRY, 25, 0},
        {DLPC347X_OP_WRITE_INTERNAL_PATTERN_CONTROL, 3, 0},
    };
    for (const auto& format : formats) {
        if (format.OpCode == opcode) {
            return &format;
        }
    }
    return nullptr;
}

inline void DLPC347X_PutLittleEndian(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline uint32_t DLPC347X_GetLittleEndian(const uint8_t* at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= static_cast<uint32_t>(at[i]) << (8 * i);
    }
    return value;
}
