#pragma once
// The process-wide camera manager: plug-ins, the cameras they find (by camera
// identifier), the camera objects opened and one frame callback per camera.
//
// Safe to call from several threads. Its lock guards the tables and is never
// held while a camera is called. A camera taken out of the table (close,
// changeConnectState, allClose, safetyShutdown) is stopped, closed and
// destroyed by the thread that took it out, once the calls in flight on it
// have returned.
//
// Frame callbacks run on the camera's capture thread and may take a lock of
// the caller's. Feature reads and writes, the state queries and
// getMaxImageSize never wait for a frame callback, so they may be called
// while holding such a lock. Stopping and closing (stopGrab, changeGrabState,
// allStopGrab, close, changeConnectState, allClose, safetyShutdown) wait for
// the callback in flight, so that its frame buffer stays valid and no
// callback runs after they return: call them without holding a lock that a
// callback takes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "camera_hub/camera_hub_registry.h"
#include "camera_interface/camera_definitions.h"

class CameraHubPrivate;
class CameraHubTestAccess;

class CameraHub {
public:
    static CameraHub& Instance();

    void safetyInitialize();
    void safetyShutdown();
    void reEnumerate();

    size_t cameraCount() const;
    std::set<std::string> identifiers() const;
    std::string displaySymbol(const std::string& id) const;
    LayerType tLayerType(const std::string& id) const;
    bool isAccessible(const std::string& id) const;
    std::string getLastErrorString(const std::string& id, int code) const;
    bool isOpened(const std::string& id) const;
    bool isGrabbing(const std::string& id) const;

    int open(const std::string& id);
    int close(const std::string& id);
    int changeConnectState(const std::string& id);
    int changeGrabState(const std::string& id);
    int startGrab(const std::string& id) const;
    int stopGrab(const std::string& id) const;
    size_t getMaxImageSize(const std::string& id);

    void registerCallBack(const std::string& id, FrameCallback cb);
    void deregisterCallBack(const std::string& id);

    void allLaunch();
    void allOpen();
    void allClose();
    void allShutdown();
    void allStartGrab();
    void allStopGrab();

    int setCommandValue(const std::string& id, const char* feature) const;
    int setEnumValue(const std::string& id, const char* feature, int64_t value) const;
    int getEnumValue(const std::string& id, const char* feature, int64_t& value) const;
    int setEnumValueByString(const std::string& id, const char* feature, const char* entry) const;
    int getBoolValue(const std::string& id, const char* feature, bool& value) const;
    int setBoolValue(const std::string& id, const char* feature, bool value) const;
    int getFloatValue(const std::string& id, const char* feature, float& value) const;
    int setFloatValue(const std::string& id, const char* feature, float value) const;

private:
    friend class CameraHubTestAccess;

    CameraHub();
    ~CameraHub();
    CameraHub(const CameraHub&) = delete;
    CameraHub& operator=(const CameraHub&) = delete;
    CameraHub(CameraHub&&) = delete;
    CameraHub& operator=(CameraHub&&) = delete;

    void loadPlugins();
    template <typename Factory>
    void registerPlugin() {
        registerPlugin([]() -> AbstractCameraFactory* { return new Factory(); },
                       [](AbstractCameraFactory* factory) { delete factory; });
    }
    void registerPlugin(FactoryCreator creator, FactoryDestroyer destroyer);
    void unloadPlugins();
    void launch(bool start);

    std::unique_ptr<CameraHubPrivate> d_;
};
