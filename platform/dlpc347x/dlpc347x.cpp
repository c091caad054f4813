/*
 * Turns each controller command into a packed write or read through the shared packing layer.
 * Every command starts with pack, which packs the opcode and then each parameter in list order,
 * stopping at the first failed step. writeCommand then sends the bytes as a write, and readCommand
 * sends them as a write followed by a read of the table's reply length. Read commands unpack their
 * outputs from the reply only after a success, and they skip any output pointer that is null.
 * Boolean parameters travel as bits of one flags byte built by flag.
 */
#include "dlpc347x/dlpc347x.h"

#include <initializer_list>

namespace {

// One parameter of a command: its value and the number of little-endian bytes it takes on the wire
// (1, 2 or 4 here).
struct Field {
    uint32_t value;
    int bytes;
};

// Starts a fresh command with the opcode, then appends the fields in list order; that order must
// match the controller's layout, because the bytes carry no tags. After a failure no further
// fields are packed and the failing status is returned; for example, a library that was never
// initialised stops at the opcode.
uint32_t pack(uint8_t opcode, std::initializer_list<Field> fields) {
    uint32_t status = DLPC_COMMON_PackOpcode(opcode);
    for (const Field& f : fields) {
        if (status != DLPC_SUCCESS) {
            break;
        }
        status = DLPC_COMMON_PackLittleEndian(f.value, f.bytes);
    }
    return status;
}

// A failed pack is returned without sending anything, so a half-packed command never reaches the
// bus.
uint32_t writeCommand(uint8_t opcode, std::initializer_list<Field> fields = {}) {
    const uint32_t status = pack(opcode, fields);
    return status != DLPC_SUCCESS ? status : DLPC_COMMON_SendWrite();
}

// Sends the read command; its reply length is the controller's, from the shared table.
uint32_t readCommand(uint8_t opcode, std::initializer_list<Field> fields = {}) {
    // The reply length comes from the format table rather than from the caller, so host and
    // controller agree on it; for example, READ_RGB_LED_CURRENT reads 6 bytes, which are three
    // 2-byte currents.
    const uint32_t status = pack(opcode, fields);
    return status != DLPC_SUCCESS ? status : DLPC_COMMON_SendRead(DLPC347X_CommandFormat(opcode)->ReadLength);
}

// Maps a boolean to its bit in a flags byte: flag(true, 1) is 2 and flag(false, 1) is 0.
uint32_t flag(bool set, int bit) { return set ? (1u << bit) : 0u; }

}  // namespace

// The mode travels as one byte; the enum's underlying type is uint8_t, so every listed value fits,
// standby's 255 included.
uint32_t DLPC347X_WriteOperatingModeSelect(DLPC347X_OperatingMode_e OperatingMode) {
    return writeCommand(DLPC347X_OP_WRITE_OPERATING_MODE_SELECT, {{OperatingMode, 1}});
}

uint32_t DLPC347X_ReadOperatingModeSelect(DLPC347X_OperatingMode_e* OperatingMode) {
    // Reply byte 0 is the mode; the cast does not check it against the enum's listed values.
    const uint32_t status = readCommand(DLPC347X_OP_READ_OPERATING_MODE_SELECT);
    if (status == DLPC_SUCCESS && OperatingMode != nullptr) {
        *OperatingMode = static_cast<DLPC347X_OperatingMode_e>(DLPC_COMMON_GetLittleEndian(0, 1));
    }
    return status;
}

uint32_t DLPC347X_WriteLookSelect(uint8_t LookNumber) {
    return writeCommand(DLPC347X_OP_WRITE_LOOK_SELECT, {{LookNumber, 1}});
}

uint32_t DLPC347X_WriteSplashScreenExecute() { return writeCommand(DLPC347X_OP_WRITE_SPLASH_SCREEN_EXECUTE); }

uint32_t DLPC347X_ReadRgbLedEnable(bool* RedLedEnable, bool* GreenLedEnable, bool* BlueLedEnable) {
    const uint32_t status = readCommand(DLPC347X_OP_READ_RGB_LED_ENABLE);
    if (status == DLPC_SUCCESS) {
        // The reply is one byte with bit 0 for red, bit 1 for green and bit 2 for blue; for
        // example, 0x05 gives red and blue on and green off.
        const uint32_t bits = DLPC_COMMON_GetLittleEndian(0, 1);
        if (RedLedEnable != nullptr) *RedLedEnable = (bits & 1u) != 0;
        if (GreenLedEnable != nullptr) *GreenLedEnable = (bits & 2u) != 0;
        if (BlueLedEnable != nullptr) *BlueLedEnable = (bits & 4u) != 0;
    }
    return status;
}

uint32_t DLPC347X_WriteRgbLedCurrent(uint16_t RedLedCurrent, uint16_t GreenLedCurrent, uint16_t BlueLedCurrent) {
    // Three 2-byte currents make six parameter bytes; with the opcode that is the table's 7.
    return writeCommand(DLPC347X_OP_WRITE_RGB_LED_CURRENT,
                        {{RedLedCurrent, 2}, {GreenLedCurrent, 2}, {BlueLedCurrent, 2}});
}

