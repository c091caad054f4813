#include "camera_hub/camera_hub.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "camera_interface/abstract_camera.h"
#include "galaxy/galaxy_device_factory.h"

namespace {

constexpr int kNoCamera = -1;
constexpr int kNotOpened = -3;

// One camera object and the number of hub calls using it outside the table
// lock. Only the thread that takes it out of the table destroys it, once no
// call uses it any more: a camera that was not stopped stops as it is
// destroyed and waits for its frame callback in flight, which must never
// happen on a request thread that holds a lock the callback takes.
struct CameraSlot {
    explicit CameraSlot(std::unique_ptr<AbstractCamera> cam) : camera(std::move(cam)) {}
    std::unique_ptr<AbstractCamera> camera;
    int calls = 0;  // under CameraHubPrivate::mtx_
};

using SlotPtr = std::shared_ptr<CameraSlot>;

}  // namespace

using InfoPtr = std::unique_ptr<AbstractCameraInfo>;
using DeviceInfoMap = std::unordered_map<std::string, InfoPtr>;
using DeviceMap = std::unordered_map<std::string, SlotPtr>;

class CameraHubPrivate {
public:
    // A camera in use by one hub call; the camera's closer waits for it.
    class Pin {
    public:
        Pin() = default;
        // Under mtx_.
        Pin(const CameraHubPrivate* hub, SlotPtr slot) : hub_(hub), slot_(std::move(slot)) { ++slot_->calls; }
        Pin(Pin&& other) noexcept : hub_(other.hub_), slot_(std::move(other.slot_)) {}
        Pin& operator=(Pin&& other) noexcept {
            if (this != &other) {
                release();
                hub_ = other.hub_;
                slot_ = std::move(other.slot_);
            }
            return *this;
        }
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;
        ~Pin() { release(); }
        explicit operator bool() const { return slot_ && slot_->camera; }
        AbstractCamera* operator->() const { return slot_->camera.get(); }
        AbstractCamera& operator*() const { return *slot_->camera; }

    private:
        void release() {
            const SlotPtr slot = std::move(slot_);  // let go of after the lock
            if (slot) {
                std::lock_guard<std::mutex> lock(hub_->mtx_);
                if (--slot->calls == 0) {
                    hub_->idle_.notify_all();
                }
            }
        }

        const CameraHubPrivate* hub_ = nullptr;
        SlotPtr slot_;
    };

    std::unordered_map<std::string, FactoryLoader> plugins_;
    DeviceInfoMap device_infos_;
    DeviceMap devices_;
    std::unordered_map<std::string, FrameCallback> streams_;
    std::atomic<int> status_{0};

    // Guards the four tables and the call counts; held only for lookups and
    // table changes, never while a camera is called.
    mutable std::mutex mtx_;
    // Signalled when the last call on a camera ends.
    mutable std::condition_variable idle_;
    // Serialises plug-in loading, unloading and enumeration, which call into
    // the factories outside mtx_.
    std::mutex plugin_mtx_;
    // Factories of a manufacturer registered twice: kept until unloading,
    // since destroying one may close the library the registered one uses.
    std::vector<FactoryLoader> spare_;

    Pin camera(const std::string& id) const {
        std::lock_guard<std::mutex> lock(mtx_);
        auto it = devices_.find(id);
        return it != devices_.end() ? Pin(this, it->second) : Pin();
    }

    std::vector<Pin> cameras() const {
        std::lock_guard<std::mutex> lock(mtx_);
        std::vector<Pin> cams;
        for (const auto& entry : devices_) {
            cams.emplace_back(this, entry.second);
        }
        return cams;
    }

    // The camera of `id`, created for an accessible description when there
    // is none yet and given the stored callback; null when there is none.
    // Under mtx_.
    SlotPtr createLocked(const std::string& id, AbstractCameraInfo* info) {
        auto it = devices_.find(id);
        if (it != devices_.end()) {
            return it->second;
        }
        if (info == nullptr || !info->isAccessible()) {
            return nullptr;
        }
        std::unique_ptr<AbstractCamera> cam = info->creator();
        if (!cam) {
            return nullptr;
        }
        auto cb = streams_.find(id);
        if (cb != streams_.end()) {
            cam->registerFrameCallBack(cb->second);
        }
        SlotPtr slot = std::make_shared<CameraSlot>(std::move(cam));
        devices_[id] = slot;
        return slot;
    }

    // A pin on the camera of `id`, created as createLocked does. Under mtx_.
    Pin pinCreatedLocked(const std::string& id, AbstractCameraInfo* info) {
        SlotPtr slot = createLocked(id, info);
        return slot ? Pin(this, std::move(slot)) : Pin();
    }

    // Takes the camera of `id` out of the table; null when there is none.
    SlotPtr removeLocked(const std::string& id) {
        auto it = devices_.find(id);
        if (it == devices_.end()) {
            return nullptr;
        }
        SlotPtr slot = std::move(it->second);
        devices_.erase(it);
        return slot;
    }

    // Waits until no hub call uses a camera taken out of the table. The calls
    // in flight never wait for this thread, so the wait ends.
    void waitUnused(const SlotPtr& slot) const {
        std::unique_lock<std::mutex> lock(mtx_);
        idle_.wait(lock, [&] { return slot->calls == 0; });
    }

