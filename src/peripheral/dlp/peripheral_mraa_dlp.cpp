/*
 * Connects Peripheral::DLP to the DLPC347X command library over I2C. init binds the library once
 * to the static buffers and to WriteI2C and ReadI2C. The library then calls those two for its
 * transfers, and they turn the MRAA_I2C calls' success into DLPC_SUCCESS or
 * DLPC_ERROR_COMMUNICATION. Every DLP method holds projectorCommandLock for its whole command, so
 * commands made through them from several threads do not interleave. Brightness is LED current:
 * blue follows the caller's scale times 1000, while red and green stay fixed.
 */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

#include "dlp/dlp_glue.h"
#include "dlp/mraa_i2c.h"
#include "peripheral/peripheral.h"

namespace {

// These are the only command buffers the library is given, so every command's packing and
// unpacking goes through this one pair.
constexpr uint16_t kWriteBufferSize = 1032;
constexpr uint16_t kReadBufferSize = 264;
uint8_t s_WriteBuffer[kWriteBufferSize];
uint8_t s_ReadBuffer[kReadBufferSize];

constexpr uint16_t kRedGreenCurrent = 300;
constexpr uint16_t kLookCurrent = 1000;

// Blue current for a brightness scale: the product in single precision,
// truncated toward zero; NaN and anything not above 0 give 0; of larger
// values the low 16 bits are kept (70.0 gives 70000, kept as 4464).
uint16_t blueCurrent(float scale) {
    const float product = scale * 1000.0f;
    // Infinity is turned away because fmod of an infinite value is NaN, and converting NaN to an
    // integer type is undefined; a scale of 0.3 gives 300.
    if (!(product > 0.0f) || std::isinf(product)) {
        return 0;
    }
    return static_cast<uint16_t>(std::fmod(std::trunc(static_cast<double>(product)), 65536.0));
}

}  // namespace

// A function-local static, built once even if first calls race; the returned lock stays held until
// the caller's scope ends, covering the whole command.
std::unique_lock<std::mutex> projectorCommandLock() {
    static std::mutex mtx;
    return std::unique_lock<std::mutex>(mtx);
}

uint32_t WriteI2C(uint16_t WriteDataLength, uint8_t* WriteData, DLPC_COMMON_CommandProtocolData_s* /*ProtocolData*/) {
    // Fits the library's write callback: the 16-bit length widens to the bus call's 32 bits, and
    // ProtocolData is ignored.
    return MRAA_I2C_WriteI2C(WriteDataLength, WriteData) ? DLPC_SUCCESS : DLPC_ERROR_COMMUNICATION;
}

uint32_t ReadI2C(uint16_t WriteDataLength, uint8_t* WriteData, uint16_t ReadDataLength, uint8_t* ReadData,
                 DLPC_COMMON_CommandProtocolData_s* /*ProtocolData*/) {
    // The command goes out as one transfer and the reply is read in a second; a failed write
    // returns without reading.
    if (!MRAA_I2C_WriteI2C(WriteDataLength, WriteData)) {
        return DLPC_ERROR_COMMUNICATION;
    }
    return MRAA_I2C_ReadI2C(ReadDataLength, ReadData) ? DLPC_SUCCESS : DLPC_ERROR_COMMUNICATION;
}

bool InitConnectionAndCommandLayer() {
    // The library needs its buffers and callbacks before any DLPC347X command is sent; only the
    // bus connection's result is returned.
    DLPC_COMMON_InitCommandLibrary(s_WriteBuffer, kWriteBufferSize, s_ReadBuffer, kReadBufferSize, WriteI2C, ReadI2C);
    return MRAA_I2C_ConnectToMraaI2C();
}

uint32_t LoadPatternOrderTableEntryfromFlash() {
    const DLPC347X_PatternOrderTableEntry_s entry{};
    return DLPC347X_WritePatternOrderTableEntry(DLPC347X_WC_RELOAD_FROM_FLASH, &entry);
}

