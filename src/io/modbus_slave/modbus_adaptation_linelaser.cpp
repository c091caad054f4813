/*
 * Maps a line-laser sensor onto Modbus holding registers. Each updateAllRegisters call writes
 * fixed hardware info, applies the registers a client changed since the previous call by comparing
 * them with a saved snapshot, rewrites the data registers from the sensor, and saves the block as
 * the next snapshot. A client's write therefore acts on the next call, and only if its value
 * differs from the snapshot.
 */
#include "io/modbus_slave/modbus_adaptation_linelaser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "io/common_function/common_function.h"
#include "vision_linelaser.h"

using modbus_value::loadInt32Pair;
using modbus_value::scaledInt32;
using modbus_value::storeInt32Pair;

namespace {

// The version and running time the sensor reports are constant.
constexpr uint64_t kVersionNumber = 0;
constexpr uint64_t kRunningNanoseconds = 0;

constexpr double kLengthFactor = 100.0;
constexpr double kAngleFactor = 1000.0;

// Keeps only the low 16 bits of the two's-complement value: -1 reads as 65535, and 65537 as 1.
uint16_t lowBits(int64_t v) { return static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFFu); }

// Register 203 carries the exposure in tens of microseconds, both ways, so
// that exposures up to 655,350 us fit in 16 bits; in microseconds 100,000 us
// read as 34,464. A longer exposure reads as the highest value rather than
// wrapping to a short one.
constexpr float kExposureUnitUs = 10.0f;

uint16_t exposureRegister(float exposure_us) {
    const uint32_t whole_us = modbus_value::toUint32(std::trunc(static_cast<double>(exposure_us)));
    // Truncates to whole microseconds, divides by 10 and caps at 65535: 100,000 us gives 10,000,
    // and 1,000,000 us gives 65535 rather than 100,000.
    return static_cast<uint16_t>(std::min<uint32_t>(whole_us / static_cast<uint32_t>(kExposureUnitUs), 0xFFFFu));
}

// Six pose values into six scaled 32-bit pairs from `first` on; values a
// shorter list lacks read as 0 rather than as an older result.
void storePose(uint16_t* regs, int first, const std::vector<double>& pose) {
    for (size_t i = 0; i < 6; ++i) {
        // Entries 0-2 are lengths scaled by 100 and entries 3-5 are angles scaled by 1000; pair i
        // starts at register first+2i.
        const double factor = i < 3 ? kLengthFactor : kAngleFactor;
        const double v = i < pose.size() ? pose[i] : 0.0;
        storeInt32Pair(scaledInt32(v, factor), regs + first + 2 * i);
    }
}

}  // namespace

ModbusAdaptationLineLaser::ModbusAdaptationLineLaser(std::shared_ptr<VisionLineLaser> api)
    : api_(std::move(api)), tcp_pose_(6, 0.0) {}

bool ModbusAdaptationLineLaser::initAllRegisters(modbus_mapping_t* /*mapping*/) { return true; }

bool ModbusAdaptationLineLaser::executeRequest(modbus_mapping_t* /*mapping*/) { return true; }

bool ModbusAdaptationLineLaser::updateAllRegisters(modbus_mapping_t* mapping) {
    if (mapping == nullptr || mapping->nb_registers < 600 || !api_) return false;
    updateHardwareInfoRegister(mapping);
    // Runs before updateDataRegister, because the client's writes must be compared and applied
    // before they are overwritten with the sensor's state.
    executeDataRegitser(mapping);
    updateDataRegister(mapping);
    // Taken after the rewrite, so the sensor's own values become the baseline and only a later
    // client write differs from it.
    std::memcpy(last_mapping_.data(), mapping->tab_registers, last_mapping_.size() * sizeof(uint16_t));
    return true;
}

