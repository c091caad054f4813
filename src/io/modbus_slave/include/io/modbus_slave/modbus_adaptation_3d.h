#pragma once

#include <memory>

#include "io/modbus_slave/modbus_adaptation.h"

class VisionStructLightInternal;

// The structured-light mode's adaptation: its registers are plain storage,
// holding what clients write; no request reaches the runtime.
class ModbusAdaptation3D : public AbstractModbusAdaptation {
public:
    explicit ModbusAdaptation3D(std::shared_ptr<VisionStructLightInternal> api);

    bool initAllRegisters(modbus_mapping_t* mapping) override;
    bool updateAllRegisters(modbus_mapping_t* mapping) override;
    bool executeRequest(modbus_mapping_t* mapping) override;

private:
    std::shared_ptr<VisionStructLightInternal> api_;
};
