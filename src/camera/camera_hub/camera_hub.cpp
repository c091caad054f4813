#include "camera_hub.h"

#include <atomic>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "abstract_camera.h"
#include "galaxy/galaxy_device_factory.h"

namespace {

using CameraPtr = std::shared_ptr<AbstractCamera>;

constexpr int kNoCamera = -1;
constexpr int kNotOpened = -3;

}  // namespace

using DeviceInfoMap = std::unordered_map<std::string, AbstractCameraInfo*>;
// Shared so that a call that took a camera out of the table under the lock can
// use it after releasing the lock while allClose removes it.
using DeviceMap = std::unordered_map<std::string, CameraPtr>;

class CameraHubPrivate {
public:
    std::unordered_map<std::string, FactoryLoader> plugins_;
    DeviceInfoMap device_infos_;
    DeviceMap devices_;
    std::unordered_map<std::string, FrameCallback> streams_;
    std::atomic<int> status_{0};

    // Guards the four tables; held only for lookups and table changes.
    mutable std::mutex mtx_;
    // Serialises plug-in loading, unloading and enumeration, which call into
    // the factories outside mtx_.
    std::mutex plugin_mtx_;
    // Factories of a manufacturer registered twice: kept until unloading,
    // since destroying one may close the library the registered one uses.
    std::vector<FactoryLoader> spare_;

    CameraPtr camera(const std::string& id) const {
        std::lock_guard<std::mutex> lock(mtx_);
        auto it = devices_.find(id);
        return it != devices_.end() ? it->second : nullptr;
    }

    // Creates the camera object for an accessible description when there is
    // none yet and gives it the stored callback. Under mtx_.
    CameraPtr createLocked(const std::string& id, AbstractCameraInfo* info) {
        auto it = devices_.find(id);
        if (it != devices_.end()) {
            return it->second;
        }
        if (info == nullptr || !info->isAccessible()) {
            return nullptr;
        }
        CameraPtr cam(info->creator().release());
        if (!cam) {
            return nullptr;
        }
        auto cb = streams_.find(id);
        if (cb != streams_.end()) {
            cam->registerFrameCallBack(cb->second);
        }
        devices_[id] = cam;
        return cam;
    }

    // Stops, closes and lets go of a camera removed from the table; returns the
    // last result, or `status` when nothing was called.
    static int shutDown(const CameraPtr& cam, int status) {
        if (!cam) {
            return status;
        }
        if (cam->isGrabbing()) {
            status = cam->stopGrab();
        }
        if (cam->isOpened()) {
            status = cam->close();
        }
        return status;
    }

    std::vector<CameraPtr> cameras() const {
        std::lock_guard<std::mutex> lock(mtx_);
        std::vector<CameraPtr> cams;
        for (const auto& entry : devices_) {
            cams.push_back(entry.second);
        }
        return cams;
    }

    template <typename Call>
    int withCamera(const std::string& id, Call call) const {
        CameraPtr cam = camera(id);
        return cam ? call(*cam) : kNoCamera;
    }
};

CameraHub& CameraHub::Instance() {
    static CameraHub hub;
    return hub;
}

CameraHub::CameraHub() : d_(new CameraHubPrivate()) {}

CameraHub::~CameraHub() {
    // Camera objects left here shut themselves down as they are destroyed;
    // then descriptions and factories go, so nothing is left behind.
    d_->devices_.clear();
    for (auto& info : d_->device_infos_) {
        delete info.second;
    }
    for (auto& loader : d_->spare_) {
        loader.destroy(loader.factory);
    }
    for (auto& entry : d_->plugins_) {
        entry.second.destroy(entry.second.factory);
    }
    delete d_;
}

void CameraHub::safetyInitialize() {
    loadPlugins();
    reEnumerate();
}

void CameraHub::safetyShutdown() {
    allShutdown();
    unloadPlugins();
}

void CameraHub::loadPlugins() { registerPlugin<GalaxyDeviceFactory>(); }

void CameraHub::registerPlugin(FactoryCreator creator, FactoryDestroyer destroyer) {
    std::lock_guard<std::mutex> plugins(d_->plugin_mtx_);
    FactoryLoader loader;
    loader.factory = creator();
    loader.create = std::move(creator);
    loader.destroy = std::move(destroyer);
    if (loader.factory == nullptr) {
        return;
    }
    const std::string name = loader.factory->manufacturer();
    std::lock_guard<std::mutex> lock(d_->mtx_);
    if (d_->plugins_.count(name) == 0) {
        d_->plugins_[name] = std::move(loader);
    } else {
        d_->spare_.push_back(std::move(loader));
    }
}

