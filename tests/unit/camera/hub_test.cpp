#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "camera_hub/camera_hub.h"
#include "camera_interface/abstract_camera_factory.h"
#include "sim/camera.h"
#include "sim/sim.h"
#include "sim_camera_fixture.h"

// Reaches the hub's private plug-in registration for tests with extra factories.
class CameraHubTestAccess {
public:
    static void registerPlugin(CameraHub& hub, FactoryCreator c, FactoryDestroyer d) {
        hub.registerPlugin(std::move(c), std::move(d));
    }
};

namespace {

// What the fake cameras record, and how they are made; shared by all fakes
// of a test.
struct FakeLog {
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    // Makes the camera objects instead of FakeCamera when set.
    std::function<std::unique_ptr<AbstractCamera>()> make;
};

class FakeCamera : public camtest::StubCamera {
public:
    FakeCamera(FakeLog& log, int open_result) : log_(log), open_result_(open_result) { ++log_.created; }
    ~FakeCamera() override { ++log_.destroyed; }
    int open() override {
        ++log_.opens;
        opened_ = open_result_ == 0;
        return open_result_;
    }
    int close() override {
        ++log_.closes;
        opened_ = false;
        return 0;
    }
    int startGrab() override {
        grabbing_ = true;
        return 0;
    }
    int stopGrab() override {
        grabbing_ = false;
        return 0;
    }
    bool isOpened() override { return opened_; }
    bool isGrabbing() const override { return grabbing_; }
    size_t getMaxImageSize() override { return 100; }
    int getEnumValue(const char*, int64_t& v) override {
        v = 7;
        return 0;
    }
    void deliver() {
        FrameInfo f;
        StubCamera::deliver(&f);
    }

private:
    FakeLog& log_;
    int open_result_;
    std::atomic<bool> opened_{false};
    std::atomic<bool> grabbing_{false};
};

struct FakeSpec {
    std::string maker, model, serial, tag;
    bool accessible = true;
    int open_result = 0;
};

class FakeInfo : public AbstractCameraInfo {
public:
    FakeInfo(FakeSpec s, FakeLog& log, std::vector<FakeCamera*>& made) : s_(std::move(s)), log_(log), made_(made) {}
    std::unique_ptr<AbstractCamera> creator() const override {
        if (log_.make) {
            return log_.make();
        }
        auto cam = std::make_unique<FakeCamera>(log_, s_.open_result);
        made_.push_back(cam.get());
        return cam;
    }
    LayerType tLayerType() const override { return LayerType::GigE; }
    std::string ipAddr() const override { return ""; }
    unsigned long ipAddrOfUInt() const override { return 0; }
    std::string ethernetAddr() const override { return ""; }
    std::string serialNumber() const override { return s_.serial; }
    std::string manufacturer() const override { return s_.maker; }
    std::string modelName() const override { return s_.model; }
    std::string userDefinedName() const override { return ""; }
    std::string ipAddrInterface() const override { return ""; }
    unsigned long ipAddrInterfaceOfUInt() const override { return 0; }
    std::string getLastErrorString(int) override { return "fake error " + s_.tag; }
    bool isAccessible() const override { return s_.accessible; }

private:
    FakeSpec s_;
    FakeLog& log_;
    std::vector<FakeCamera*>& made_;
};

class FakeFactory : public AbstractCameraFactory {
public:
    FakeFactory(std::string name, const std::vector<FakeSpec>& specs, FakeLog& log, std::vector<FakeCamera*>& made)
        : name_(std::move(name)), specs_(specs), log_(log), made_(made) {}
    std::string manufacturer() const override { return name_; }
    void enumerate(std::list<AbstractCameraInfo*>& out) override {
        for (const auto& s : specs_) {
            out.push_back(new FakeInfo(s, log_, made_));
        }
    }

private:
    std::string name_;
    std::vector<FakeSpec> specs_;
    FakeLog& log_;
    std::vector<FakeCamera*>& made_;
};

// A camera whose frames come from a thread of its own and whose stream, like
// a real one that times out, may fail to stop. Its destructor stops the
// stream whatever state it is left in, waiting for the frame callback in
// flight, as the Galaxy camera's does.
class StreamingCamera : public camtest::StubCamera {
public:
    static constexpr int kTimeout = -14;

