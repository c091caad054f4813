/*
 * Keeps the frame callback in a shared_ptr that is exchanged with atomic_store and read with
 * atomic_load, and builds the two text labels of a camera description.
 */
#include "camera_interface/abstract_camera.h"

#include <algorithm>

#include "camera_interface/abstract_camera_info.h"

void AbstractCamera::registerFrameCallBack(const FrameCallback& cb) {
    std::atomic_store(&cb_, std::shared_ptr<const FrameCallback>(std::make_shared<FrameCallback>(cb)));
}

void AbstractCamera::deregisterFrameCallBack() { std::atomic_store(&cb_, std::shared_ptr<const FrameCallback>()); }

void AbstractCamera::doFrameCallback(FrameInfo* frame) {
    // The local copy keeps the callback alive for the whole call, even when it is replaced or
    // deregistered meanwhile.
    const std::shared_ptr<const FrameCallback> cb = std::atomic_load(&cb_);
    if (cb && *cb) {
        (*cb)(frame);
    }
}

std::string AbstractCameraInfo::identifier() const {
    std::string id = manufacturer() + "_" + modelName() + "_" + serialNumber();
    std::replace(id.begin(), id.end(), ' ', '-');
    return id;
}

std::string AbstractCameraInfo::displaySymbol() const { return modelName() + " (" + serialNumber() + ")"; }
