#include "dlp/mraa_i2c.h"

#include <mraa/mraa.h>

#include <cstdio>
#include <limits>

namespace {

constexpr int kBus = 3;
constexpr uint8_t kControllerAddress = 0x1B;

// Null until the bus is open and again after it is released: a null context
// is never handed to the board library.
mraa_i2c_context i2c_context = nullptr;

bool fitsInt(uint32_t length) { return length > 0 && length <= static_cast<uint32_t>(std::numeric_limits<int>::max()); }

}  // namespace

bool MRAA_I2C_Library_Init() {
    if (i2c_context != nullptr) {
        mraa_i2c_stop(i2c_context);  // opened again: release the earlier context
    }
    i2c_context = mraa_i2c_init(kBus);
    if (i2c_context == nullptr) {
        std::printf("MRAA: Error in Doing I2C init Error \n");
        std::fflush(stdout);
        return false;
    }
    return true;
}

bool MRAA_I2C_Library_Exit() {
    if (i2c_context == nullptr) {
        return false;
    }
    const bool released = mraa_i2c_stop(i2c_context) == MRAA_SUCCESS;
    i2c_context = nullptr;
    return released;
}

bool MRAA_I2C_ConnectToMraaI2C() {
    if (i2c_context == nullptr) {
        return false;
    }
    return mraa_i2c_address(i2c_context, kControllerAddress) == MRAA_SUCCESS &&
           mraa_i2c_frequency(i2c_context, MRAA_I2C_STD) == MRAA_SUCCESS;
}

bool MRAA_I2C_WriteI2C(uint32_t WriteDataLength, uint8_t* WriteData) {
    if (i2c_context == nullptr || !fitsInt(WriteDataLength)) {
        return false;
    }
    return mraa_i2c_write(i2c_context, WriteData, static_cast<int>(WriteDataLength)) == MRAA_SUCCESS;
}

bool MRAA_I2C_ReadI2C(uint32_t ReadDataLength, uint8_t* ReadData) {
    if (i2c_context == nullptr || !fitsInt(ReadDataLength)) {
        return false;
    }
    // A failed or short read is a failed transfer, never zeros taken for values.
    return mraa_i2c_read(i2c_context, ReadData, static_cast<int>(ReadDataLength)) ==
           static_cast<int>(ReadDataLength);
}