    StreamingCamera(std::function<void()> during_feature_call, std::atomic<int>& destroyed)
        : during_feature_call_(std::move(during_feature_call)), destroyed_(destroyed) {}
    ~StreamingCamera() override {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
        ++destroyed_;
    }
    int open() override {
        opened_ = true;
        return 0;
    }
    int close() override { return kTimeout; }
    int startGrab() override {
        grabbing_ = true;
        running_ = true;
        thread_ = std::thread([this] {
            while (running_) {
                FrameInfo f;
                deliver(&f);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        return 0;
    }
    int stopGrab() override { return kTimeout; }
    bool isOpened() override { return opened_; }
    bool isGrabbing() const override { return grabbing_; }
    int getEnumValue(const char*, int64_t& v) override {
        during_feature_call_();
        v = 0;
        return 0;
    }

private:
    std::function<void()> during_feature_call_;
    std::atomic<int>& destroyed_;
    std::atomic<bool> opened_{false};
    std::atomic<bool> grabbing_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// Runs `work` on a thread of its own. A deadlock fails the test within the
// deadline and ends the process (a hung thread cannot be joined) instead of
// hanging until ctest's time-out.
void runUnderWatchdog(const char* what, std::function<void()> work,
                      std::chrono::seconds deadline = std::chrono::seconds(90)) {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s did not finish within %lld s\n", what,
                     static_cast<long long>(deadline.count()));
        std::fflush(stderr);
        std::abort();
    }
    done.get();
}

class CameraHubTest : public ::testing::Test {
protected:
    void TearDown() override {
        CameraHub::Instance().safetyShutdown();
        for (const auto& id : {std::string("Maker_M_1"), std::string("Maker_M_2"), std::string("Maker_M_3")}) {
            CameraHub::Instance().deregisterCallBack(id);
        }
        sim::setDescription(nlohmann::json::object());
    }

    void addFake(const std::string& name, const std::vector<FakeSpec>& specs) {
        CameraHubTestAccess::registerPlugin(
            CameraHub::Instance(),
            [this, name, specs]() -> AbstractCameraFactory* { return new FakeFactory(name, specs, log_, made_); },
            [](AbstractCameraFactory* f) { delete f; });
    }

    FakeLog log_;
    std::vector<FakeCamera*> made_;
};

}  // namespace

TEST_F(CameraHubTest, MergeRulesWithTwoFactories) {
    // The simulated camera SIM-M/C1 is also listed by a foreign factory under
    // the same name, and the foreign factory lists its own camera twice.
    camtest::useCameras({camtest::camera("C1")});
    addFake("Other", {{"Daheng Imaging", "SIM M", "C1", "foreign"},
                      {"Other", "X", "9", "first"},
                      {"Other", "X", "9", "second"},
                      {"Third", "Y", "5", "a"},
                      {"Third", "Y", "5", "b"}});
    CameraHub& hub = CameraHub::Instance();
    hub.safetyInitialize();
    const std::set<std::string> ids = hub.identifiers();
    EXPECT_EQ((std::set<std::string>{"Daheng-Imaging_SIM-M_C1", "Other_X_9", "Third_Y_5"}), ids);
    EXPECT_EQ(3u, hub.cameraCount());
    // The camera's own maker's plug-in wins over the foreign listing.
    EXPECT_NE("fake error foreign", hub.getLastErrorString("Daheng-Imaging_SIM-M_C1", 0));
    // Within the maker's own factory the later listing wins; a foreign one keeps the first.
    EXPECT_EQ("fake error second", hub.getLastErrorString("Other_X_9", 0));
    EXPECT_EQ("fake error a", hub.getLastErrorString("Third_Y_5", 0));
    EXPECT_EQ("SIM M (C1)", hub.displaySymbol("Daheng-Imaging_SIM-M_C1"));
    EXPECT_EQ(LayerType::GigE, hub.tLayerType("Daheng-Imaging_SIM-M_C1"));
    EXPECT_EQ(LayerType::Unknow, hub.tLayerType("nope"));
    EXPECT_EQ("", hub.displaySymbol("nope"));
    EXPECT_EQ("", hub.getLastErrorString("nope", 0));
}

TEST_F(CameraHubTest, OpenCloseAndCallbackRules) {
    camtest::useCameras({});
    addFake("Maker", {{"Maker", "M", "1", "t"}, {"Maker", "M", "2", "t", false}, {"Maker", "M", "3", "t", true, -8}});
    CameraHub& hub = CameraHub::Instance();
    hub.safetyInitialize();
    EXPECT_EQ((std::set<std::string>{"Maker_M_1", "Maker_M_2", "Maker_M_3"}), hub.identifiers());

    int first = 0;
    int second = 0;
    hub.registerCallBack("Maker_M_1", [&](FrameInfo*) { ++first; });
    EXPECT_EQ(-1, hub.open("nope"));
    EXPECT_EQ(std::numeric_limits<size_t>::max(), hub.getMaxImageSize("Maker_M_1"));
    EXPECT_EQ(-1, hub.changeGrabState("Maker_M_1"));
    EXPECT_EQ(-1, hub.setFloatValue("Maker_M_1", "Gain", 1.0f));
    EXPECT_EQ(-1, hub.startGrab("Maker_M_1"));
    EXPECT_FALSE(hub.isAccessible("Maker_M_2"));
    EXPECT_TRUE(hub.isAccessible("Maker_M_1"));

    ASSERT_EQ(0, hub.open("Maker_M_1"));
    ASSERT_EQ(1u, made_.size());
    EXPECT_TRUE(hub.isOpened("Maker_M_1"));
    EXPECT_TRUE(hub.isAccessible("Maker_M_1"));  // its object is open
    EXPECT_EQ(100u, hub.getMaxImageSize("Maker_M_1"));
    int64_t v = 0;
    EXPECT_EQ(0, hub.getEnumValue("Maker_M_1", "TriggerMode", v));
    EXPECT_EQ(7, v);
    // A second open returns the stored status without calling the camera.
    EXPECT_EQ(0, hub.open("Maker_M_1"));
    EXPECT_EQ(1, log_.opens.load());
    // A failed open is the stored status for the next open of anything open.
    EXPECT_EQ(-8, hub.open("Maker_M_3"));
    EXPECT_EQ(-8, hub.open("Maker_M_1"));
    // An inaccessible camera gets no object; open answers the stored status.
    EXPECT_EQ(-8, hub.open("Maker_M_2"));
    EXPECT_FALSE(hub.isOpened("Maker_M_2"));

    made_[0]->deliver();
    EXPECT_EQ(1, first);
    // New registrations do not reach an existing camera object...
    hub.registerCallBack("Maker_M_1", [&](FrameInfo*) { ++second; });
    made_[0]->deliver();
    hub.deregisterCallBack("Maker_M_1");
    made_[0]->deliver();
    EXPECT_EQ(3, first);
    EXPECT_EQ(0, second);

    EXPECT_EQ(0, hub.changeGrabState("Maker_M_1"));
    EXPECT_TRUE(hub.isGrabbing("Maker_M_1"));
    EXPECT_EQ(0, hub.startGrab("Maker_M_1"));  // already grabbing
    EXPECT_EQ(-3, hub.changeGrabState("Maker_M_3"));  // object exists, not opened
    EXPECT_FALSE(hub.isGrabbing("Maker_M_3"));

    // ...until the object is made again; allClose then open attaches the stored one.
    hub.registerCallBack("Maker_M_1", [&](FrameInfo*) { ++second; });
    hub.allClose();
    EXPECT_FALSE(hub.isOpened("Maker_M_1"));
    EXPECT_EQ(log_.created.load(), log_.destroyed.load());
    ASSERT_EQ(0, hub.open("Maker_M_1"));
    made_.back()->deliver();
    EXPECT_EQ(1, second);

    // A camera that vanished from enumeration keeps its object but cannot be opened.
    EXPECT_EQ(0, hub.close("Maker_M_1"));
    EXPECT_EQ(-1, hub.close("Maker_M_1"));
    EXPECT_EQ(0, hub.changeConnectState("Maker_M_1"));  // opens
    EXPECT_TRUE(hub.isOpened("Maker_M_1"));
    EXPECT_EQ(0, hub.changeConnectState("Maker_M_1"));  // closes
    EXPECT_FALSE(hub.isOpened("Maker_M_1"));

    hub.allLaunch();
    EXPECT_TRUE(hub.isGrabbing("Maker_M_1"));
    hub.allStopGrab();
    EXPECT_FALSE(hub.isGrabbing("Maker_M_1"));
    hub.allStartGrab();
    EXPECT_TRUE(hub.isGrabbing("Maker_M_1"));
}

TEST_F(CameraHubTest, OpenGrabAtTheSetRateStopAndReopen) {
    camtest::useCameras({camtest::camera("R1"), camtest::camera("R0")});
    CameraHub& hub = CameraHub::Instance();
    hub.safetyInitialize();
    const auto ids = hub.identifiers();
    ASSERT_EQ(2u, ids.size());
    const std::string id = *ids.begin();
    EXPECT_EQ("Daheng-Imaging_SIM-M_R0", id);  // ascending byte order

    std::mutex m;
    std::vector<uint64_t> stamps;
    hub.registerCallBack(id, [&](FrameInfo* f) {
        std::lock_guard<std::mutex> lock(m);
        stamps.push_back(f->timeStamp);
    });
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, hub.open(id));
        // The line-laser start-up writes, all accepted by the camera.
        EXPECT_EQ(0, hub.setEnumValueByString(id, "TriggerMode", "Off"));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "ExposureAuto", "Off"));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "GainAuto", "Off"));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "AcquisitionFrameRateMode", "On"));
        EXPECT_EQ(0, hub.setFloatValue(id, "AcquisitionFrameRate", 40.0f));
        EXPECT_EQ(0, hub.setFloatValue(id, "ExposureTime", 1000.0f));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "LineSelector", "Line2"));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "LineMode", "Output"));
        EXPECT_EQ(0, hub.setBoolValue(id, "LineInverter", false));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "LineSource", "UserOutput2"));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "UserOutputSelector", "UserOutput2"));
        EXPECT_EQ(0, hub.setBoolValue(id, "UserOutputValue", false));
        EXPECT_NE(0, hub.setEnumValueByString(id, "DeviceTemperatureSelector", "Sensor"));
        EXPECT_FALSE(isImageSizeFailure(hub.getMaxImageSize(id)));
        ASSERT_EQ(0, hub.startGrab(id));
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (stamps.size() >= 5) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        hub.allClose();
        EXPECT_FALSE(hub.isOpened(id));
        std::lock_guard<std::mutex> lock(m);
        ASSERT_GE(stamps.size(), 5u);
        for (size_t i = 1; i < stamps.size(); ++i) {
            EXPECT_GE(stamps[i] - stamps[i - 1], 24000000u);  // 40 fps: 25 ms apart at least
        }
        stamps.clear();
    }
    float rate = 0;
    EXPECT_EQ(-1, hub.getFloatValue(id, "CurrentAcquisitionFrameRate", rate));
}

