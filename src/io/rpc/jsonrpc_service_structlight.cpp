// The structured-light method table: every VisionStructLight operation, then
// the SensorControl ones, bound to the objects the start-up hands in.
#include <stdexcept>

#include "io/rpc/json_type.h"
#include "io/rpc/jsonrpc_service.h"
#include "method_table.h"
#include "sensor_control.h"
#include "vision_structlight.h"

JsonRpcService::JsonRpcService(VisionStructLightPtr struct_light, SensorControlPtr sensor_control)
    : JsonRpcService() {
    if (!struct_light || !sensor_control) {
        throw std::invalid_argument("JsonRpcService needs both interface objects");
    }
    // The handles hold plain references; the service keeps the objects alive.
    hold(struct_light);
    hold(sensor_control);
    VisionStructLight& vision = *struct_light;
    SensorControl& control = *sensor_control;

#define BRONTAL_ADD_STRUCTLIGHT(operation, ...)                                                          \
    Add("VisionStructLight." #operation, jsonrpccxx::GetHandle(&VisionStructLight::operation, vision), \
        jsonrpccxx::NamedParamMapping{__VA_ARGS__});
#define BRONTAL_ADD_SENSOR_CONTROL(operation, ...)                                             \
    Add("SensorControl." #operation, jsonrpccxx::GetHandle(&SensorControl::operation, control), \
        jsonrpccxx::NamedParamMapping{__VA_ARGS__});

    BRONTAL_VISION_STRUCTLIGHT_METHODS(BRONTAL_ADD_STRUCTLIGHT)
    BRONTAL_SENSOR_CONTROL_METHODS(BRONTAL_ADD_SENSOR_CONTROL)

#undef BRONTAL_ADD_STRUCTLIGHT
#undef BRONTAL_ADD_SENSOR_CONTROL
}
