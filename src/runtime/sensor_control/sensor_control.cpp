// The daemon's bodies of the interface class: each operation of the method
// list forwards to the implementation that SensorControlInternal put behind d_.
#include "function_traits.h"
#include "method_table.h"
#include "sensor_control.h"

#include "sensor_control_impl.h"

namespace {

SensorControlImpl* impl(void* d) { return static_cast<SensorControlImpl*>(d); }

}  // namespace

#define BRONTAL_FORWARD_SENSOR_CONTROL(operation, ...) \
    BRONTAL_METHOD_FORWARD(SensorControl, impl(d_), operation, __VA_ARGS__)
BRONTAL_SENSOR_CONTROL_METHODS(BRONTAL_FORWARD_SENSOR_CONTROL)
#undef BRONTAL_FORWARD_SENSOR_CONTROL
