/*
 * Exercises the simulated camera library through its public C calls and the simulation hooks
 * beside it. The first three tests check the pixel conversion helpers against hand-worked bytes.
 * The rest use the CameraGxLib fixture, which starts the library for each test and clears the
 * simulated camera description afterwards, so no camera carries over. A typical test describes
 * cameras with camtest::useCameras, opens one by serial, sets features, starts the stream, fires
 * triggers and waits on a Collector that the capture callback fills, then stops the stream before
 * reading the frames. Tests that swap in a frame source factory or a scratch directory reset them
 * before they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "gxiapi/dx_image_proc.h"
#include "gxiapi/gxiapi.h"
#include "pixel_format/gvsp_pixel_type.h"
#include "sim/camera.h"
#include "sim_camera_fixture.h"
#include "support/temp_dir.h"

using camtest::Collector;

// Nearest-neighbour demosaicing copies R and B to every pixel of their 2x2 cell and takes G from
// the pixel's own row. For example, pixel (0,0) gets R 10, G 20 and B 60, and pixel (1,0) gets R
// 10, G 50 and B 60.
TEST(CameraDxConversion, BayerRG8MosaicGivesKnownRgbBytes) {
    // R G R G / G B G B, distinct values everywhere.
    const uint8_t raw[16] = {10, 20, 30, 40,  //
                             50, 60, 70, 80,  //
                             90, 100, 110, 120,  //
                             130, 140, 150, 160};
    // 4 x 4 pixels at 3 bytes each.
    uint8_t rgb[48];
    ASSERT_EQ(DX_OK, DxRaw8toRGB24(raw, rgb, 4, 4, RAW2RGB_NEIGHBOUR, BAYERRG, false));
    const uint8_t expected[48] = {
        10, 20, 60,   10, 20, 60,   30, 40, 80,    30, 40, 80,     //
        10, 50, 60,   10, 50, 60,   30, 70, 80,    30, 70, 80,     //
        90, 100, 140, 90, 100, 140, 110, 120, 160, 110, 120, 160,  //
        90, 130, 140, 90, 130, 140, 110, 150, 160, 110, 150, 160};
    EXPECT_EQ(0, std::memcmp(expected, rgb, sizeof(expected)));

    // With the flip flag set, rows come out in reverse order. Each output row is 12 bytes, so
    // expected + 36 is the last row.
    uint8_t flipped[48];
    ASSERT_EQ(DX_OK, DxRaw8toRGB24(raw, flipped, 4, 4, RAW2RGB_NEIGHBOUR, BAYERRG, true));
    EXPECT_EQ(0, std::memcmp(expected + 36, flipped, 12));  // last row first
}

// Each mode shifts the 16-bit word right and keeps the low byte. DX_BIT_4_11 gives 0x0ABC >> 4 =
// 0xAB and 0xFF01 >> 4 = 0xFF0, whose low byte is 0xF0. DX_BIT_2_9 gives 0x0ABC >> 2 = 0x2AF,
// whose low byte is 0xAF.
TEST(CameraDxConversion, SixteenToEightTakesTheValidBits) {
    // Words 0x0ABC, 0xFF01 little-endian.
    const uint8_t words[4] = {0xBC, 0x0A, 0x01, 0xFF};
    uint8_t out[2];
    ASSERT_EQ(DX_OK, DxRaw16toRaw8(words, out, 2, 1, DX_BIT_4_11));  // Mono12
    EXPECT_EQ(0xAB, out[0]);
    EXPECT_EQ(0xF0, out[1]);
    ASSERT_EQ(DX_OK, DxRaw16toRaw8(words, out, 2, 1, DX_BIT_0_7));  // Mono16
    EXPECT_EQ(0xBC, out[0]);
    EXPECT_EQ(0x01, out[1]);
    ASSERT_EQ(DX_OK, DxRaw16toRaw8(words, out, 2, 1, DX_BIT_2_9));  // Mono10
    EXPECT_EQ(0xAF, out[0]);
}

// Each call breaks exactly one argument: a width of 1, the NONE layout, a null input, and a
// valid-bit value cast from 9. Every such call must return something other than DX_OK.
TEST(CameraDxConversion, RefusesBadArguments) {
    uint8_t buf[16] = {};
    EXPECT_NE(DX_OK, DxRaw8toRGB24(buf, buf, 1, 4, RAW2RGB_NEIGHBOUR, BAYERRG, false));
    EXPECT_NE(DX_OK, DxRaw8toRGB24(buf, buf, 4, 4, RAW2RGB_NEIGHBOUR, NONE, false));
    EXPECT_NE(DX_OK, DxRaw8toRGB24(nullptr, buf, 2, 2, RAW2RGB_NEIGHBOUR, BAYERRG, false));
    EXPECT_NE(DX_OK, DxRaw16toRaw8(buf, buf, 2, 2, static_cast<DX_VALID_BIT>(9)));
}

class CameraGxLib : public ::testing::Test {
protected:
    // ASSERT inside SetUp stops the test before its body runs if the library cannot start.
    void SetUp() override { ASSERT_EQ(GX_STATUS_SUCCESS, GXInitLib()); }
    void TearDown() override {
        GXCloseLib();
        // An empty description leaves no simulated cameras for the next test.
        sim::setDescription(nlohmann::json::object());
    }

    // Trigger mode on the software trigger, frames going to `col`.
    static void softwareTriggered(GX_DEV_HANDLE h, Collector& col) {
        // Trigger mode 1 with source 0 means software triggering; the Line2 test later names
        // source 0 as Software.
        ASSERT_EQ(GX_STATUS_SUCCESS, GXSetEnum(h, GX_ENUM_TRIGGER_MODE, 1));
        ASSERT_EQ(GX_STATUS_SUCCESS, GXSetEnum(h, GX_ENUM_TRIGGER_SOURCE, 0));
        // The Collector address is passed as the callback's user parameter, so onFrame appends to
        // this Collector. The Collector must outlive the stream.
        ASSERT_EQ(GX_STATUS_SUCCESS, GXRegisterCaptureCallback(h, &col, &Collector::onFrame));
    }

    // Refreshes the device list, then opens the camera with this serial for exclusive access.
    // EXPECT is used because gtest's ASSERT macros cannot appear in a function that returns a
    // value. On failure the test records the error and gets a null handle back.
    GX_DEV_HANDLE openFirst(const std::string& serial) {
        uint32_t n = 0;
        EXPECT_EQ(GX_STATUS_SUCCESS, GXUpdateAllDeviceList(&n, 1000));
        GX_OPEN_PARAM p{const_cast<char*>(serial.c_str()), GX_OPEN_SN, GX_ACCESS_EXCLUSIVE};
        GX_DEV_HANDLE h = nullptr;
        EXPECT_EQ(GX_STATUS_SUCCESS, GXOpenDevice(&p, &h));
        return h;
    }
};

// Closes the library early so both calls run with it shut. The arbitrary handle 1 shows that the
// not-initialised check comes before any handle check.
TEST_F(CameraGxLib, CallsOutsideTheLibraryLifeAreRefused) {
    GXCloseLib();
    uint32_t n = 0;
    EXPECT_EQ(GX_STATUS_NOT_INIT_API, GXUpdateAllDeviceList(&n, 1000));
    int64_t v = 0;
    EXPECT_EQ(GX_STATUS_NOT_INIT_API, GXGetInt(reinterpret_cast<GX_DEV_HANDLE>(1), GX_INT_WIDTH, &v));
}

TEST_F(CameraGxLib, EnumeratesDescribedCamerasWithTheirRecords) {
    // C3 is described as unplugged, so enumeration finds only A1 and B2. Access 2 makes A1 report
    // read-only access.
    camtest::useCameras({camtest::camera("A1", {{"ip", "10.0.0.7"}, {"mac", "aa:bb"}, {"access", 2}}),
                         camtest::camera("B2", {{"class", "U3V"}}),
                         camtest::camera("C3", {{"faults", {{"unplugged", true}}}})});
    uint32_t n = 0;
    ASSERT_EQ(GX_STATUS_SUCCESS, GXUpdateAllDeviceList(&n, 1000));
    ASSERT_EQ(2u, n);
    // The size is given in bytes for exactly two records.
    GX_DEVICE_BASE_INFO infos[2];
    size_t size = sizeof(infos);
    ASSERT_EQ(GX_STATUS_SUCCESS, GXGetAllDeviceBaseInfo(infos, &size));
    EXPECT_STREQ("A1", infos[0].szSN);
    EXPECT_STREQ("Daheng Imaging", infos[0].szVendorName);
    EXPECT_EQ(GX_ACCESS_STATUS_READONLY, infos[0].accessStatus);
    EXPECT_EQ(GX_DEVICE_CLASS_U3V, infos[1].deviceClass);

    // With room for one record, the call fails with NEED_MORE_BUFFER and writes back the byte
    // count it needs.
    size_t small = sizeof(GX_DEVICE_BASE_INFO);
    EXPECT_EQ(GX_STATUS_NEED_MORE_BUFFER, GXGetAllDeviceBaseInfo(infos, &small));
    EXPECT_EQ(sizeof(infos), small);

    GX_DEVICE_IP_INFO ip{};
    // IP info indices start at 1, in enumeration order, so 1 is A1 and 2 is B2. Index 0 and index
    // 3, past the two found, are invalid parameters.
    ASSERT_EQ(GX_STATUS_SUCCESS, GXGetDeviceIPInfo(1, &ip));
    EXPECT_STREQ("10.0.0.7", ip.szIP);
    EXPECT_STREQ("aa:bb", ip.szMAC);
    EXPECT_NE(GX_STATUS_SUCCESS, GXGetDeviceIPInfo(2, &ip));  // USB3 Vision has none
    EXPECT_EQ(GX_STATUS_INVALID_PARAMETER, GXGetDeviceIPInfo(0, &ip));
    EXPECT_EQ(GX_STATUS_INVALID_PARAMETER, GXGetDeviceIPInfo(3, &ip));

    // A1 is read-only, so an exclusive open is refused. C3 is absent from the list, so it is not
    // found at all.
    GX_OPEN_PARAM p{const_cast<char*>("A1"), GX_OPEN_SN, GX_ACCESS_EXCLUSIVE};
    GX_DEV_HANDLE h = nullptr;
    EXPECT_EQ(GX_STATUS_INVALID_ACCESS, GXOpenDevice(&p, &h));
    p.pszContent = const_cast<char*>("C3");
    EXPECT_EQ(GX_STATUS_NOT_FOUND_DEVICE, GXOpenDevice(&p, &h));
}

TEST_F(CameraGxLib, OpenIsExclusiveAndCanBeMadeToFail) {
    // The open_error fault makes opening F1 return that status code unchanged.
    camtest::useCameras({camtest::camera("T2"), camtest::camera("F1", {{"faults", {{"open_error", -8}}}})});
    GX_DEV_HANDLE h = openFirst("T2");
    GX_OPEN_PARAM p{const_cast<char*>("T2"), GX_OPEN_SN, GX_ACCESS_EXCLUSIVE};
    GX_DEV_HANDLE second = nullptr;
    // T2 is already held exclusively by h.
    EXPECT_EQ(GX_STATUS_INVALID_ACCESS, GXOpenDevice(&p, &second));
    p.pszContent = const_cast<char*>("F1");
    EXPECT_EQ(-8, GXOpenDevice(&p, &second));
    EXPECT_EQ(GX_STATUS_SUCCESS, GXCloseDevice(h));
    // A closed handle is dead: closing it again and reading through it both fail.
    EXPECT_EQ(GX_STATUS_INVALID_HANDLE, GXCloseDevice(h));
    int64_t v = 0;
    EXPECT_EQ(GX_STATUS_INVALID_HANDLE, GXGetInt(h, GX_INT_WIDTH, &v));

    GX_STATUS code = 0;
    size_t size = 0;
    // Two-call pattern: a null buffer makes the call report the code and the text size, then a
    // buffer of that size receives the text.
    ASSERT_EQ(GX_STATUS_SUCCESS, GXGetLastError(&code, nullptr, &size));
    EXPECT_EQ(GX_STATUS_INVALID_HANDLE, code);
    std::string text(size, '\0');
    ASSERT_EQ(GX_STATUS_SUCCESS, GXGetLastError(&code, &text[0], &size));
    EXPECT_NE(std::string::npos, text.find("Invalid handle"));
}

// One feature write for the table-driven test. value is a double so one field can carry integer,
// float, enum entry and bool values; the loop casts it back for each setter.
struct FeatureCase {
    const char* what;
    int kind;  // 0 int, 1 float, 2 enum, 3 bool, 4 command
    uint32_t code;
    double value;
    GX_STATUS expected;
};

// Writes are checked for the feature's kind (a float write to an enum code), its range, whether it
// is read-only, whether the code is known, and whether this camera has the feature.
TEST_F(CameraGxLib, FeatureWritesAreCheckedByKindRangeAndAccess) {
    camtest::useCameras({camtest::camera("T3")});
    GX_DEV_HANDLE h = openFirst("T3");
    const FeatureCase cases[] = {
        {"exposure in range", 1, GX_FLOAT_EXPOSURE_TIME, 1000.0, GX_STATUS_SUCCESS},
        {"exposure too long", 1, GX_FLOAT_EXPOSURE_TIME, 5e6, GX_STATUS_OUT_OF_RANGE},
        {"negative gain", 1, GX_FLOAT_GAIN, -1.0, GX_STATUS_OUT_OF_RANGE},
        {"frame rate", 1, GX_FLOAT_ACQUISITION_FRAME_RATE, 30.0, GX_STATUS_SUCCESS},
        {"temperature is read-only", 1, GX_FLOAT_DEVICE_TEMPERATURE, 20.0, GX_STATUS_INVALID_ACCESS},
        {"enum code through float", 1, GX_ENUM_TRIGGER_MODE, 1.0, GX_STATUS_ERROR_TYPE},
        {"unknown code", 1, 0xFFFFFFFFu, 1.0, GX_STATUS_INVALID_PARAMETER},
        {"feature the camera lacks", 1, GX_FLOAT_GAMMA, 1.0, GX_STATUS_NOT_IMPLEMENTED},
        {"trigger on", 2, GX_ENUM_TRIGGER_MODE, 1, GX_STATUS_SUCCESS},
        {"entry that does not exist", 2, GX_ENUM_TRIGGER_MODE, 7, GX_STATUS_INVALID_PARAMETER},
        {"entry value -1", 2, GX_ENUM_LINE_SOURCE, -1, GX_STATUS_INVALID_PARAMETER},
        {"user output 2", 2, GX_ENUM_USER_OUTPUT_SELECTOR, 4, GX_STATUS_SUCCESS},
        {"width too large", 0, GX_INT_WIDTH, 65, GX_STATUS_OUT_OF_RANGE},
        {"width smaller", 0, GX_INT_WIDTH, 32, GX_STATUS_SUCCESS},
        {"max width read-only", 0, GX_INT_WIDTH_MAX, 32, GX_STATUS_INVALID_ACCESS},
        {"reverse x", 3, GX_BOOL_REVERSE_X, 1, GX_STATUS_SUCCESS},
        {"software trigger", 4, GX_COMMAND_TRIGGER_SOFTWARE, 0, GX_STATUS_SUCCESS},
        {"bool code as command", 4, GX_BOOL_REVERSE_X, 0, GX_STATUS_ERROR_TYPE},
    };
    // Every case runs even after a mismatch, since EXPECT does not stop the loop. The case name
    // goes into the failure message.
    for (const auto& c : cases) {
        GX_STATUS rc = GX_STATUS_ERROR;
        // kind picks the setter: 0 int, 1 float, 2 enum, 3 bool, anything else a command.
        switch (c.kind) {
        case 0: rc = GXSetInt(h, c.code, static_cast<int64_t>(c.value)); break;
        case 1: rc = GXSetFloat(h, c.code, c.value); break;
        case 2: rc = GXSetEnum(h, c.code, static_cast<int64_t>(c.value)); break;
        case 3: rc = GXSetBool(h, c.code, c.value != 0); break;
        default: rc = GXSendCommand(h, c.code); break;
        }
        EXPECT_EQ(c.expected, rc) << c.what;
    }
    // Exposure was set to 1000, then the 5e6 write was refused.
    double exposure = 0;
    ASSERT_EQ(GX_STATUS_SUCCESS, GXGetFloat(h, GX_FLOAT_EXPOSURE_TIME, &exposure));
    EXPECT_DOUBLE_EQ(1000.0, exposure);  // refused writes changed nothing

    // Values survive closing and reopening the camera.
    ASSERT_EQ(GX_STATUS_SUCCESS, GXCloseDevice(h));
    // The width of 32 and the reverse-X value were set in the table above.
    h = openFirst("T3");
    int64_t width = 0;
    bool reverse = false;
    ASSERT_EQ(GX_STATUS_SUCCESS, GXGetInt(h, GX_INT_WIDTH, &width));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXGetBool(h, GX_BOOL_REVERSE_X, &reverse));
    EXPECT_EQ(32, width);
    EXPECT_TRUE(reverse);
}

// While the stream runs, width, height and pixel format are refused with INVALID_CALL, but
// exposure can still change. Once the stream is off, the width write succeeds.
TEST_F(CameraGxLib, GeometryAndFormatAreLockedWhileGrabbing) {
    camtest::useCameras({camtest::camera("T4")});
    GX_DEV_HANDLE h = openFirst("T4");
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
    EXPECT_EQ(GX_STATUS_INVALID_CALL, GXSetInt(h, GX_INT_WIDTH, 32));
    EXPECT_EQ(GX_STATUS_INVALID_CALL, GXSetInt(h, GX_INT_HEIGHT, 32));
    EXPECT_EQ(GX_STATUS_INVALID_CALL, GXSetEnum(h, GX_ENUM_PIXEL_FORMAT, gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono12)));
    EXPECT_EQ(GX_STATUS_SUCCESS, GXSetFloat(h, GX_FLOAT_EXPOSURE_TIME, 2000.0));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
    EXPECT_EQ(GX_STATUS_SUCCESS, GXSetInt(h, GX_INT_WIDTH, 32));
}

TEST_F(CameraGxLib, FreeRunNeverFasterThanTheSetRateAndBuffersAreReusedAfterTheCallback) {
    camtest::useCameras({camtest::camera("T5")});
    GX_DEV_HANDLE h = openFirst("T5");
    // Frame rate mode 1 makes the set rate take effect. The current rate is then capped by the
    // exposure: 1000 us allows the full 100 fps, while 20000 us, a 20 ms exposure, allows at most
    // 1 / 0.02 = 50 fps.
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetEnum(h, GX_ENUM_ACQUISITION_FRAME_RATE_MODE, 1));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetFloat(h, GX_FLOAT_ACQUISITION_FRAME_RATE, 100.0));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetFloat(h, GX_FLOAT_EXPOSURE_TIME, 1000.0));
    double current = 0;
    ASSERT_EQ(GX_STATUS_SUCCESS, GXGetFloat(h, GX_FLOAT_CURRENT_ACQUISITION_FRAME_RATE, &current));
    EXPECT_DOUBLE_EQ(100.0, current);
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetFloat(h, GX_FLOAT_EXPOSURE_TIME, 20000.0));  // caps at 50 fps
    ASSERT_EQ(GX_STATUS_SUCCESS, GXGetFloat(h, GX_FLOAT_CURRENT_ACQUISITION_FRAME_RATE, &current));
    EXPECT_DOUBLE_EQ(50.0, current);

    Collector col;
    ASSERT_EQ(GX_STATUS_SUCCESS, GXRegisterCaptureCallback(h, &col, &Collector::onFrame));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
    // The stream is stopped before reading, so the frame list no longer grows.
    ASSERT_TRUE(col.waitFor(6));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
    const auto frames = col.frames();
    // Frame ids must be consecutive. The timestamps are in nanoseconds, so 19000000 leaves 1 ms of
    // slack below the 20 ms period.
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i - 1].id + 1, frames[i].id);
        // A frame period of 20 ms; scheduling may only make it longer.
        EXPECT_GE(frames[i].timestamp - frames[i - 1].timestamp, 19000000u);
    }
    // Defaults of an undescribed camera: 64 x 48 Mono8, so 3072 bytes.
    EXPECT_EQ(64, frames[0].width);
    EXPECT_EQ(gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono8), static_cast<uint32_t>(frames[0].format));
    EXPECT_EQ(64u * 48u, frames[0].bytes.size());
}

TEST_F(CameraGxLib, TriggerModeDeliversOneFramePerAcceptedEdge) {
    camtest::useCameras({camtest::camera("T6")});
    GX_DEV_HANDLE h = openFirst("T6");
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetEnum(h, GX_ENUM_TRIGGER_MODE, 1));
    // The enum value 3 selects Line2, while sim::emitTrigger names the line directly as 2.
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetEnum(h, GX_ENUM_TRIGGER_SOURCE, 3));  // Line2
    // A 5 ms exposure gives the two back-to-back edges below a window to fall into.
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetFloat(h, GX_FLOAT_EXPOSURE_TIME, 5000.0));
    Collector col;
    ASSERT_EQ(GX_STATUS_SUCCESS, GXRegisterCaptureCallback(h, &col, &Collector::onFrame));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
    // Each edge is waited for before the next, so no two of these fall inside one exposure.
    for (size_t i = 1; i <= 3; ++i) {
        sim::emitTrigger(2, static_cast<int>(i));
        ASSERT_TRUE(col.waitFor(i));
    }
    sim::emitTrigger(1, -1);  // another line: no frame
    // Two edges inside one exposure: the second is ignored.
    sim::emitTrigger(2, -1);
    sim::emitTrigger(2, -1);
    // Only one frame may come from the pair of edges, making four in all.
    ASSERT_TRUE(col.waitFor(4));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE));  // source is Line2: ignored
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
    EXPECT_EQ(4u, col.frames().size());
    // Once a callback returned, the camera overwrote the buffer it lent.
    EXPECT_EQ(0xA5, col.lastPointer()[0]);
    EXPECT_EQ(0xA5, col.lastPointer()[64 * 48 - 1]);
    const auto state = sim::cameraStates()["T6"];
    EXPECT_EQ(4, state["triggers_accepted"].get<int>());
    EXPECT_EQ(1, state["triggers_ignored"].get<int>());

    // The trigger source is changed while the stream is off, then grabbing restarts.
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetEnum(h, GX_ENUM_TRIGGER_SOURCE, 0));  // Software
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE));
    ASSERT_TRUE(col.waitFor(5));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
    EXPECT_EQ(5u, col.frames().size());
}

TEST_F(CameraGxLib, TriggerModeSwitchedOffWhileWaitingRunsFreeAgain) {
    camtest::useCameras({camtest::camera("T8")});
    GX_DEV_HANDLE h = openFirst("T8");
    Collector col;
    softwareTriggered(h, col);
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE));
    ASSERT_TRUE(col.waitFor(1));
    // The capture thread now waits for the next trigger; none comes.
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetEnum(h, GX_ENUM_TRIGGER_MODE, 0));
    EXPECT_TRUE(col.waitFor(4));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
}

TEST_F(CameraGxLib, InjectedTriggerFaultsLoseOrDoubleFrames) {
    // Drop every 2nd trigger and add a frame on every 3rd. Triggers 1, 2 and 3 then give 1 + 0 + 2
    // = 3 frames.
    camtest::useCameras({camtest::camera("T7", {{"faults", {{"drop_trigger_every", 2}, {"extra_trigger_every", 3}}}})});
    GX_DEV_HANDLE h = openFirst("T7");
    Collector col;
    softwareTriggered(h, col);
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
    // Triggers 1 (frame), 2 (lost), 3 (two frames).
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE));
    ASSERT_TRUE(col.waitFor(1));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE));
    ASSERT_TRUE(col.waitFor(3));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
    EXPECT_EQ(3u, col.frames().size());
}

TEST_F(CameraGxLib, IncompleteFramesAndUnplugging) {
    // With incomplete_every 2, the second frame (index 1) is incomplete. The camera goes offline
    // after its 4th frame.
    camtest::useCameras({camtest::camera("T8", {{"faults", {{"incomplete_every", 2}, {"unplug_after_frames", 4}}}})});
    GX_DEV_HANDLE h = openFirst("T8");
    Collector col;
    ASSERT_EQ(GX_STATUS_SUCCESS, GXRegisterCaptureCallback(h, &col, &Collector::onFrame));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
    ASSERT_TRUE(col.waitFor(4));
    const auto frames = col.frames();
    EXPECT_EQ(0, frames[0].status);
    EXPECT_EQ(GX_FRAME_STATUS_INCOMPLETE, frames[1].status);
    // An incomplete frame carries fewer bytes than a full one.
    EXPECT_LT(frames[1].bytes.size(), frames[0].bytes.size());
    double v = 0;
    // After the unplug, feature access reports offline, yet stopping the stream still succeeds.
    EXPECT_EQ(GX_STATUS_OFFLINE, GXGetFloat(h, GX_FLOAT_GAIN, &v));
    EXPECT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
    EXPECT_EQ(4u, col.frames().size());
    // n starts nonzero so the check proves the call wrote 0: the unplugged camera is gone from the
    // list.
    uint32_t n = 9;
    ASSERT_EQ(GX_STATUS_SUCCESS, GXUpdateAllDeviceList(&n, 1000));
    EXPECT_EQ(0u, n);
}

TEST_F(CameraGxLib, FramesFollowFormatReverseAndLaser) {
    camtest::useCameras({camtest::camera("T9", {{"width", 16}, {"height", 8}})});
    GX_DEV_HANDLE h = openFirst("T9");
    Collector col;
    softwareTriggered(h, col);
    // Each shot starts the stream, fires one software trigger and stops again. n is the running
    // total of frames expected, not the count for this shot.
    auto shoot = [&](size_t n) {
        ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
        ASSERT_EQ(GX_STATUS_SUCCESS, GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE));
        ASSERT_TRUE(col.waitFor(n));
        ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
    };
    shoot(1);
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetBool(h, GX_BOOL_REVERSE_X, true));
    shoot(2);
    // The format stays Mono12 for shots 3 and 4, and reverse X stays on.
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetEnum(h, GX_ENUM_PIXEL_FORMAT, gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono12)));
    shoot(3);
    sim::setLaserState({true, 1.0});
    shoot(4);
    // The laser is switched off again before the checks, so a failed assertion cannot leave it on.
    sim::setLaserState({});
    const auto f = col.frames();
    // The ramp rises to the right; mirrored it falls.
    EXPECT_LT(f[0].bytes[0], f[0].bytes[15]);
    EXPECT_EQ(f[0].bytes[0], f[1].bytes[15]);
    EXPECT_EQ(f[0].bytes[15], f[1].bytes[0]);
    // Mono12 uses two bytes per pixel, so 16 * 8 * 2 = 256 bytes.
    ASSERT_EQ(16u * 8u * 2u, f[2].bytes.size());
    EXPECT_EQ(gvsp::code(ICGvspPixelType::PixelType_Gvsp_Mono12), static_cast<uint32_t>(f[2].format));
    // A Mono12 pixel is a little-endian 16-bit word equal to the Mono8 value shifted left by 4.
    // For example, an 8-bit 100 becomes 1600, stored as the bytes 0x40 then 0x06.
    EXPECT_EQ(static_cast<unsigned>(f[1].bytes[0]) << 4, f[2].bytes[0] | (f[2].bytes[1] << 8));
    // The laser stripe appears only while the laser is on.
    auto peak = [](const std::vector<uint8_t>& b, size_t step) {
        unsigned m = 0;
        for (size_t i = 0; i < b.size(); i += step) {
            m = std::max<unsigned>(m, b[i] | (b[i + 1] << 8));
        }
        return m;
    };
    // The thresholds are in Mono12 units: 120 << 4 = 1920 and 200 << 4 = 3200.
    EXPECT_LT(peak(f[2].bytes, 2), 120u << 4);
    EXPECT_GT(peak(f[3].bytes, 2), 200u << 4);
}

namespace {

// Draws a scene at the requested size whose first channel is 200 at every pixel and whose other
// channels are 0. In colour that is pure red; in grey it is 200 everywhere.
class ConstantSource : public sim::FrameSource {
public:
    bool render(const sim::FrameRequest& r, sim::Image& image) override {
        image.width = r.width;
        image.height = r.height;
        image.channels = r.colour ? 3 : 1;
        // Zero-filling first leaves the green and blue channels at 0.
        image.data.assign(static_cast<size_t>(r.width) * r.height * image.channels, 0);
        for (size_t i = 0; i < image.data.size(); i += image.channels) {
            image.data[i] = 200;  // red, or grey
        }
        return true;
    }
};

}  // namespace

TEST_F(CameraGxLib, RegisteredFrameSourceFeedsTheCamera) {
    camtest::useCameras({camtest::camera("T10", {{"width", 4}, {"height", 4}, {"pixel_format", "BayerRG8"}})});
    // The factory is called with the camera's description and here makes a fresh ConstantSource
    // for each request. It is reset to nullptr below so later tests get the default scene.
    sim::setFrameSourceFactory([](const nlohmann::json&) { return std::make_shared<ConstantSource>(); });
    GX_DEV_HANDLE h = openFirst("T10");
    Collector col;
    softwareTriggered(h, col);
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE));
    ASSERT_TRUE(col.waitFor(1));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
    sim::setFrameSourceFactory(nullptr);
    // A red scene seen through an RG mosaic: only the red sites are lit.
    const std::vector<uint8_t> expected = {200, 0, 200, 0, 0, 0, 0, 0, 200, 0, 200, 0, 0, 0, 0, 0};
    EXPECT_EQ(expected, col.frames()[0].bytes);
}

namespace {

// A grey frame of the size set last (between streams), each pixel numbered
// row by row from 1.
class NumberedSource : public sim::FrameSource {
public:
    // The request is ignored: size comes from the public fields, which the test changes between
    // shots. Values wrap past 255, though these cases stay below that.
    bool render(const sim::FrameRequest&, sim::Image& image) override {
        image.width = width;
        image.height = height;
        image.channels = 1;
        image.data.resize(static_cast<size_t>(width) * height);
        for (size_t i = 0; i < image.data.size(); ++i) {
            image.data[i] = static_cast<uint8_t>(i + 1);
        }
        return true;
    }
    int width = 1;
    int height = 1;
};

}  // namespace

// A source frame of another size is cropped or padded with black at the
// right and bottom, then turned round as the camera reverses it.
TEST_F(CameraGxLib, FramesOfAnotherSizeAreFittedThenReversed) {
    // Fitting 5 x 2 into 4 x 3 keeps 1..4 and 6..9 and adds a black third row. Fitting 3 x 4 adds
    // a black fourth column and drops the row starting at 10. Reversing both axes of the fitted 3
    // x 4 frame turns it end to end.
    const struct {
        int width, height;
        bool reverse_x, reverse_y;
        std::vector<uint8_t> expected;  // the camera's 4 x 3 Mono8 frame
    } cases[] = {
        {5, 2, false, false, {1, 2, 3, 4, 6, 7, 8, 9, 0, 0, 0, 0}},
        {3, 4, false, false, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}},
        {5, 2, true, false, {4, 3, 2, 1, 9, 8, 7, 6, 0, 0, 0, 0}},
        {5, 2, false, true, {0, 0, 0, 0, 6, 7, 8, 9, 1, 2, 3, 4}},
        {3, 4, true, true, {0, 9, 8, 7, 0, 6, 5, 4, 0, 3, 2, 1}},
    };
    camtest::useCameras({camtest::camera("T11", {{"width", 4}, {"height", 3}})});
    // One shared source is captured by the factory, so the test can resize the same object the
    // camera draws from.
    auto source = std::make_shared<NumberedSource>();
    sim::setFrameSourceFactory([source](const nlohmann::json&) { return source; });
    GX_DEV_HANDLE h = openFirst("T11");
    Collector col;
    softwareTriggered(h, col);
    // The Collector keeps every frame, so the wait target is cumulative.
    size_t shots = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " reverse " << c.reverse_x << c.reverse_y);
        // The size is changed only while the stream is off.
        source->width = c.width;
        source->height = c.height;
        ASSERT_EQ(GX_STATUS_SUCCESS, GXSetBool(h, GX_BOOL_REVERSE_X, c.reverse_x));
        ASSERT_EQ(GX_STATUS_SUCCESS, GXSetBool(h, GX_BOOL_REVERSE_Y, c.reverse_y));
        ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
        ASSERT_EQ(GX_STATUS_SUCCESS, GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE));
        ASSERT_TRUE(col.waitFor(++shots));
        ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
        EXPECT_EQ(c.expected, col.frames().back().bytes);
    }
    sim::setFrameSourceFactory(nullptr);
}

namespace {

// A frame that takes longer to draw than any stop may wait (the first trace
// of a large scene on a loaded machine): it ends only when cancelled, or
// after a minute, reporting that nobody cancelled it.
class EndlessSource : public sim::FrameSource {
public:
    // Polls the request's cancel flag every millisecond and returns false whether cancelled or
    // timed out. The flags are atomic because render runs on the capture thread while the test
    // thread reads them.
    bool render(const sim::FrameRequest& r, sim::Image&) override {
        drawing = true;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < give_up) {
            if (r.cancel != nullptr && r.cancel->load()) {
                cancelled = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::atomic<bool> drawing{false};
    std::atomic<bool> cancelled{false};
};

}  // namespace

TEST_F(CameraGxLib, StreamOffGivesUpAFrameBeingDrawn) {
    camtest::useCameras({camtest::camera("T11", {{"width", 4}, {"height", 4}})});
    auto source = std::make_shared<EndlessSource>();
    sim::setFrameSourceFactory([source](const nlohmann::json&) { return source; });
    GX_DEV_HANDLE h = openFirst("T11");
    Collector col;
    softwareTriggered(h, col);
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE));
    // Waits until render has really begun, so the stream-off below must interrupt a frame in
    // progress rather than one never started.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!source->drawing && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(source->drawing);
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
    sim::setFrameSourceFactory(nullptr);
    EXPECT_TRUE(source->cancelled) << "the stream-off waited for the frame to be drawn";
    EXPECT_TRUE(col.frames().empty()) << "a frame given up is not delivered";
}

namespace {

// A scratch BRONTAL_SIM directory for one test.
class SimDirectory {
public:
    // The TempDir member is built before this body runs, so its path exists when it is exported.
    // The final 1 overwrites any value already set.
    SimDirectory() { ::setenv("BRONTAL_SIM", dir_.path().c_str(), 1); }
    // Unsetting the variable keeps later tests from reading this test's directory.
    ~SimDirectory() { ::unsetenv("BRONTAL_SIM"); }
    const std::string& path() const { return dir_.path(); }

private:
    testing_support::TempDir dir_{"brontal-camera"};
};

}  // namespace

// SimDirectory must be constructed before the camera is described and opened, so the camera sees
// BRONTAL_SIM.
TEST_F(CameraGxLib, FramesFromFilesAndTheObservableState) {
    SimDirectory dir;
    {
        // The inner scope closes both streams, flushing the files before the camera reads them.
        // The PGM header includes a comment line, and the PPM header fits on one line, so both
        // header layouts are parsed.
        std::ofstream pgm(dir.path() + "/a.pgm", std::ios::binary);
        pgm << "P5\n# two by two\n2 2\n255\n";
        pgm.write("\x01\x02\x03\x04", 4);
        std::ofstream ppm(dir.path() + "/b.ppm", std::ios::binary);
        ppm << "P6 2 2 255\n";
        // Four pure red pixels.
        ppm.write("\xff\x00\x00\xff\x00\x00\xff\x00\x00\xff\x00\x00", 12);
    }
    // The frame files are named relative to the scratch directory and are used in order, one per
    // trigger.
    camtest::useCameras({camtest::camera("FILE1", {{"width", 2}, {"height", 2}, {"frames", {"a.pgm", "b.ppm", "missing.pgm"}}})});
    GX_DEV_HANDLE h = openFirst("FILE1");
    Collector col;
    softwareTriggered(h, col);
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(GX_STATUS_SUCCESS, GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE));
        ASSERT_TRUE(col.waitFor(i));
    }
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
    const auto f = col.frames();
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), f[0].bytes);
    EXPECT_EQ((std::vector<uint8_t>{76, 76, 76, 76}), f[1].bytes);  // red seen by a grey sensor
    EXPECT_EQ(f[0].bytes, f[2].bytes);  // the unreadable file is skipped, the list repeats

    // The state file and the event log in the directory tell an outside test.
    std::ifstream state_file(dir.path() + "/cameras.json");
    ASSERT_TRUE(state_file.good());
    const nlohmann::json state = nlohmann::json::parse(state_file);
    // Still open because the handle was never closed. Not grabbing because the stream was stopped.
    // Three frames were delivered, and TriggerMode was set to 1 by softwareTriggered.
    EXPECT_TRUE(state["FILE1"]["open"].get<bool>());
    EXPECT_FALSE(state["FILE1"]["grabbing"].get<bool>());
    EXPECT_EQ(3, state["FILE1"]["frames"].get<int>());
    EXPECT_EQ(1, state["FILE1"]["features"]["TriggerMode"].get<int>());
    std::ifstream events(dir.path() + "/events.log");
    // Reads the whole log into one string so the messages can be searched in any order.
    std::string all((std::istreambuf_iterator<char>(events)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, all.find("camera FILE1 stream on"));
    EXPECT_NE(std::string::npos, all.find("cannot read frame file"));
}