void WaitForSeconds(uint32_t Seconds) {
    const time_t start = std::time(nullptr);
    // time() counts whole seconds, so the wait can be nearly a second short: 5 s begun at 10.99
    // (read as 10) ends at 15.00, after 4.01 s; 0 returns at once.
    while (std::difftime(std::time(nullptr), start) < Seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

uint32_t LoadPatternOrderTableEntry(uint8_t PatternSetIndex) {
    // The argument goes into NumberOfPatternsToDisplay while the set index stays 1; the timings
    // are fixed.
    DLPC347X_PatternOrderTableEntry_s entry;
    entry.PatSetIndex = 1;
    entry.NumberOfPatternsToDisplay = PatternSetIndex;
    entry.BlueIlluminator = true;
    entry.PatternInvertLsword = 0;
    entry.PatternInvertMsword = 0;
    entry.IlluminationTime = 2000;
    entry.PreIlluminationDarkTime = 250;
    entry.PostIlluminationDarkTime = 60;
    return DLPC347X_WritePatternOrderTableEntry(DLPC347X_WC_START, &entry);
}

uint32_t WriteLookSelect(uint8_t LookNumber) {
    DLPC347X_OperatingMode_e mode = DLPC347X_OM_STANDBY;
    const uint32_t mode_status = DLPC347X_ReadOperatingModeSelect(&mode);
    DLPC347X_WriteRgbLedCurrent(kLookCurrent, kLookCurrent, kLookCurrent);
    const uint32_t status = DLPC347X_WriteLookSelect(LookNumber);
    if (mode_status == DLPC_SUCCESS &&
        (mode == DLPC347X_OM_SPLASH_SCREEN || mode == DLPC347X_OM_SENS_SPLASH_PATTERN)) {
        DLPC347X_WriteSplashScreenExecute();
    }
    // Blocks about five seconds under any lock the caller holds; only the look select's status is
    // returned, and the current and splash results are dropped.
    WaitForSeconds(5);
    return status;
}

// The controller's state lives in its command layer, guarded by the
// projector's command lock: the object itself holds nothing.
Peripheral::DLP::DLP() { (void)init(); }

Peripheral::DLP::~DLP() { (void)deinit(); }

int Peripheral::DLP::init() {
    // Steps run in order: bus library, command layer and connection, pattern table, mode, trigger;
    // only the trigger configuration's status is returned, and earlier results are dropped.
    auto lock = projectorCommandLock();
    MRAA_I2C_Library_Init();
    InitConnectionAndCommandLayer();
    LoadPatternOrderTableEntryfromFlash();
    DLPC347X_WriteOperatingModeSelect(DLPC347X_OM_SENS_INTERNAL_PATTERN);
    return static_cast<int>(DLPC347X_WriteTriggerOutConfiguration(DLPC347X_TT_TRIGGER2, DLPC347X_TE_ENABLE,
                                                                   DLPC347X_TI_NOT_INVERTED, 0));
}

int Peripheral::DLP::deinit() {
    auto lock = projectorCommandLock();
    return MRAA_I2C_Library_Exit() ? 1 : 0;
}

bool Peripheral::DLP::status() const {
    auto lock = projectorCommandLock();
    // A read that fails leaves these, which print as unknown and closed.
    int mode = -1;
    DLPC347X_OperatingMode_e mode_read = DLPC347X_OM_STANDBY;
    if (DLPC347X_ReadOperatingModeSelect(&mode_read) == DLPC_SUCCESS) {
        mode = mode_read;
    }
    bool red = false;
    bool green = false;
    bool blue = false;
    // This read's status is unchecked; only the blue flag sets the second line.
    DLPC347X_ReadRgbLedEnable(&red, &green, &blue);
    DLPC347X_TriggerEnable_e enable = DLPC347X_TE_DISABLE;
    DLPC347X_TriggerInversion_e inversion = DLPC347X_TI_NOT_INVERTED;
    uint32_t delay = 0;
    DLPC347X_ReadTriggerOutConfiguration(DLPC347X_TT_TRIGGER2, &enable, &inversion, &delay);

    const char* mode_line = "Unknown Operating mode.";
    switch (mode) {
        case DLPC347X_OM_EXTERNAL_VIDEO_PORT: mode_line = "Dlp operating in External Video Port mode."; break;
        case DLPC347X_OM_TEST_PATTERN_GENERATOR: mode_line = "Dlp operating in Test Pattern Generator mode."; break;
        case DLPC347X_OM_SPLASH_SCREEN: mode_line = "Dlp operating in Splash Screen mode."; break;
        case DLPC347X_OM_SENS_EXTERNAL_PATTERN: mode_line = "Dlp operating in External Pattern Streaming mode."; break;
        case DLPC347X_OM_SENS_INTERNAL_PATTERN: mode_line = "Dlp operating in Internal Pattern Streaming mode."; break;
        case DLPC347X_OM_SENS_SPLASH_PATTERN: mode_line = "Dlp operating in Space Coded Pattern Streaming mode."; break;
        case DLPC347X_OM_STANDBY: mode_line = "Dlp operating in Standby mode."; break;
        default: break;
    }
    std::printf("%s\n%s\n%s\n", mode_line, blue ? "Dlp Enabled." : "Dlp Closed.",
                enable == DLPC347X_TE_ENABLE ? "Trigger_Out2 Enabled. " : "Trigger_Out2 Closed. ");
    std::fflush(stdout);
    return true;
}

int Peripheral::DLP::projectOnce() {
    auto lock = projectorCommandLock();
    return static_cast<int>(DLPC347X_WriteInternalPatternControl(DLPC347X_PC_START, 0));
}

int Peripheral::DLP::projectImage(bool enable) {
    auto lock = projectorCommandLock();
    if (!enable) {
        return static_cast<int>(DLPC347X_WriteInternalPatternControl(DLPC347X_PC_STOP, 0));
    }
    // Enabling starts the sequence and then pauses it, returning the pause's status.
    DLPC347X_WriteInternalPatternControl(DLPC347X_PC_START, 0);
    return static_cast<int>(DLPC347X_WriteInternalPatternControl(DLPC347X_PC_PAUSE, 0));
}

int Peripheral::DLP::setDlpBrightness(float scale) {
    auto lock = projectorCommandLock();
    // Scale 0.5 writes blue 500, with red and green at 300.
    return static_cast<int>(DLPC347X_WriteRgbLedCurrent(kRedGreenCurrent, kRedGreenCurrent, blueCurrent(scale)));
}

float Peripheral::DLP::getDlpBrightness() {
    auto lock = projectorCommandLock();
    uint16_t red = 0;
    uint16_t green = 0;
    uint16_t blue = 0;
    // The read's status is unchecked; a blue current of 500 gives 0.5.
    DLPC347X_ReadRgbLedCurrent(&red, &green, &blue);
    return static_cast<float>(blue / 1000.0);
}

int Peripheral::DLP::getDlpBrightness(float& red, float& green, float& blue) {
    auto lock = projectorCommandLock();
    uint16_t r = 0;
    uint16_t g = 0;
    uint16_t b = 0;
    const uint32_t status = DLPC347X_ReadRgbLedCurrent(&r, &g, &b);
    // The outputs change only on success; otherwise they keep the caller's values.
    if (status == DLPC_SUCCESS) {
        red = static_cast<float>(r / 1000.0);
        green = static_cast<float>(g / 1000.0);
        blue = static_cast<float>(b / 1000.0);
    }
    return static_cast<int>(status);
}
