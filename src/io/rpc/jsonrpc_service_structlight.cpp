// The structured-light method table: every VisionStructLight operation, then
// the SensorControl ones, bound to the objects the start-up hands in.
#include <stdexcept>
#include <utility>

#include "io/rpc/json_type.h"
#include "io/rpc/jsonrpc_service.h"
#include "method_table.h"
#include "vision_structlight.h"

JsonRpcService::JsonRpcService(VisionStructLightPtr struct_light, SensorControlPtr sensor_control)
    : JsonRpcService() {
    if (!struct_light || !sensor_control) {
        throw std::invalid_argument("JsonRpcService needs both interface objects");
    }
    // The handles hold a plain reference; the service keeps the object alive.
    hold(struct_light);
    VisionStructLight& vision = *struct_light;

#define BRONTAL_ADD_STRUCTLIGHT(operation, ...)                                                          \
    Add("VisionStructLight." #operation, jsonrpccxx::GetHandle(&VisionStructLight::operation, vision), \
        jsonrpccxx::NamedParamMapping{__VA_ARGS__});

    BRONTAL_VISION_STRUCTLIGHT_METHODS(BRONTAL_ADD_STRUCTLIGHT)

#undef BRONTAL_ADD_STRUCTLIGHT
    addSensorControl(std::move(sensor_control));
}
