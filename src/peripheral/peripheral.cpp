#include "peripheral/peripheral.h"

#include <mraa/mraa.h>

#include <exception>

#include "core/core.h"
#include "peripheral_log.h"

Peripheral& Peripheral::Instance() {
    static Peripheral instance;
    return instance;
}

Peripheral::Peripheral() {
    const mraa_result_t ret = mraa_init();
    if (ret != MRAA_SUCCESS) {
        LOG_ERROR(kPeripheralLogger, "Device init failed! ret: {}", static_cast<int>(ret));
    } else {
        LOG_INFO(kPeripheralLogger, "Device init successed!");
    }
}

// The devices are statics of their accessors, built after this object, so
// they are gone (laser off, outputs closed) before the board library shuts down.
Peripheral::~Peripheral() {
    mraa_deinit();
    // Runs at process exit: a logger already shut down must not end it in terminate().
    try {
        LOG_INFO(kPeripheralLogger, "Device deinit.");
    } catch (const std::exception&) {
    }
}

Peripheral::Laser& Peripheral::laser() {
    static Laser laser;
    return laser;
}

Peripheral::Led& Peripheral::led() {
    static Led led;
    return led;
}

Peripheral::DLP& Peripheral::dlp() {
    static DLP dlp;
    return dlp;
}
