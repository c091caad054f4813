// The SensorControl part of both modes' method tables.
#include "io/rpc/json_type.h"
#include "io/rpc/jsonrpc_service.h"
#include "method_table.h"
#include "sensor_control.h"

void JsonRpcService::addSensorControl(SensorControlPtr sensor_control) {
    // The handles hold a plain reference; the service keeps the object alive.
    hold(sensor_control);
    SensorControl& control = *sensor_control;

#define BRONTAL_ADD_SENSOR_CONTROL(operation, ...)                                             \
    Add("SensorControl." #operation, jsonrpccxx::GetHandle(&SensorControl::operation, control), \
        jsonrpccxx::NamedParamMapping{__VA_ARGS__});
    BRONTAL_SENSOR_CONTROL_METHODS(BRONTAL_ADD_SENSOR_CONTROL)
#undef BRONTAL_ADD_SENSOR_CONTROL
}
