/*
 * Tests ModbusAdaptationLineLaser against a FakeVisionLineLaser: the test sets the fake's runtime
 * state and reads back its log of calls. The fixture builds a register map and lets the adaptation
 * initialise it. Each update() then makes the adaptation fill registers from the runtime and act
 * on registers whose value changed since it last acted. So a test writes a register, calls
 * update(), and checks both the fake's call counts and the register's refreshed value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "io/modbus_slave/modbus_adaptation_linelaser.h"
#include "support/fake_vision_linelaser.h"

namespace {

// One register map and the line-laser adaptation over a fake runtime; each
// update() stands for one request the slave receives.
class LineLaserMap : public ::testing::Test {
protected:
    void SetUp() override {
        // All start addresses are 0, so a tab_registers index equals the Modbus address, which
        // reg() relies on. The map holds 5000 holding registers.
        mapping_ = modbus_mapping_new_start_address(0, 5000, 0, 1024, 0, 5000, 0, 1200);
        ASSERT_NE(mapping_, nullptr);
        adaptation_ = std::make_unique<ModbusAdaptationLineLaser>(api_);
        ASSERT_TRUE(adaptation_->initAllRegisters(mapping_));
    }
    void TearDown() override { modbus_mapping_free(mapping_); }

    void update() { ASSERT_TRUE(adaptation_->updateAllRegisters(mapping_)); }
    uint16_t& reg(int address) { return mapping_->tab_registers[address]; }
    FakeRuntime& rt() { return api_->state; }
    // Encodes a pose the way a robot client writes it. Positions are multiplied by 100 and angles
    // by 1000, truncated to int32 and stored low word first. For example, 180.0 becomes 180000 =
    // 0x2BF20, stored as 48928 then 2.
    void writePose(const std::vector<double>& pose) {
        for (int i = 0; i < 6; ++i) {
            const int32_t n = static_cast<int32_t>(pose[i] * (i < 3 ? 100 : 1000));
            reg(RobotPoseXLow + 2 * i) = static_cast<uint16_t>(static_cast<uint32_t>(n) & 0xFFFF);
            reg(RobotPoseXLow + 2 * i + 1) = static_cast<uint16_t>(static_cast<uint32_t>(n) >> 16);
        }
    }

    std::shared_ptr<FakeVisionLineLaser> api_ = std::make_shared<FakeVisionLineLaser>();
    modbus_mapping_t* mapping_ = nullptr;
    std::unique_ptr<ModbusAdaptationLineLaser> adaptation_;
};

TEST_F(LineLaserMap, FirstUpdateOnlyReports) {
    rt().temperature = 41.6f;
    rt().laser_time = 3725;
    rt().handeye_status = -1;
    rt().handeye_error = 0.257;
    rt().detect_ok = 1;
    rt().target = {400.0, -0.5, 123.456, 0, 0, 0};
    rt().base_target = {-123.45, 0, 1000.0, 3.14159, -1.5, 0};
    rt().handeye_result = {1.0, 2.0, 3.0, 0.1, 0.2, 0.3};
    rt().exposure = 5000.0f;
    update();

    // The first update must not take the map's initial zeros for writes, so no laser or
    // calibration command goes out.
    EXPECT_EQ(rt().count("openLaser(true)") + rt().count("openLaser(false)"), 0);
    EXPECT_EQ(rt().count("startHandEyeCalibrate"), 0);
    // Worked values: target x 400.0 becomes 40000 at register 300, and z 123.456 becomes 12345 at
    // 302 (truncated, not rounded). Base x −123.45 becomes −12345, split into 53191 and 65535 at
    // 310/311. Base z 1000.0 becomes 100000, split into 34464 and 1. Temperature 41.6 rounds to
    // 42.
    const std::pair<int, uint16_t> expected[] = {
        {0, 1}, {1, 0}, {9, 0}, {10, 42}, {11, 0}, {12, 1},
        {200, 0}, {201, 1}, {202, 0}, {203, 500}, {206, 65535}, {207, 25},
        {300, 40000}, {301, static_cast<uint16_t>(-50)}, {302, 12345},
        {310, 53191}, {311, 65535}, {314, 100000 & 0xFFFF}, {315, 1},
        {316, 3141}, {317, 0}, {318, static_cast<uint16_t>(-1500)}, {319, 65535},
        {350, 100}, {356, 100}, {360, 300}, {361, 0},
        {500, 1}, {501, 2}, {502, 5},
    };
    for (const auto& [address, value] : expected) EXPECT_EQ(reg(address), value) << "register " << address;
}

TEST_F(LineLaserMap, ReadsTheDetectionFlagBeforeTheTarget) {
    update();
    const auto& calls = rt().calls;
    // The fake logs call names in order, so comparing positions shows getDetectIsOk ran before
    // getWeldTarget.
    const auto ok = std::find(calls.begin(), calls.end(), "getDetectIsOk");
    const auto target = std::find(calls.begin(), calls.end(), "getWeldTarget");
    ASSERT_NE(ok, calls.end());
    ASSERT_NE(target, calls.end());
    EXPECT_LT(ok - calls.begin(), target - calls.begin());
}

TEST_F(LineLaserMap, AWriteActsAtTheNextUpdateExactlyOnce) {
    update();
    reg(DetectSwitch) = 1;  // what the client's write leaves in the map
    EXPECT_EQ(rt().count("openLaser(true)"), 0);
    update();
    EXPECT_EQ(rt().count("openLaser(true)"), 1);
    EXPECT_EQ(reg(DetectSwitch), 1);
    // update() acts only when the register differs from the value last acted on. So further
    // updates with 1 left in place do not call openLaser(true) again, and a change back to 0 calls
    // openLaser(false) once.
    update();
    update();
    EXPECT_EQ(rt().count("openLaser(true)"), 1);
    reg(DetectSwitch) = 0;
    update();
    EXPECT_EQ(rt().count("openLaser(false)"), 1);
    EXPECT_EQ(reg(DetectSwitch), 0);
}

TEST_F(LineLaserMap, JobAndExposureFollowTheRuntime) {
    update();
    reg(WeldTemplate) = 3;
    reg(Exposure) = 500;
    update();
    EXPECT_EQ(rt().count("activeJobParameter(3)"), 1);
    // A register value of 500 reaches the camera as 5000, ten times the register.
    EXPECT_EQ(rt().count("setExposure(5000)"), 1);
    EXPECT_EQ(reg(WeldTemplate), 3);
    // One unit both ways: the value read back is the value written.
    EXPECT_EQ(reg(Exposure), 500);
    update();
    // The register still holds 500, so this update sends no second setExposure.
    EXPECT_EQ(rt().count("setExposure(5000)"), 1);

    reg(WeldTemplate) = 0;  // refused: the register shows the job that stays
    // activeJobParameter(0) is still called. The register is then refilled from the runtime, which
    // still holds job 3.
    update();
    EXPECT_EQ(rt().count("activeJobParameter(0)"), 1);
    EXPECT_EQ(reg(WeldTemplate), 3);
}

TEST_F(LineLaserMap, ExposureRegisterCarriesTensOfMicroseconds) {
    update();
    // Written: tens of microseconds to the camera, read back unchanged.
    for (const uint16_t written : {uint16_t{2}, uint16_t{10000}, uint16_t{65535}}) {
        reg(Exposure) = written;
        update();
        // Each written value reaches the camera multiplied by ten; 65535 arrives as 655350.
        EXPECT_EQ(rt().count("setExposure(" + std::to_string(written * 10) + ")"), 1) << written;
        EXPECT_EQ(reg(Exposure), written);
    }
    // Read: the camera's exposure in microseconds, as a client sees it.
    const std::pair<float, uint16_t> read[] = {
        {20.0f, 2}, {5009.9f, 500}, {100000.0f, 10000}, {655350.0f, 65535},
        {655359.0f, 65535}, {1000000.0f, 65535}, {0.0f, 0}, {-5.0f, 0},
    };
    // Reading divides by ten, drops the fraction, then clamps. 5009.9 gives 500, 655359 and above
    // give 65535, and negative exposures give 0.
    for (const auto& [exposure_us, expected] : read) {
        rt().exposure = exposure_us;
        update();
        EXPECT_EQ(reg(Exposure), expected) << exposure_us;
    }
}

TEST_F(LineLaserMap, HandEyeSequenceOverRegisters) {
    update();
    reg(HandEyeCalibrationPoseIndex) = 0;
    update();
    EXPECT_EQ(rt().count("startHandEyeCalibrate"), 0);  // no change from 0

    const std::vector<double> pose = {-123.45, 250.0, 600.5, 180.0, -0.5, 90.123};
    writePose(pose);
    // Index 3, with the pose already in place, triggers one sample for index 3. Writing 3 again is
    // no change, so trigger_indexes stays {3}.
    reg(HandEyeCalibrationPoseIndex) = 3;
    update();
    reg(HandEyeCalibrationPoseIndex) = 3;  // the same sample again: no change
    update();
    ASSERT_EQ(rt().trigger_indexes, std::vector<int>{3});

    reg(HandEyeCalibrationPoseIndex) = 0;
    // Going from a non-zero index back to 0 starts the calibration once.
    update();
    EXPECT_EQ(rt().count("startHandEyeCalibrate"), 1);

    reg(HandEyeCalibrationCalculation) = 1;
    update();
    EXPECT_EQ(rt().count("execHandEyeCalibrate"), 1);
    // The adaptation clears the calculation register after running it. The next update therefore
    // sees no change, and a later write of 1 counts as new.
    EXPECT_EQ(reg(HandEyeCalibrationCalculation), 0);
    update();
    EXPECT_EQ(rt().count("execHandEyeCalibrate"), 1);
    reg(HandEyeCalibrationCalculation) = 1;  // writing 1 again runs it again
    update();
    EXPECT_EQ(rt().count("execHandEyeCalibrate"), 2);
}

TEST_F(LineLaserMap, RobotPoseRegistersBecomeThePoseInMillimetresAndDegrees) {
    const std::vector<double> pose = {-123.45, 250.0, 600.5, 180.0, -0.5, 90.123};
    writePose(pose);
    reg(HandEyeCalibrationPoseIndex) = 2;
    update();
    ASSERT_FALSE(rt().trigger_indexes.empty());
    // The pose handed to the trigger, then the same one to the base transform.
    const auto& trigger_pose = rt().poses.front();
    ASSERT_EQ(trigger_pose.size(), 6u);
    // A tolerance of 1e-9 shows that the ×100 and ×1000 register values convert back to the pose
    // that was written.
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(trigger_pose[i], pose[i], 1e-9) << i;
    EXPECT_EQ(rt().poses.back(), trigger_pose);
}

TEST_F(LineLaserMap, ShortHandEyeResultLeavesNoStaleRegisters) {
    rt().handeye_result = {1, 2, 3, 4, 5, 6};
    update();
    // 6 × 1000 = 6000 in the RZ low word.
    EXPECT_EQ(reg(HandEyeRZLow), 6000);
    rt().handeye_result.clear();
    update();
    // With an empty result, every register from HandEyeXLow through HandEyeRZHigh is zeroed rather
    // than left at the previous values.
    for (int a = HandEyeXLow; a <= HandEyeRZHigh; ++a) EXPECT_EQ(reg(a), 0) << a;
}

TEST_F(LineLaserMap, NonFiniteValuesSaturate) {
    rt().target = {std::numeric_limits<double>::quiet_NaN(), 1e300, -1e300, 0, 0, 0};
    rt().base_target = {1e300, -1e300, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0};
    update();
    // NaN becomes 0, while ±1e300 saturate to INT32_MAX 0x7FFFFFFF and INT32_MIN 0x80000000. The
    // sensor registers keep only the low word; the target pose registers keep both halves.
    EXPECT_EQ(reg(SensorDataX), 0);
    EXPECT_EQ(reg(SensorDataY), 0xFFFF);  // low half of INT32_MAX
    EXPECT_EQ(reg(SensorDataZ), 0);       // low half of INT32_MIN
    EXPECT_EQ(reg(targetRobotPoseXLow), 0xFFFF);
    EXPECT_EQ(reg(targetRobotPoseXHigh), 0x7FFF);
    EXPECT_EQ(reg(targetRobotPoseYLow), 0);
    EXPECT_EQ(reg(targetRobotPoseYHigh), 0x8000);
    EXPECT_EQ(reg(targetRobotPoseZLow), 0);
    EXPECT_EQ(reg(targetRobotPoseZHigh), 0);
}

}  // namespace
