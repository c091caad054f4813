// The line-laser method table: every VisionLineLaser operation, then the
// SensorControl ones, bound to the objects the start-up hands in.
#include <stdexcept>
#include <utility>

#include "io/rpc/json_type.h"
#include "io/rpc/jsonrpc_service.h"
#include "method_table.h"
#include "vision_linelaser.h"

namespace {

// Every operation goes through the general handle, except the point
// transform: each point maps to one result point on its own, so its list
// (up to millions of points) is handed over and answered a slice at a time.
template <typename Method>
jsonrpccxx::MethodHandle lineLaserHandle(Method method, VisionLineLaser& vision) {
    return jsonrpccxx::GetHandle(method, vision);
}

jsonrpccxx::MethodHandle lineLaserHandle(decltype(&VisionLineLaser::toRobotBase) method, VisionLineLaser& vision) {
    return jsonrpccxx::GetRowwiseHandle(method, vision);
}

}  // namespace

JsonRpcService::JsonRpcService(VisionLineLaserPtr line_laser, SensorControlPtr sensor_control) : JsonRpcService() {
    if (!line_laser || !sensor_control) {
        throw std::invalid_argument("JsonRpcService needs both interface objects");
    }
    // The handles hold a plain reference; the service keeps the object alive.
    hold(line_laser);
    VisionLineLaser& vision = *line_laser;

#define BRONTAL_ADD_LINELASER(operation, ...)                                                \
    Add("VisionLineLaser." #operation, lineLaserHandle(&VisionLineLaser::operation, vision),          \
        jsonrpccxx::NamedParamMapping{__VA_ARGS__});

    BRONTAL_VISION_LINELASER_METHODS(BRONTAL_ADD_LINELASER)

#undef BRONTAL_ADD_LINELASER
    addSensorControl(std::move(sensor_control));
}