void CameraHub::unloadPlugins() {
    std::lock_guard<std::mutex> plugins(d_->plugin_mtx_);
    DeviceMap devices;
    DeviceInfoMap infos;
    std::unordered_map<std::string, FactoryLoader> loaders;
    std::vector<FactoryLoader> spare;
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        devices.swap(d_->devices_);
        infos.swap(d_->device_infos_);
        loaders.swap(d_->plugins_);
        spare.swap(d_->spare_);
    }
    devices.clear();  // camera objects first: they need the library
    for (auto& info : infos) {
        delete info.second;
    }
    for (auto& loader : spare) {
        loader.destroy(loader.factory);
    }
    for (auto& entry : loaders) {
        entry.second.destroy(entry.second.factory);
    }
}

void CameraHub::reEnumerate() {
    std::lock_guard<std::mutex> plugins(d_->plugin_mtx_);
    std::vector<AbstractCameraFactory*> factories;
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        for (auto& entry : d_->plugins_) {
            factories.push_back(entry.second.factory);
        }
    }
    DeviceInfoMap table;
    std::vector<AbstractCameraInfo*> unused;
    for (AbstractCameraFactory* factory : factories) {
        std::list<AbstractCameraInfo*> found;
        factory->enumerate(found);
        const std::string maker = factory->manufacturer();
        for (AbstractCameraInfo* info : found) {
            if (info == nullptr) {
                continue;
            }
            auto it = table.find(info->identifier());
            if (it == table.end()) {
                table[info->identifier()] = info;
            } else if (info->manufacturer() == maker) {
                unused.push_back(it->second);
                it->second = info;
            } else {
                unused.push_back(info);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        for (auto& entry : d_->device_infos_) {
            unused.push_back(entry.second);
        }
        d_->device_infos_.swap(table);
    }
    for (AbstractCameraInfo* info : unused) {
        delete info;
    }
}

size_t CameraHub::cameraCount() const {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    return d_->device_infos_.size();
}

std::set<std::string> CameraHub::identifiers() const {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    std::set<std::string> ids;
    for (const auto& entry : d_->device_infos_) {
        ids.insert(entry.first);
    }
    return ids;
}

std::string CameraHub::displaySymbol(const std::string& id) const {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    auto it = d_->device_infos_.find(id);
    return it != d_->device_infos_.end() ? it->second->displaySymbol() : std::string();
}

LayerType CameraHub::tLayerType(const std::string& id) const {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    auto it = d_->device_infos_.find(id);
    return it != d_->device_infos_.end() ? it->second->tLayerType() : LayerType::Unknow;
}

bool CameraHub::isAccessible(const std::string& id) const {
    if (CameraPtr cam = d_->camera(id)) {
        return cam->isOpened();
    }
    std::lock_guard<std::mutex> lock(d_->mtx_);
    auto it = d_->device_infos_.find(id);
    return it != d_->device_infos_.end() && it->second->isAccessible();
}

std::string CameraHub::getLastErrorString(const std::string& id, int code) const {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    auto it = d_->device_infos_.find(id);
    return it != d_->device_infos_.end() ? it->second->getLastErrorString(code) : std::string();
}

bool CameraHub::isOpened(const std::string& id) const {
    CameraPtr cam = d_->camera(id);
    return cam && cam->isOpened();
}

bool CameraHub::isGrabbing(const std::string& id) const {
    CameraPtr cam = d_->camera(id);
    return cam && cam->isGrabbing();
}

int CameraHub::open(const std::string& id) {
    CameraPtr cam;
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        auto info = d_->device_infos_.find(id);
        if (info == d_->device_infos_.end()) {
            return kNoCamera;
        }
        cam = d_->createLocked(id, info->second);
    }
    if (cam && !cam->isOpened()) {
        d_->status_ = cam->open();
    }
    return d_->status_;
}

int CameraHub::close(const std::string& id) {
    CameraPtr cam;
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        auto it = d_->devices_.find(id);
        if (it == d_->devices_.end()) {
            return kNoCamera;
        }
        cam = std::move(it->second);
        d_->devices_.erase(it);
    }
    d_->status_ = CameraHubPrivate::shutDown(cam, d_->status_);
    if (cam) {
        cam->deregisterFrameCallBack();
    }
    return d_->status_;
}

int CameraHub::changeConnectState(const std::string& id) {
    CameraPtr cam;
    bool created = false;
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        auto it = d_->devices_.find(id);
        if (it != d_->devices_.end()) {
            cam = std::move(it->second);
            d_->devices_.erase(it);
        } else {
            auto info = d_->device_infos_.find(id);
            if (info != d_->device_infos_.end()) {
                cam = d_->createLocked(id, info->second);
                created = cam != nullptr;
            }
        }
    }
    if (created) {
        d_->status_ = cam->open();
    } else {
        d_->status_ = CameraHubPrivate::shutDown(cam, d_->status_);
    }
    return d_->status_;
}

