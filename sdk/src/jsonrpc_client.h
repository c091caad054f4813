#pragma once

// The client classes: for every operation of an interface class, one method
// of the same name and signature that sends the request and converts the
// reply. Generated from the method lists the daemon registers from, so both
// sides always agree on names and parameter names; the types come from the
// interface class's declaration.

#include <memory>
#include <string>
#include <utility>

#include "function_traits.h"
#include "io/rpc/json_type.h"
#include "jsonrpccxx/client.hpp"
#include "method_table.h"
#include "sensor_control.h"
#include "type_def.h"
#include "utils.h"
#include "vision_linelaser.h"
#include "vision_structlight.h"

// The named parameters {"name0", a0}, {"name1", a1}, ... of a row.
#define BRONTAL_SDK_NAMED_0()
#define BRONTAL_SDK_NAMED_1(n0) {n0, a0}
#define BRONTAL_SDK_NAMED_2(n0, n1) BRONTAL_SDK_NAMED_1(n0), {n1, a1}
#define BRONTAL_SDK_NAMED_3(n0, n1, n2) BRONTAL_SDK_NAMED_2(n0, n1), {n2, a2}
#define BRONTAL_SDK_NAMED_4(n0, n1, n2, n3) BRONTAL_SDK_NAMED_3(n0, n1, n2), {n3, a3}
#define BRONTAL_SDK_NAMED_5(n0, n1, n2, n3, n4) BRONTAL_SDK_NAMED_4(n0, n1, n2, n3), {n4, a4}
#define BRONTAL_SDK_NAMED_6(n0, n1, n2, n3, n4, n5) BRONTAL_SDK_NAMED_5(n0, n1, n2, n3, n4), {n5, a5}

#define BRONTAL_SDK_NAMED(...) BRONTAL_METHOD_CAT(BRONTAL_SDK_NAMED_, BRONTAL_METHOD_COUNT(__VA_ARGS__))(__VA_ARGS__)

// One client method: the request carries a new identifier, the class
// prefix and the operation's name, and its parameters by name.
#define BRONTAL_SDK_CLIENT_METHOD(Interface, operation, ...)                                                     \
    result_of_t<&Interface::operation> operation(BRONTAL_METHOD_PARAMS(&Interface::operation, __VA_ARGS__)) {    \
        static_assert(function_traits<decltype(&Interface::operation)>::arity == BRONTAL_METHOD_COUNT(__VA_ARGS__), \
                      "parameter names and declaration disagree");                                                \
        static const std::string method = _getName(#operation);                                                    \
        return client_.CallMethodNamed<result_of_t<&Interface::operation>>(                                       \
            get_uuid(), method, {BRONTAL_SDK_NAMED(__VA_ARGS__)});                                                \
    }

#define BRONTAL_SDK_CLIENT_CLASS(Class, Interface, LIST)                                            \
    class Class {                                                                                   \
    public:                                                                                         \
        Class(const jsonrpccxx::JsonRpcClient& client, std::shared_ptr<AsioConnector> connector)   \
            : client_(client), connector_(std::move(connector)) {}                                  \
        std::string _getName(const char* name) const { return #Interface "." + std::string(name); } \
        LIST(BRONTAL_SDK_CLIENT_METHOD_##Interface)                                                 \
                                                                                                    \
    private:                                                                                        \
        jsonrpccxx::JsonRpcClient client_;                                                          \
        /* Keeps the (then closed) connector alive for a call made after */                       \
        /* the VisionSdk is gone, which throws instead of crashing. */                             \
        std::shared_ptr<AsioConnector> connector_;                                                  \
    };

#define BRONTAL_SDK_CLIENT_METHOD_VisionLineLaser(operation, ...) \
    BRONTAL_SDK_CLIENT_METHOD(VisionLineLaser, operation, __VA_ARGS__)
#define BRONTAL_SDK_CLIENT_METHOD_VisionStructLight(operation, ...) \
    BRONTAL_SDK_CLIENT_METHOD(VisionStructLight, operation, __VA_ARGS__)
#define BRONTAL_SDK_CLIENT_METHOD_SensorControl(operation, ...) \
    BRONTAL_SDK_CLIENT_METHOD(SensorControl, operation, __VA_ARGS__)

BRONTAL_SDK_CLIENT_CLASS(VisionLineLaserImpl, VisionLineLaser, BRONTAL_VISION_LINELASER_METHODS)
BRONTAL_SDK_CLIENT_CLASS(VisionStructLightImpl, VisionStructLight, BRONTAL_VISION_STRUCTLIGHT_METHODS)
BRONTAL_SDK_CLIENT_CLASS(SensorControlImpl, SensorControl, BRONTAL_SENSOR_CONTROL_METHODS)

// What VisionSdk hands out: the interface class over its client object.
class VisionLineLaser1 : public VisionLineLaser {
public:
    VisionLineLaser1(jsonrpccxx::JsonRpcClient& client, std::shared_ptr<AsioConnector> connector);
    ~VisionLineLaser1();
    VisionLineLaserImpl* impl() const { return static_cast<VisionLineLaserImpl*>(d_); }
};

class VisionStructLight1 : public VisionStructLight {
public:
    VisionStructLight1(jsonrpccxx::JsonRpcClient& client, std::shared_ptr<AsioConnector> connector);
    ~VisionStructLight1();
    VisionStructLightImpl* impl() const { return static_cast<VisionStructLightImpl*>(d_); }
};

class SensorControl1 : public SensorControl {
public:
    SensorControl1(jsonrpccxx::JsonRpcClient& client, std::shared_ptr<AsioConnector> connector);
    ~SensorControl1();
    SensorControlImpl* impl() const { return static_cast<SensorControlImpl*>(d_); }
};
