/*
 * Tests the camera interface layer and the Galaxy camera plug-in running over simulated cameras.
 * The first tests need no camera: identifiers and display symbols built from maker, model and
 * serial, frame-callback replacement, IP text conversion, image-size failure values, and the
 * feature-name and enumeration-entry lookup tables. The CameraGalaxy fixture then enumerates
 * cameras described with camtest::useCameras through one GalaxyDeviceFactory, which is created on
 * first use and reset together with the simulator description in TearDown. Later tests open, grab,
 * stop and close the created cameras and check delivered frames through a registered callback,
 * through the shoot helper, or by calling OnFrameCallbackFun directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera_interface/abstract_camera.h"
#include "camera_interface/abstract_camera_info.h"
#include "camera_interface/net_utils.h"
#include "galaxy_device.h"
#include "galaxy_device_enum.h"
#include "galaxy/galaxy_device_factory.h"
#include "galaxy_device_info.h"
#include "pixel_format/gvsp_pixel_type.h"
#include "sim/camera.h"
#include "sim/sim.h"
#include "sim_camera_fixture.h"

namespace {

// A camera info that holds only maker, model and serial, with every other field empty, zero or
// null, so identifier() and displaySymbol(), which it does not override, are tested on those three
// strings alone.
class NamedInfo : public AbstractCameraInfo {
public:
    NamedInfo(std::string maker, std::string model, std::string serial)
        : maker_(std::move(maker)), model_(std::move(model)), serial_(std::move(serial)) {}
    std::unique_ptr<AbstractCamera> creator() const override { return nullptr; }
    LayerType tLayerType() const override { return LayerType::Unknow; }
    std::string ipAddr() const override { return ""; }
    unsigned long ipAddrOfUInt() const override { return 0; }
    std::string ethernetAddr() const override { return ""; }
    std::string serialNumber() const override { return serial_; }
    std::string manufacturer() const override { return maker_; }
    std::string modelName() const override { return model_; }
    std::string userDefinedName() const override { return ""; }
    std::string ipAddrInterface() const override { return ""; }
    unsigned long ipAddrInterfaceOfUInt() const override { return 0; }
    std::string getLastErrorString(int) override { return ""; }
    bool isAccessible() const override { return true; }

private:
    std::string maker_, model_, serial_;
};

}  // namespace

// The identifier joins maker, model and serial with underscores and turns each space into a dash:
// a tab stays, "SIM  M" becomes "SIM--M" and " 7" becomes "-7". The display symbol is "model
// (serial)" unchanged, and three empty strings give "__" and " ()".
TEST(CameraIdentifier, BlanksBecomeDashesAndNothingElseChanges) {
    struct Case {
        const char *maker, *model, *serial, *identifier, *symbol;
    };
    const Case cases[] = {
        {"A B", "M 1", "S 2", "A-B_M-1_S-2", "M 1 (S 2)"},
        {"A\tB", "M_1", "S2", "A\tB_M_1_S2", "M_1 (S2)"},
        {"Daheng Imaging", "SIM  M", " 7", "Daheng-Imaging_SIM--M_-7", "SIM  M ( 7)"},
        {"", "", "", "__", " ()"},
    };
    for (const auto& c : cases) {
        NamedInfo info(c.maker, c.model, c.serial);
        EXPECT_EQ(c.identifier, info.identifier()) << c.maker;
        EXPECT_EQ(c.symbol, info.displaySymbol()) << c.maker;
    }
}

using camtest::StubCamera;

TEST(CameraInterface, CallbackIsReplacedAndRemoved) {
    StubCamera cam;
    int first = 0;
    int second = 0;
    FrameInfo frame;
    // Delivering without a callback does nothing; the second registration replaces the first, so
    // first stays at 1, and after deregistering or registering an empty callback neither counter
    // grows.
    cam.deliver(&frame);  // nothing registered: nothing happens
    cam.registerFrameCallBack([&](FrameInfo*) { ++first; });
    cam.deliver(&frame);
    cam.registerFrameCallBack([&](FrameInfo*) { ++second; });
    cam.deliver(&frame);
    cam.deregisterFrameCallBack();
    cam.deliver(&frame);
    cam.registerFrameCallBack(FrameCallback());  // an empty callback is allowed
    cam.deliver(&frame);
    EXPECT_EQ(1, first);
    EXPECT_EQ(1, second);
}

TEST(CameraInterface, AddressConversion) {
    // The four parts become one number with the first as the highest byte: 192, 168, 10, 20 give
    // 0xC0, 0xA8, 0x0A, 0x14. A three-part address, IPv6 text, an empty string and null all give
    // 0.
    EXPECT_EQ(0xC0A80A14ul, convertIp("192.168.10.20"));
    EXPECT_EQ(0ul, convertIp("192.168.10"));
    EXPECT_EQ(0ul, convertIp("fe80::1"));
    EXPECT_EQ(0ul, convertIp(""));
    EXPECT_EQ(0ul, convertIp(nullptr));
    EXPECT_EQ(static_cast<uint64_t>(ICGvspPixelType::PixelType_Gvsp_RGB8_Packed), 0x02180014u);
    // -6 cast to size_t and the all-ones size both count as failures, while a real 1280 x 1024
    // size does not.
    EXPECT_TRUE(isImageSizeFailure(static_cast<size_t>(-6)));
    EXPECT_TRUE(isImageSizeFailure(~static_cast<size_t>(0)));
    EXPECT_FALSE(isImageSizeFailure(1280u * 1024u));
}

TEST(CameraFeatureTables, SizesAndTheRowsTheRuntimesUse) {
    // The counts pin each table's size, so adding or dropping a row in any table fails here.
    const FeatureTableSizes n = featureTableSizes();
    EXPECT_EQ(128, n.ints);
    EXPECT_EQ(32, n.floats);
    EXPECT_EQ(117, n.enums);
    EXPECT_EQ(22, n.bools);
    EXPECT_EQ(12, n.strings);
    EXPECT_EQ(15, n.buffers);
    EXPECT_EQ(24, n.commands);
    EXPECT_EQ(120, n.entry_features);
    EXPECT_EQ(510, n.entries);

    // Each row pairs a lookup function with a name and the code it must return.
    struct Row {
        GX_FEATURE_ID (*lookup)(const char*);
        const char* name;
        GX_FEATURE_ID code;
    };
    // The rows check names to codes, constant-name lookups that must match the code of their
    // spelled-name twin, and misses that return 0xFFFFFFFF: wrong case, a name asked of a table
    // that does not hold it, a name absent from its table, and null.
    const Row rows[] = {
        {getBoolFeatureStr, "ReverseX", 0x400003F7},
        {getBoolFeatureStr, "ReverseY", 0x400003F8},
        {getBoolFeatureStr, "UserOutputValue", 0x40000FA1},
        {getBoolFeatureStr, "LineInverter", 0x40000FA6},
        {getEnumFeatureStr, "DeviceLinkThroughputLimitMode", 0x30000009},
        {getEnumFeatureStr, "TriggerMode", 0x30000BBD},
        {getEnumFeatureStr, "TriggerActivation", 0x30000BBF},
        {getEnumFeatureStr, "ExposureAuto", 0x30000BC2},
        {getEnumFeatureStr, "TriggerSource", 0x30000BC5},
        {getEnumFeatureStr, "AcquisitionFrameRateMode", 0x30000BCE},
        {getEnumFeatureStr, "UserOutputSelector", 0x30000FA0},
        {getEnumFeatureStr, "LineSelector", 0x30000FA4},
        {getEnumFeatureStr, "LineMode", 0x30000FA5},
        {getEnumFeatureStr, "LineSource", 0x30000FA7},
        {getEnumFeatureStr, "GainAuto", 0x30001388},
        {getFloatFeatureStr, "DeviceTemperature", 0x20000014},
        {getFloatFeatureStr, "ExposureTime", 0x20000BC1},
        {getFloatFeatureStr, "TriggerDelay", 0x20000BC8},
        {getFloatFeatureStr, "AcquisitionFrameRate", 0x20000BCF},
        {getFloatFeatureStr, "CurrentAcquisitionFrameRate", 0x20000BD0},
        {getFloatFeatureStr, "Gain", 0x20001393},
        {getIntFeatureStr, "Width", 0x100003EE},
        {getIntFeatureStr, "Height", 0x100003EF},
        {getIntFeatureStr, "WidthMax", 0x100003EA},
        {getIntFeatureStr, "HeightMax", 0x100003EB},
        {getEnumFeatureStr, "PixelFormat", 0x300003F6},
        // Twins by constant name, including names that break the spelling rule.
        {getFloatFeature, "GX_FLOAT_EXPOSURE_TIME", 0x20000BC1},
        {getEnumFeature, "GX_ENUM_TRIGGER_SOURCE", 0x30000BC5},
        {getBoolFeature, "GX_BOOL_REVERSE_X", 0x400003F7},
        {getIntFeature, "GX_INT_GEV_PACKETSIZE", getIntFeatureStr("GEVPacketSize")},
        {getFloatFeature, "GX_FLOAT_BLACKLEVEL", getFloatFeatureStr("BlackLevel")},
        {getFloatFeature, "GX_FLOAT_TEC_TARGET_TEMPERATURE", getFloatFeatureStr("TECTargetTemperature")},
        {getFloatFeature, "GX_FLOAT_PGA_GAIN", getFloatFeatureStr("PGAGain")},
        {getEnumFeature, "GX_ENUM_USER_DATA_FILED_SELECTOR", getEnumFeatureStr("UserDataFieldSelector")},
        {getStringFeature, "GX_STRING_DEVICE_USERID", getStringFeatureStr("DeviceUserId")},
        {getBufferFeature, "GX_BUFFER_LUT_VALUEALL", getBufferFeatureStr("LutValueAll")},
        {getCommandFeature, "GX_COMMAND_TRIGGER_SOFTWARE", getCommandFeatureStr("TriggerSoftware")},
        // Exact, case-sensitive names; a name lives in one table only.
        {getFloatFeatureStr, "exposuretime", 0xFFFFFFFF},
        {getIntFeatureStr, "ExposureTime", 0xFFFFFFFF},
        {getEnumFeatureStr, "ExposureTime", 0xFFFFFFFF},
        {getBoolFeatureStr, "ExposureTime", 0xFFFFFFFF},
        {getCommandFeatureStr, "ExposureTime", 0xFFFFFFFF},
        {getEnumFeatureStr, "DeviceTemperatureSelector", 0xFFFFFFFF},
        {getFloatFeatureStr, nullptr, 0xFFFFFFFF},
    };
    // A null name is printed as "null", since streaming a null char pointer is undefined
    // behaviour.
    for (const auto& r : rows) {
        EXPECT_EQ(r.code, r.lookup(r.name)) << (r.name ? r.name : "null");
    }
    // Every table's codes carry their kind.
    EXPECT_EQ(GX_FEATURE_STRING, getStringFeatureStr("DeviceSerialNumber") & GX_FEATURE_TYPE_MASK);
    // Masking a code with GX_FEATURE_TYPE_MASK must leave the kind constant of the table it came
    // from.
    EXPECT_EQ(GX_FEATURE_BUFFER, getBufferFeatureStr("ImuData") & GX_FEATURE_TYPE_MASK);
    EXPECT_EQ(GX_FEATURE_COMMAND, getCommandFeatureStr("SequencerSetLoad") & GX_FEATURE_TYPE_MASK);
}

TEST(CameraFeatureTables, EntryLookup) {
    struct Case {
        const char *feature, *entry;
        int value;
    };
    // getEnumEntry gives an entry's value, or -1 when the feature is unknown or null, the entry's
    // case differs, its constant name is used, or the feature has no entries here. The same entry
    // name can differ by feature: UserOutput0 is 1 under UserOutputSelector but 2 under
    // LineSource.
    const Case cases[] = {
        {"TriggerSource", "Line2", 3},
        {"UserOutputSelector", "UserOutput2", 4},
        {"UserOutputSelector", "UserOutput0", 1},
        {"TriggerMode", "On", 1},
        {"TriggerMode", "on", -1},
        {"TriggerActivation", "RisingEdge", 1},
        {"LineSource", "UserOutput2", 4},
        {"LineSource", "UserOutput0", 2},
        {"LineMode", "Output", 1},
        {"EventSelector", "FrameBurstStartWait", 0x9007},
        {"CXPLinkConfiguration", "CXP3X4", 0x40038},
        {"GyroLpf", "6Hz", 6},
        {"SerialPortParity", "Space", 4},
        {"DeviceTemperatureSelector", "Sensor", 1},
        {"DeviceTemperatureSelector", "GX_DEVICE_TEMPERATURE_SELECTOR_SENSOR", -1},
        {"PixelFormat", "Mono8", -1},  // an enumeration without entries here
        {"NoSuchFeature", "Off", -1},
        {nullptr, "Off", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, getEnumEntry(c.feature, c.entry)) << (c.feature ? c.feature : "null") << " " << c.entry;
    }
    // Every feature name that the runtimes write or read is known.
    for (const char* name : {"TriggerMode", "ExposureAuto", "GainAuto", "AcquisitionFrameRateMode", "TriggerSource",
                             "TriggerActivation", "LineSelector", "LineMode", "LineSource", "UserOutputSelector",
                             "DeviceLinkThroughputLimitMode"}) {
        // Each name must resolve to a code other than kUnknownFeature in the table of its kind.
        EXPECT_NE(kUnknownFeature, getEnumFeatureStr(name)) << name;
    }
    for (const char* name : {"AcquisitionFrameRate", "ExposureTime", "TriggerDelay", "Gain",
                             "CurrentAcquisitionFrameRate", "DeviceTemperature"}) {
        EXPECT_NE(kUnknownFeature, getFloatFeatureStr(name)) << name;
    }
    for (const char* name : {"ReverseX", "ReverseY", "UserOutputValue", "LineInverter"}) {
        EXPECT_NE(kUnknownFeature, getBoolFeatureStr(name)) << name;
    }
}

// ---- the plug-in over the simulated cameras ---------------------------------

class CameraGalaxy : public ::testing::Test {
protected:
    // Dropping the factory and clearing the simulator description makes the next test enumerate
    // afresh from only the cameras it describes.
    void TearDown() override {
        factory_.reset();
        sim::setDescription(nlohmann::json::object());
    }

    // Creates the factory on the first call and reuses it after. The factory fills a list of raw
    // pointers, each taken into a unique_ptr here, so the caller owns every returned info and
    // frees it.
    std::vector<std::unique_ptr<AbstractCameraInfo>> enumerate() {
        if (!factory_) {
            factory_ = std::make_unique<GalaxyDeviceFactory>();
        }
        std::list<AbstractCameraInfo*> found;
        factory_->enumerate(found);
        std::vector<std::unique_ptr<AbstractCameraInfo>> out;
        for (auto* info : found) {
            out.emplace_back(info);
        }
        return out;
    }

    // Kept between enumerate calls within one test; tests read factory_->manufacturer() from it
    // after enumerating.
    std::unique_ptr<GalaxyDeviceFactory> factory_;
};

TEST_F(CameraGalaxy, DescriptionsOfGigEAndUsbCameras) {
    // Three cameras: a GigE one with addresses, a USB one (class U3V) with access 3, and a GigE
    // one whose IP text cannot be parsed, with access 0. Below, access 3 reads as not accessible,
    // access 0 as accessible, and the bad IP converts to 0.
    camtest::useCameras({camtest::camera("G1", {{"ip", "10.1.2.3"}, {"nic_ip", "10.1.2.1"}, {"mac", "m1"}}),
                         camtest::camera("U1", {{"class", "U3V"}, {"access", 3}}),
                         camtest::camera("G2", {{"ip", "not an address"}, {"access", 0}})});
    auto infos = enumerate();
    ASSERT_EQ(3u, infos.size());
    EXPECT_EQ("Daheng Imaging", factory_->manufacturer());
    // The maker's space and the simulated model's space both become dashes, followed by the serial
    // G1.
    EXPECT_EQ("Daheng-Imaging_SIM-M_G1", infos[0]->identifier());
    EXPECT_EQ(LayerType::GigE, infos[0]->tLayerType());
    EXPECT_EQ("10.1.2.3", infos[0]->ipAddr());
    EXPECT_EQ(0x0A010203ul, infos[0]->ipAddrOfUInt());
    EXPECT_EQ(0x0A010201ul, infos[0]->ipAddrInterfaceOfUInt());
    EXPECT_EQ("m1", infos[0]->ethernetAddr());
    EXPECT_TRUE(infos[0]->isAccessible());
    // The USB camera shows no address, not the one read for the camera before it.
    EXPECT_EQ(LayerType::USB3, infos[1]->tLayerType());
    EXPECT_EQ("", infos[1]->ipAddr());
    EXPECT_EQ("", infos[1]->ethernetAddr());
    EXPECT_EQ("", infos[1]->ipAddrInterface());
    EXPECT_EQ(0ul, infos[1]->ipAddrOfUInt());
    EXPECT_EQ(0ul, infos[1]->ipAddrInterfaceOfUInt());
    EXPECT_FALSE(infos[1]->isAccessible());
    EXPECT_EQ(0ul, infos[2]->ipAddrOfUInt());
    EXPECT_TRUE(infos[2]->isAccessible());
    // The text is the library's last error, whatever code is passed.
    EXPECT_EQ(infos[0]->getLastErrorString(-3), infos[0]->getLastErrorString(0));
}

TEST_F(CameraGalaxy, OpenGrabStopReopenAndGuards) {
    camtest::useCameras({camtest::camera("P1")});
    auto infos = enumerate();
    ASSERT_EQ(1u, infos.size());
    // creator() returns a camera that is not yet open, so the calls below run with no device
    // handle.
    auto cam = infos[0]->creator();
    EXPECT_EQ(-6, cam->startGrab());  // never opened: no handle
    EXPECT_EQ(-6, cam->setBoolValue("ReverseX", true));
    EXPECT_TRUE(isImageSizeFailure(cam->getMaxImageSize()));
    std::atomic<int> frames{0};
    // Registered before open; every frame of both grab rounds must be Mono8 and 64 pixels wide.
    cam->registerFrameCallBack([&](FrameInfo* f) {
        EXPECT_EQ(gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono8), f->pixelType);
        EXPECT_EQ(64, f->width);
        ++frames;
    });
    ASSERT_EQ(0, cam->open());
    EXPECT_TRUE(cam->isOpened());
    // Once open, the maximum size is 64 x 48 = 3072, one byte per pixel.
    EXPECT_EQ(64u * 48u, cam->getMaxImageSize());
    EXPECT_EQ(0, cam->setEnumValueByString("AcquisitionFrameRateMode", "On"));
    EXPECT_EQ(0, cam->setFloatValue("AcquisitionFrameRate", 100.0f));
    EXPECT_EQ(-5, cam->setEnumValueByString("TriggerMode", "on"));  // entry -1 refused by the camera
    // Sensor is a known entry of DeviceTemperatureSelector, but that feature name itself is a miss
    // in the enum table, so the set fails anyway.
    EXPECT_NE(0, cam->setEnumValueByString("DeviceTemperatureSelector", "Sensor"));
    float rate = 0;
    // With frame-rate mode On and the rate set to 100, the current rate reads back 100.
    EXPECT_EQ(0, cam->getFloatValue("CurrentAcquisitionFrameRate", rate));
    EXPECT_FLOAT_EQ(100.0f, rate);
    EXPECT_NE(0, cam->getFloatValue("exposuretime", rate));
    EXPECT_FLOAT_EQ(0.0f, rate);  // a failed read stores 0
    int width = 0;
    EXPECT_EQ(0, cam->getIntValue("Width", width));
    EXPECT_EQ(64, width);
    // Two rounds: each waits up to 2000 x 10 ms = 20 s for three new frames, stops, closes and
    // reopens, so the second round proves a closed camera can be opened and grabbed again.
    for (int round = 0; round < 2; ++round) {
        const int before = frames;
        ASSERT_EQ(0, cam->startGrab());
        EXPECT_TRUE(cam->isGrabbing());
        for (int i = 0; i < 2000 && frames < before + 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(0, cam->stopGrab());
        EXPECT_FALSE(cam->isGrabbing());
        EXPECT_GE(frames, before + 3);
        ASSERT_EQ(0, cam->close());
        EXPECT_FALSE(cam->isOpened());
        // -4 rather than the -6 seen before the first open, since the handle is kept after close.
        EXPECT_EQ(-4, cam->startGrab());  // handle kept, camera closed
        ASSERT_EQ(0, cam->open());
    }
}

TEST_F(CameraGalaxy, DestroyingAGrabbingCameraShutsItDown) {
    camtest::useCameras({camtest::camera("D1")});
    auto infos = enumerate();
    {
        // The camera goes out of scope while still grabbing; the simulator state read afterwards
        // must show it neither open nor grabbing.
        auto cam = infos[0]->creator();
        ASSERT_EQ(0, cam->open());
        ASSERT_EQ(0, cam->startGrab());
    }
    const auto state = sim::cameraStates()["D1"];
    EXPECT_FALSE(state["open"].get<bool>());
    EXPECT_FALSE(state["grabbing"].get<bool>());
    auto again = infos[0]->creator();
    // A fresh camera for the same info can open it, so the destroyed object left nothing holding
    // it.
    EXPECT_EQ(0, again->open());  // not held open by the destroyed object
}

namespace {

// Collects each delivered frame's info and a copy of its bytes; the bytes are copied inside the
// callback so they outlive the camera, which shoot destroys before returning.
struct Delivered {
    std::vector<FrameInfo> infos;
    std::vector<std::vector<uint8_t>> bytes;
};

// Opens `serial`, shoots `shots` software-triggered frames and returns them.
Delivered shoot(AbstractCameraInfo& info, const std::vector<std::pair<const char*, const char*>>& settings,
                int shots) {
    // The callback may run on the capture thread while this thread waits, so m guards out.
    Delivered out;
    std::mutex m;
    auto cam = info.creator();
    cam->registerFrameCallBack([&](FrameInfo* f) {
        std::lock_guard<std::mutex> lock(m);
        out.infos.push_back(*f);
        out.bytes.emplace_back(f->pdata, f->pdata + f->frameLen);
    });
    EXPECT_EQ(0, cam->open());
    // Software triggering makes each TriggerSoftware command produce one frame.
    EXPECT_EQ(0, cam->setEnumValueByString("TriggerMode", "On"));
    EXPECT_EQ(0, cam->setEnumValueByString("TriggerSource", "Software"));
    // Each setting is applied as a bool: the text "true" sets true, any other text false.
    for (const auto& s : settings) {
        EXPECT_EQ(0, cam->setBoolValue(s.first, std::string(s.second) == "true")) << s.first;
    }
    EXPECT_EQ(0, cam->startGrab());
    // The simulator's frame count for this serial before shooting is the baseline for waiting on
    // each shot.
    const uint64_t before = sim::cameraStates()[info.serialNumber()]["frames"].get<uint64_t>();
    for (int i = 0; i < shots; ++i) {
        EXPECT_EQ(0, cam->setCommandValue("TriggerSoftware"));
        // The next edge only once this frame was read out and handed on.
        for (int wait = 0; wait < 2000; ++wait) {
            // Waits up to 2000 x 5 ms = 10 s for the simulator's count to reach before + i + 1
            // before sending the next trigger.
            if (sim::cameraStates()[info.serialNumber()]["frames"].get<uint64_t>() >= before + i + 1) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Stopping and closing here happens before cam is destroyed at the end of the function.
    EXPECT_EQ(0, cam->stopGrab());
    EXPECT_EQ(0, cam->close());
    return out;
}

// Renders an image of the requested size with three channels in which every pixel is red 250 with
// green and blue 0.
class RedPatch : public sim::FrameSource {
public:
    bool render(const sim::FrameRequest& r, sim::Image& image) override {
        image.width = r.width;
        image.height = r.height;
        image.channels = 3;
        // Sizes the buffer as width x height x 3 and zeroes it, so only the red byte of each pixel
        // needs writing.
        image.data.assign(static_cast<size_t>(r.width) * r.height * 3, 0);
        for (size_t i = 0; i < image.data.size(); i += 3) {
            image.data[i] = 250;  // pure red
        }
        return true;
    }
};

}  // namespace

TEST_F(CameraGalaxy, FormatsAreConvertedAndIncompleteFramesDropped) {
    camtest::useCameras({camtest::camera("B8", {{"width", 8}, {"height", 4}, {"pixel_format", "BayerRG8"}}),
                         camtest::camera("B12", {{"width", 8}, {"height", 4}, {"pixel_format", "BayerGB12"}}),
                         camtest::camera("M12", {{"width", 8}, {"height", 4}, {"pixel_format", "Mono12"}}),
                         camtest::camera("M16", {{"width", 8}, {"height", 4}, {"pixel_format", "Mono16"}}),
                         camtest::camera("Y", {{"width", 8}, {"height", 4}, {"pixel_format", "YUV422_8"}}),
                         camtest::camera("INC", {{"width", 8}, {"height", 4},
                                                 {"faults", {{"incomplete_every", 2}}}})});
    // Every simulated camera renders RedPatch until the factory is reset to nullptr at the end of
    // the test.
    sim::setFrameSourceFactory([](const nlohmann::json&) { return std::make_shared<RedPatch>(); });
    auto infos = enumerate();
    ASSERT_EQ(6u, infos.size());
    // A red scene stays red: bytes in the order red, green, blue.
    for (int i : {0, 1}) {
        // Both Bayer cameras must deliver RGB8 of 8 x 4 x 3 = 96 bytes, each pixel 250, 0, 0.
        Delivered d = shoot(*infos[i], {}, 1);
        ASSERT_EQ(1u, d.infos.size()) << i;
        EXPECT_EQ(gvsp::code(ICGvspPixelType::PixelType_Gvsp_RGB8_Packed), d.infos[0].pixelType);
        ASSERT_EQ(8u * 4u * 3u, d.bytes[0].size());
        for (size_t p = 0; p < d.bytes[0].size(); p += 3) {
            EXPECT_EQ(250, d.bytes[0][p]);
            EXPECT_EQ(0, d.bytes[0][p + 1]);
            EXPECT_EQ(0, d.bytes[0][p + 2]);
        }
    }
    // Deep mono formats arrive as Mono8 of the significant bits.
    const uint8_t grey = static_cast<uint8_t>((77 * 250) >> 8);
    for (int i : {2, 3}) {
        Delivered d = shoot(*infos[i], {}, 1);
        ASSERT_EQ(1u, d.infos.size());
        EXPECT_EQ(gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono8), d.infos[0].pixelType);
        // 32 is 8 x 4 pixels at one byte each.
        EXPECT_EQ(std::vector<uint8_t>(32, grey), d.bytes[0]);
    }
    // An unconverted format keeps its code; only what the frame holds is copied.
    Delivered yuv = shoot(*infos[4], {}, 1);
    ASSERT_EQ(1u, yuv.infos.size());
    EXPECT_EQ(gvsp::code(ICGvspPixelType::PixelType_Gvsp_YUV422_YUYV_Packed), yuv.infos[0].pixelType);
    EXPECT_EQ(grey, yuv.bytes[0][0]);
    // Byte 64 is the first one past the 8 x 4 x 2 bytes the YUV frame carries, and it must be 0.
    EXPECT_EQ(0, yuv.bytes[0][8 * 4 * 2]);  // past the 2 bytes per pixel sent
    // Every second frame is incomplete and never delivered.
    Delivered inc = shoot(*infos[5], {}, 4);
    EXPECT_EQ(2u, inc.infos.size());
    sim::setFrameSourceFactory(nullptr);
}

TEST_F(CameraGalaxy, AFrameLargerThanTheBuffersIsCopiedWhole) {
    camtest::useCameras({camtest::camera("L1", {{"width", 4}, {"height", 4}})});
    auto infos = enumerate();
    auto cam = infos[0]->creator();
    std::vector<uint8_t> got;
    cam->registerFrameCallBack([&](FrameInfo* f) { got.assign(f->pdata, f->pdata + f->frameLen); });
    ASSERT_EQ(0, cam->open());
    // Trigger mode On with no trigger sent keeps the capture thread from delivering frames that
    // would overwrite got.
    ASSERT_EQ(0, cam->setEnumValueByString("TriggerMode", "On"));  // keep the capture thread idle
    ASSERT_EQ(0, cam->startGrab());  // buffers for 4 x 4 Mono8

    // 64 x 32 x 3 = 6144 bytes, each i x 7 truncated to a byte, so a partial or shifted copy would
    // not match.
    std::vector<uint8_t> big(64 * 32 * 3);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 7);
    }
    GX_FRAME_CALLBACK_PARAM frame{};
    // pUserParam is the camera object, which lets OnFrameCallbackFun reach this camera's
    // registered callback.
    frame.pUserParam = cam.get();
    frame.pImgBuf = big.data();
    frame.nWidth = 64;
    frame.nHeight = 32;
    frame.nImgSize = 64 * 32 * 3;
    frame.nPixelFormat = static_cast<int32_t>(gvsp::code(ICGvspPixelType::PixelType_Gvsp_RGB8_Packed));
    OnFrameCallbackFun(&frame);
    // All 6144 bytes must arrive, though the grab buffers were sized for 4 x 4 Mono8, that is 16
    // bytes.
    EXPECT_EQ(big, got);

    // A frame shorter than its geometry is dropped, never read past its end.
    got.clear();
    frame.nPixelFormat = static_cast<int32_t>(gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono8));
    // Mono8 at 64 x 32 needs 2048 bytes, so a 10-byte frame is dropped.
    frame.nImgSize = 10;
    OnFrameCallbackFun(&frame);
    EXPECT_TRUE(got.empty());
    frame.nImgSize = 64 * 32;
    // At the full 2048 bytes, an incomplete status still drops the frame.
    frame.status = GX_FRAME_STATUS_INCOMPLETE;
    OnFrameCallbackFun(&frame);
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(0, cam->stopGrab());
    ASSERT_EQ(0, cam->close());
}
