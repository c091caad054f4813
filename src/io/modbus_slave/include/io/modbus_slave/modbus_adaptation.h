#pragma once

#include <modbus/modbus.h>

// What a working mode does around every Modbus request the slave serves.
class AbstractModbusAdaptation {
public:
    virtual ~AbstractModbusAdaptation() = default;
    virtual bool initAllRegisters(modbus_mapping_t* mapping) = 0;
    // Before the request is answered: act on client input, refresh outputs.
    virtual bool updateAllRegisters(modbus_mapping_t* mapping) = 0;
    // After the request was answered.
    virtual bool executeRequest(modbus_mapping_t* mapping) = 0;
};