void ModbusAdaptationLineLaser::updateHardwareInfoRegister(modbus_mapping_t* mapping) {
    uint16_t* r = mapping->tab_registers;
    const uint64_t seconds = kRunningNanoseconds / 1000000000ULL;
    r[SensorType] = 1;
    // Splits the version into decimal groups: 1002003 gives major 1, minor 2 and patch 3.
    r[SoftwareVersionMajor] = lowBits(kVersionNumber / 1000000);
    r[SoftwareVersionMinor] = lowBits((kVersionNumber % 1000000) / 1000);
    r[SoftwareVersionPatch] = lowBits(kVersionNumber % 1000);
    r[ControllerRunningTimeYear] = lowBits(seconds / 31536000);
    r[ControllerRunningTimeMonth] = lowBits(seconds / 2592000);
    r[ControllerRunningTimeDay] = lowBits(seconds / 86400);
    r[ControllerRunningTimeHour] = lowBits((seconds % 86400) / 3600);
    r[ControllerRunningTimeMinute] = lowBits((seconds % 86400 % 3600) / 60);
    r[ControllerRunningTimeSecond] = lowBits(seconds % 60);
    unsigned short temperature = 0;
    doubleToU16(api_->getTemperature(), &temperature);
    r[Temperature] = temperature;
    r[SystemStatus] = 1;
}

void ModbusAdaptationLineLaser::executeDataRegitser(modbus_mapping_t* mapping) {
    uint16_t* r = mapping->tab_registers;
    auto changed = [&](int address) { return r[address] != last_mapping_[address]; };

    if (changed(DetectSwitch)) api_->openLaser(r[DetectSwitch] != 0);
    if (changed(WeldTemplate)) api_->activeJobParameter(static_cast<int>(r[WeldTemplate]));
    // The register counts tens of microseconds: 2000 sets 20,000 us.
    if (changed(Exposure)) api_->setExposure(static_cast<float>(r[Exposure]) * kExposureUnitUs);

    // Refreshed on every call, before the hand-eye and target steps that pass it on; 12345 in the
    // X pair reads as 123.45.
    for (int i = 0; i < 6; ++i) {
        const double factor = i < 3 ? kLengthFactor : kAngleFactor;
        tcp_pose_[i] = static_cast<double>(loadInt32Pair(r + RobotPoseXLow + 2 * i)) / factor;
    }

    if (changed(HandEyeCalibrationPoseIndex)) {
        const uint16_t index = r[HandEyeCalibrationPoseIndex];
        // Index 0 starts a calibration; a nonzero index is passed on together with the robot pose
        // just read.
        if (index != 0) {
            api_->triggerHandeyeCalibrateSeq(static_cast<int>(index), tcp_pose_);
        } else {
            api_->startHandEyeCalibrate();
        }
    }
    if (changed(HandEyeCalibrationCalculation) && r[HandEyeCalibrationCalculation] != 0) {
        api_->execHandEyeCalibrate();
        // Cleared so that a client can trigger the calculation again by writing a nonzero value;
        // the snapshot then also holds 0.
        r[HandEyeCalibrationCalculation] = 0;
    }
}

void ModbusAdaptationLineLaser::updateDataRegister(modbus_mapping_t* mapping) {
    uint16_t* r = mapping->tab_registers;
    r[DetectSwitch] = api_->getLaserStatus() ? 1 : 0;
    // Read before the target: fetching the target clears the flag when there is none.
    r[DetectResult] = lowBits(api_->getDetectIsOk());
    r[WeldTemplate] = lowBits(api_->getActiveJob());
    r[Exposure] = exposureRegister(api_->getExposure());
    r[HandEyeCalibrationStatus] = lowBits(api_->getHandeyeCalibrateStatus());
    // Keeps two decimals by truncation: 0.257 reads as 25.
    r[HandEyeCalibrationErrors] = lowBits(modbus_value::toUint32(std::trunc(api_->getHandEyeCalibrateErrors() * 100.0)));

    const std::vector<double> target = api_->getWeldTarget();
    for (size_t i = 0; i < 3; ++i) {
        const double v = i < target.size() ? target[i] : 0.0;
        r[SensorDataX + i] = lowBits(scaledInt32(v, kLengthFactor));
    }
    storePose(r, HandEyeXLow, api_->getHandEyeCalibrateResult());
    storePose(r, targetRobotPoseXLow, api_->getWeldTargetFromRobotBase(tcp_pose_));

    const int64_t t = api_->getLaserTime();
    // Hours are not wrapped: 3725 s reads as 1 h, 2 min and 5 s.
    r[LaserTimeHour] = lowBits(t / 3600);
    r[LaserTimeMinute] = lowBits((t / 60) % 60);
    r[LaserTimeSecond] = lowBits(t % 60);
}