    // Stops, closes and destroys a camera taken out of the table, on this
    // thread; returns the last result, or `status` when nothing was called.
    int retire(const SlotPtr& slot, int status, bool forget_callback = false) const {
        if (!slot) {
            return status;
        }
        waitUnused(slot);
        AbstractCamera* cam = slot->camera.get();
        if (cam != nullptr) {
            if (cam->isGrabbing()) {
                status = cam->stopGrab();
            }
            if (cam->isOpened()) {
                status = cam->close();
            }
            if (forget_callback) {
                cam->deregisterFrameCallBack();
            }
        }
        slot->camera.reset();
        return status;
    }

    template <typename Call>
    int withCamera(const std::string& id, Call call) const {
        Pin cam = camera(id);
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
    d_->device_infos_.clear();
    for (auto& loader : d_->spare_) {
        loader.destroy(loader.factory);
    }
    for (auto& entry : d_->plugins_) {
        entry.second.destroy(entry.second.factory);
    }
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
    // Camera objects first (they need the library), each once no call uses it.
    for (auto& entry : devices) {
        d_->waitUnused(entry.second);
        entry.second->camera.reset();
    }
    infos.clear();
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
    // Descriptions that lose a merge, and the previous table, are destroyed
    // at the end, outside the lock.
    DeviceInfoMap table;
    std::vector<InfoPtr> unused;
    for (AbstractCameraFactory* factory : factories) {
        std::list<AbstractCameraInfo*> found;
        factory->enumerate(found);
        const std::string maker = factory->manufacturer();
        for (AbstractCameraInfo* raw : found) {
            InfoPtr info(raw);
            if (!info) {
                continue;
            }
            const std::string id = info->identifier();
            auto it = table.find(id);
            if (it == table.end()) {
                table[id] = std::move(info);
            } else if (info->manufacturer() == maker) {
                unused.push_back(std::move(it->second));
                it->second = std::move(info);
            } else {
                unused.push_back(std::move(info));
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        d_->device_infos_.swap(table);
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
    if (CameraHubPrivate::Pin cam = d_->camera(id)) {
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
    CameraHubPrivate::Pin cam = d_->camera(id);
    return cam && cam->isOpened();
}

bool CameraHub::isGrabbing(const std::string& id) const {
    CameraHubPrivate::Pin cam = d_->camera(id);
    return cam && cam->isGrabbing();
}

int CameraHub::open(const std::string& id) {
    CameraHubPrivate::Pin cam;
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        auto info = d_->device_infos_.find(id);
        if (info == d_->device_infos_.end()) {
            return kNoCamera;
        }
        cam = d_->pinCreatedLocked(id, info->second.get());
    }
    if (cam && !cam->isOpened()) {
        d_->status_ = cam->open();
    }
    return d_->status_;
}

int CameraHub::close(const std::string& id) {
    SlotPtr slot;
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        slot = d_->removeLocked(id);
    }
    if (!slot) {
        return kNoCamera;
    }
    d_->status_ = d_->retire(slot, d_->status_, true);
    return d_->status_;
}

int CameraHub::changeConnectState(const std::string& id) {
    SlotPtr slot;
    CameraHubPrivate::Pin created;
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        slot = d_->removeLocked(id);
        if (!slot) {
            auto info = d_->device_infos_.find(id);
            if (info != d_->device_infos_.end()) {
                created = d_->pinCreatedLocked(id, info->second.get());
            }
        }
    }
    if (created) {
        d_->status_ = created->open();
    } else {
        d_->status_ = d_->retire(slot, d_->status_);
    }
    return d_->status_;
}

int CameraHub::changeGrabState(const std::string& id) {
    CameraHubPrivate::Pin cam = d_->camera(id);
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
    CameraHubPrivate::Pin cam = d_->camera(id);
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
    std::vector<CameraHubPrivate::Pin> cams;
    {
        std::lock_guard<std::mutex> lock(d_->mtx_);
        for (const auto& entry : d_->device_infos_) {
            if (!entry.second->isAccessible()) {
                continue;
            }
            SlotPtr slot = d_->createLocked(entry.first, entry.second.get());
            auto cb = d_->streams_.find(entry.first);
            if (slot && cb != d_->streams_.end()) {
                slot->camera->registerFrameCallBack(cb->second);  // atomic exchange: safe while grabbing
            }
        }
        for (const auto& entry : d_->devices_) {
            cams.emplace_back(d_.get(), entry.second);
        }
    }
    for (const CameraHubPrivate::Pin& cam : cams) {
        if (!cam) {
            continue;
        }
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
        d_->retire(entry.second, 0);
    }
}

void CameraHub::allShutdown() { allClose(); }

void CameraHub::allStartGrab() {
    for (const CameraHubPrivate::Pin& cam : d_->cameras()) {
        if (cam && cam->isOpened() && !cam->isGrabbing()) {
            cam->startGrab();
        }
    }
}

void CameraHub::allStopGrab() {
    for (const CameraHubPrivate::Pin& cam : d_->cameras()) {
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