int CameraHub::changeGrabState(const std::string& id) {
    CameraPtr cam = d_->camera(id);
    if (!cam) {
        return kNoCamera;
    }
    if (!cam->isOpened()) {
        return kNotOpened;
    }
    d_->status_ = cam->isGrabbing() ? cam->stopGrab() : cam->startGrab();
    return d_->status_;
}

int CameraHub::startGrab(const std::string& id) const {
    return d_->withCamera(id, [](AbstractCamera& cam) { return cam.isGrabbing() ? 0 : cam.startGrab(); });
}

int CameraHub::stopGrab(const std::string& id) const {
    return d_->withCamera(id, [](AbstractCamera& cam) { return cam.isGrabbing() ? cam.stopGrab() : 0; });
}

size_t CameraHub::getMaxImageSize(const std::string& id) {
    CameraPtr cam = d_->camera(id);
    return cam ? cam->getMaxImageSize() : std::numeric_limits<size_t>::max();
}

void CameraHub::registerCallBack(const std::string& id, FrameCallback cb) {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    d_->streams_[id] = std::move(cb);
}

void CameraHub::deregisterCallBack(const std::string& id) {
    std::lock_guard<std::mutex> lock(d_->mtx_);
    d_->streams_.erase(id);
}

void CameraHub::launch(bool start) {
    std::vector<CameraPtr> cams;
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        for (const auto& entry : d_->device_infos_) {
            if (!entry.second->isAccessible()) {
                continue;
            }
            CameraPtr cam = d_->createLocked(entry.first, entry.second);
            auto cb = d_->streams_.find(entry.first);
            if (cam && cb != d_->streams_.end()) {
                cam->registerFrameCallBack(cb->second);  // atomic exchange: safe while grabbing
            }
        }
        for (const auto& entry : d_->devices_) {
            cams.push_back(entry.second);
        }
    }
    for (const CameraPtr& cam : cams) {
        if (!cam->isOpened()) {
            cam->open();
        }
        if (start && !cam->isGrabbing()) {
            cam->startGrab();
        }
    }
}

void CameraHub::allLaunch() { launch(true); }

void CameraHub::allOpen() { launch(false); }

void CameraHub::allClose() {
    DeviceMap devices;
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        devices.swap(d_->devices_);
    }
    for (auto& entry : devices) {
        CameraHubPrivate::shutDown(entry.second, 0);
    }
}

void CameraHub::allShutdown() { allClose(); }

void CameraHub::allStartGrab() {
    for (const CameraPtr& cam : d_->cameras()) {
        if (cam && cam->isOpened() && !cam->isGrabbing()) {
            cam->startGrab();
        }
    }
}

void CameraHub::allStopGrab() {
    for (const CameraPtr& cam : d_->cameras()) {
        if (cam && cam->isOpened() && cam->isGrabbing()) {
            cam->stopGrab();
        }
    }
}

int CameraHub::setCommandValue(const std::string& id, const char* feature) const {
    return d_->withCamera(id, [&](AbstractCamera& cam) { return cam.setCommandValue(feature); });
}

int CameraHub::setEnumValue(const std::string& id, const char* feature, int64_t value) const {
    return d_->withCamera(id, [&](AbstractCamera& cam) { return cam.setEnumValue(feature, value); });
}

int CameraHub::getEnumValue(const std::string& id, const char* feature, int64_t& value) const {
    return d_->withCamera(id, [&](AbstractCamera& cam) { return cam.getEnumValue(feature, value); });
}

int CameraHub::setEnumValueByString(const std::string& id, const char* feature, const char* entry) const {
    return d_->withCamera(id, [&](AbstractCamera& cam) { return cam.setEnumValueByString(feature, entry); });
}

int CameraHub::getBoolValue(const std::string& id, const char* feature, bool& value) const {
    return d_->withCamera(id, [&](AbstractCamera& cam) { return cam.getBoolValue(feature, value); });
}

int CameraHub::setBoolValue(const std::string& id, const char* feature, bool value) const {
    return d_->withCamera(id, [&](AbstractCamera& cam) { return cam.setBoolValue(feature, value); });
}

int CameraHub::getFloatValue(const std::string& id, const char* feature, float& value) const {
    return d_->withCamera(id, [&](AbstractCamera& cam) { return cam.getFloatValue(feature, value); });
}

int CameraHub::setFloatValue(const std::string& id, const char* feature, float value) const {
    return d_->withCamera(id, [&](AbstractCamera& cam) { return cam.setFloatValue(feature, value); });
}