uint32_t DLPC347X_ReadRgbLedCurrent(uint16_t* RedLedCurrent, uint16_t* GreenLedCurrent, uint16_t* BlueLedCurrent) {
    const uint32_t status = readCommand(DLPC347X_OP_READ_RGB_LED_CURRENT);
    if (status == DLPC_SUCCESS) {
        // Reply offsets 0, 2 and 4 hold red, green and blue, two bytes each.
        if (RedLedCurrent != nullptr) *RedLedCurrent = static_cast<uint16_t>(DLPC_COMMON_GetLittleEndian(0, 2));
        if (GreenLedCurrent != nullptr) *GreenLedCurrent = static_cast<uint16_t>(DLPC_COMMON_GetLittleEndian(2, 2));
        if (BlueLedCurrent != nullptr) *BlueLedCurrent = static_cast<uint16_t>(DLPC_COMMON_GetLittleEndian(4, 2));
    }
    return status;
}

uint32_t DLPC347X_WriteTriggerOutConfiguration(DLPC347X_TriggerType_e TriggerType,
                                               DLPC347X_TriggerEnable_e TriggerEnable,
                                               DLPC347X_TriggerInversion_e TriggerInversion, uint32_t Delay) {
    // Enable lands in bit 0 and inversion in bit 1, so enabled and inverted gives flags 3.
    const uint32_t flags = flag(TriggerEnable == DLPC347X_TE_ENABLE, 0) | flag(TriggerInversion == DLPC347X_TI_INVERTED, 1);
    return writeCommand(DLPC347X_OP_WRITE_TRIGGER_OUT_CONFIGURATION, {{TriggerType, 1}, {flags, 1}, {Delay, 4}});
}

uint32_t DLPC347X_ReadTriggerOutConfiguration(DLPC347X_TriggerType_e TriggerType,
                                              DLPC347X_TriggerEnable_e* TriggerEnable,
                                              DLPC347X_TriggerInversion_e* TriggerInversion, uint32_t* Delay) {
    // The trigger selector is the read command's one parameter byte, so the reply describes only
    // that trigger.
    const uint32_t status = readCommand(DLPC347X_OP_READ_TRIGGER_OUT_CONFIGURATION, {{TriggerType, 1}});
    if (status == DLPC_SUCCESS) {
        const uint32_t flags = DLPC_COMMON_GetLittleEndian(0, 1);
        if (TriggerEnable != nullptr) {
            *TriggerEnable = (flags & 1u) != 0 ? DLPC347X_TE_ENABLE : DLPC347X_TE_DISABLE;
        }
        if (TriggerInversion != nullptr) {
            *TriggerInversion = (flags & 2u) != 0 ? DLPC347X_TI_INVERTED : DLPC347X_TI_NOT_INVERTED;
        }
        // The flags byte sits at offset 0 and the delay at offsets 1 to 4, the same layout the
        // write sends after its selector.
        if (Delay != nullptr) {
            *Delay = DLPC_COMMON_GetLittleEndian(1, 4);
        }
    }
    return status;
}

uint32_t DLPC347X_WritePatternOrderTableEntry(DLPC347X_WriteControl_e WriteControl,
                                              const DLPC347X_PatternOrderTableEntry_s* PatternOrderTableEntry) {
    // A null entry is sent as an all-default entry: set 0, no patterns, no illuminators and zero
    // times.
    const DLPC347X_PatternOrderTableEntry_s none{};
    const DLPC347X_PatternOrderTableEntry_s& e = PatternOrderTableEntry != nullptr ? *PatternOrderTableEntry : none;
    // Illuminator bits are 0 for red, 1 for green and 2 for blue; red and blue alone give 5.
    const uint32_t illuminators = flag(e.RedIlluminator, 0) | flag(e.GreenIlluminator, 1) | flag(e.BlueIlluminator, 2);
    // Four single bytes plus five 4-byte words make 24 parameter bytes; with the opcode that is
    // the table's 25.
    return writeCommand(DLPC347X_OP_WRITE_PATTERN_ORDER_TABLE_ENTRY,
                        {{WriteControl, 1},
                         {e.PatSetIndex, 1},
                         {e.NumberOfPatternsToDisplay, 1},
                         {illuminators, 1},
                         {e.PatternInvertLsword, 4},
                         {e.PatternInvertMsword, 4},
                         {e.IlluminationTime, 4},
                         {e.PreIlluminationDarkTime, 4},
                         {e.PostIlluminationDarkTime, 4}});
}

uint32_t DLPC347X_WriteInternalPatternControl(DLPC347X_PatternControl_e PatternControl, uint8_t RepeatCount) {
    // The control value and the repeat count take one byte each.
    return writeCommand(DLPC347X_OP_WRITE_INTERNAL_PATTERN_CONTROL, {{PatternControl, 1}, {RepeatCount, 1}});
}
