/*
 * Gives the interface classes their bodies in the library: each wrapper that VisionSdk hands out
 * creates its client object on the heap and keeps it in the interface's d_. It deletes that object
 * when it is destroyed. Each listed operation is then defined once from the method lists, working
 * on that d_.
 */
#include "jsonrpc_client.h"

VisionLineLaser1::VisionLineLaser1(jsonrpccxx::JsonRpcClient& client, std::shared_ptr<AsioConnector> connector) {
    d_ = new VisionLineLaserImpl(client, std::move(connector));
}

// Deleting through impl() casts d_ back to the client class, so that class's destructor runs and
// drops its share of the connector.
VisionLineLaser1::~VisionLineLaser1() { delete impl(); }

VisionStructLight1::VisionStructLight1(jsonrpccxx::JsonRpcClient& client, std::shared_ptr<AsioConnector> connector) {
    d_ = new VisionStructLightImpl(client, std::move(connector));
}

VisionStructLight1::~VisionStructLight1() { delete impl(); }

SensorControl1::SensorControl1(jsonrpccxx::JsonRpcClient& client, std::shared_ptr<AsioConnector> connector) {
    d_ = new SensorControlImpl(client, std::move(connector));
}

SensorControl1::~SensorControl1() { delete impl(); }

// The interface classes' bodies in the library: each operation forwards to
// its client object.
VisionLineLaser::~VisionLineLaser() = default;
VisionStructLight::~VisionStructLight() = default;

// Each cast of d_ must name the client class that the matching constructor above creates, or a
// call lands on an object of the wrong type.
#define BRONTAL_SDK_FORWARD_LINELASER(operation, ...) \
    BRONTAL_METHOD_FORWARD(VisionLineLaser, static_cast<VisionLineLaserImpl*>(d_), operation, __VA_ARGS__)
#define BRONTAL_SDK_FORWARD_STRUCTLIGHT(operation, ...) \
    BRONTAL_METHOD_FORWARD(VisionStructLight, static_cast<VisionStructLightImpl*>(d_), operation, __VA_ARGS__)
#define BRONTAL_SDK_FORWARD_SENSOR_CONTROL(operation, ...) \
    BRONTAL_METHOD_FORWARD(SensorControl, static_cast<SensorControlImpl*>(d_), operation, __VA_ARGS__)

// Each list expands once here, from the same rows the client classes were generated from.
BRONTAL_VISION_LINELASER_METHODS(BRONTAL_SDK_FORWARD_LINELASER)
BRONTAL_VISION_STRUCTLIGHT_METHODS(BRONTAL_SDK_FORWARD_STRUCTLIGHT)
BRONTAL_SENSOR_CONTROL_METHODS(BRONTAL_SDK_FORWARD_SENSOR_CONTROL)