TEST_F(CameraHubTest, StructuredLightWritesAreAccepted) {
    sim::setDeviceType("3D_StructLight");
    sim::setDescription(nlohmann::json::object());  // the default head of the type
    CameraHub& hub = CameraHub::Instance();
    hub.safetyInitialize();
    sim::setDeviceType("LineLaser");
    const auto ids = hub.identifiers();
    ASSERT_EQ(2u, ids.size());
    for (const auto& id : ids) {
        const bool mirror = id != *ids.begin();
        ASSERT_EQ(0, hub.open(id));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "TriggerMode", "Off"));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "AcquisitionFrameRateMode", "On"));
        EXPECT_EQ(0, hub.setFloatValue(id, "AcquisitionFrameRate", 60.0f));
        EXPECT_EQ(0, hub.setFloatValue(id, "ExposureTime", 60000.0f));
        EXPECT_EQ(0, hub.setBoolValue(id, "ReverseX", mirror));
        EXPECT_EQ(0, hub.setBoolValue(id, "ReverseY", mirror));
        bool flag = !mirror;
        EXPECT_EQ(0, hub.getBoolValue(id, "ReverseX", flag));
        EXPECT_EQ(mirror, flag);
        EXPECT_EQ(0, hub.setEnumValueByString(id, "TriggerSource", "Line2"));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "TriggerActivation", "RisingEdge"));
        EXPECT_EQ(0, hub.setFloatValue(id, "TriggerDelay", 0.0f));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "LineSelector", "Line2"));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "LineMode", "Input"));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "LineSource", "UserOutput0"));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "UserOutputSelector", "UserOutput0"));
        EXPECT_EQ(0, hub.setBoolValue(id, "UserOutputValue", false));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "DeviceLinkThroughputLimitMode", "Off"));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "AcquisitionFrameRateMode", "Off"));
        EXPECT_EQ(0, hub.setFloatValue(id, "ExposureTime", 18000.0f));
        EXPECT_EQ(0, hub.setEnumValueByString(id, "TriggerMode", "On"));
        int64_t mode = 0;
        EXPECT_EQ(0, hub.getEnumValue(id, "TriggerMode", mode));
        EXPECT_EQ(1, mode);
        EXPECT_EQ(0, hub.setFloatValue(id, "Gain", 3.0f));
        float v = 0;
        EXPECT_EQ(0, hub.getFloatValue(id, "Gain", v));
        EXPECT_FLOAT_EQ(3.0f, v);
        EXPECT_EQ(0, hub.getFloatValue(id, "DeviceTemperature", v));
        EXPECT_EQ(0, hub.getFloatValue(id, "CurrentAcquisitionFrameRate", v));
    }
    // In trigger mode each camera gives one frame per edge of line 2.
    std::atomic<int> frames{0};
    for (const auto& id : ids) {
        hub.close(id);
        hub.registerCallBack(id, [&](FrameInfo*) { ++frames; });
        ASSERT_EQ(0, hub.open(id));
        ASSERT_EQ(0, hub.startGrab(id));
    }
    for (int edge = 1; edge <= 3; ++edge) {
        sim::emitTrigger(2, edge - 1);
        for (int i = 0; i < 2000 && frames < 2 * edge; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    hub.allClose();
    EXPECT_EQ(6, frames.load());
    for (const auto& id : ids) {
        hub.deregisterCallBack(id);
    }
}

// Feature calls from request threads meet allClose, reopening and restarts of
// the stream; a callback waits for a mutex that a request thread holds while
// it calls the hub. The
// hub must neither crash nor deadlock (a watchdog fails the test instead of
// hanging).
TEST_F(CameraHubTest, FeatureCallsAgainstAllCloseNeverDeadlockOrCrash) {
    camtest::useCameras({camtest::camera("Z1", {{"width", 16}, {"height", 8}, {"max_frame_rate", 500.0}})});
    CameraHub& hub = CameraHub::Instance();
    hub.safetyInitialize();
    const std::string id = *hub.identifiers().begin();
    std::mutex camera_mutex;  // as a runtime's per-camera mutex
    std::atomic<int> frames{0};
    hub.registerCallBack(id, [&](FrameInfo*) {
        std::lock_guard<std::mutex> lock(camera_mutex);
        ++frames;
    });
    std::atomic<bool> stop{false};
    runUnderWatchdog("hub calls", [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                while (!stop) {
                    float v = 0;
                    if (t == 0) {
                        std::lock_guard<std::mutex> lock(camera_mutex);
                        hub.setEnumValueByString(id, "TriggerMode", "Off");
                        hub.getFloatValue(id, "ExposureTime", v);
                    } else {
                        hub.setFloatValue(id, "ExposureTime", 1000.0f + t);
                        hub.isGrabbing(id);
                        hub.getMaxImageSize(id);
                        hub.registerCallBack("other", FrameCallback());
                    }
                }
            });
        }
        for (int round = 0; round < 40; ++round) {
            hub.open(id);
            hub.startGrab(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (round % 3 == 0) {
                hub.allLaunch();  // gives the callback again while grabbing
            } else if (round % 3 == 1) {
                hub.allStopGrab();  // a structured-light shot restarts the stream
                hub.allStartGrab();
            }
            hub.allClose();
        }
        stop = true;
        for (auto& th : threads) {
            th.join();
        }
    });
    EXPECT_FALSE(hub.isOpened(id));
    EXPECT_GT(frames.load(), 0);
    hub.deregisterCallBack(id);
    hub.deregisterCallBack("other");
}

