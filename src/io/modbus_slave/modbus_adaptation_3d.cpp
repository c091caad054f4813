/*
 * Holds the structured-light mode's Modbus adaptation: it keeps the given API, and each of its
 * three register hooks returns true without touching the mapping.
 */
#include "io/modbus_slave/modbus_adaptation_3d.h"

#include <utility>

ModbusAdaptation3D::ModbusAdaptation3D(std::shared_ptr<VisionStructLightInternal> api) : api_(std::move(api)) {}

bool ModbusAdaptation3D::initAllRegisters(modbus_mapping_t* /*mapping*/) {
    return true;
}

bool ModbusAdaptation3D::updateAllRegisters(modbus_mapping_t* /*mapping*/) {
    return true;
}

bool ModbusAdaptation3D::executeRequest(modbus_mapping_t* /*mapping*/) {
    return true;
}