// A request thread reads a feature while holding the mutex that the frame
// callback takes; meanwhile allClose takes the camera away, and the camera
// cannot stop its stream. Destroying the camera then waits for the callback
// in flight, so it must happen on the closing thread: on the request thread,
// which would hold the last reference once its call returns, it deadlocks.
TEST_F(CameraHubTest, ACameraIsNeverDestroyedUnderALockItsCallbackTakes) {
    camtest::useCameras({});
    CameraHub& hub = CameraHub::Instance();
    const std::string id = "Maker_M_1";
    std::atomic<bool> in_call{false};
    std::atomic<int> destroyed{0};
    log_.make = [&]() -> std::unique_ptr<AbstractCamera> {
        return std::make_unique<StreamingCamera>(
            [&] {
                // Returns once the camera has left the hub's table.
                in_call = true;
                while (hub.isOpened(id)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            },
            destroyed);
    };
    addFake("Maker", {{"Maker", "M", "1", "t"}});
    hub.safetyInitialize();
    std::mutex runtime_mutex;
    std::atomic<int> frames{0};
    hub.registerCallBack(id, [&](FrameInfo*) {
        std::lock_guard<std::mutex> lock(runtime_mutex);
        ++frames;
    });
    constexpr int kRounds = 10;
    runUnderWatchdog("allClose against a feature call under the callback's mutex", [&] {
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_EQ(0, hub.open(id));
            ASSERT_EQ(0, hub.startGrab(id));
            const int before = frames;
            while (frames == before) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            in_call = false;
            std::thread request([&] {
                std::lock_guard<std::mutex> lock(runtime_mutex);
                int64_t v = -1;
                EXPECT_EQ(0, hub.getEnumValue(id, "TriggerMode", v));
            });
            while (!in_call) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            hub.allClose();
            request.join();
            EXPECT_EQ(round + 1, destroyed.load());
        }
    });
    EXPECT_FALSE(hub.isOpened(id));
}

// A daemon that ends without shutting the hub down still exits cleanly: the
// hub's destructor stops and closes the camera that is grabbing.
TEST(CameraHubExit, ProcessEndsCleanlyWithACameraStillGrabbing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            camtest::useCameras({camtest::camera("X1", {{"max_frame_rate", 500.0}})});
            CameraHub& hub = CameraHub::Instance();
            hub.safetyInitialize();
            const std::string id = *hub.identifiers().begin();
            hub.registerCallBack(id, [](FrameInfo*) {});
            if (hub.open(id) != 0 || hub.startGrab(id) != 0) {
                std::exit(3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
