/*
 * Names the holding-register addresses of the line-laser Modbus map and declares the adaptation
 * that serves them. SensorRegister covers the device block at 0 to 12, and DataRegister covers the
 * working block from 200 to 502. TypeSize gives how many 16-bit registers a value of each type
 * takes. Each Low/High pair holds one 32-bit value with the low word at the lower address, the
 * order storeInt32Pair writes.
 */
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/modbus_slave/modbus_adaptation.h"

class VisionLineLaser;

// Holding-register addresses of the line-laser map.
enum SensorRegister : int {
    SensorType = 0,
    SoftwareVersionMajor = 1,
    SoftwareVersionMinor = 2,
    SoftwareVersionPatch = 3,
    ControllerRunningTimeYear = 4,
    ControllerRunningTimeMonth = 5,
    ControllerRunningTimeDay = 6,
    ControllerRunningTimeHour = 7,
    ControllerRunningTimeMinute = 8,
    ControllerRunningTimeSecond = 9,
    Temperature = 10,
    SystemControl = 11,
    SystemStatus = 12,
};

enum DataRegister : int {
    DetectSwitch = 200,
    DetectResult = 201,
    WeldTemplate = 202,
    Exposure = 203,
    HandEyeCalibrationPoseIndex = 204,
    HandEyeCalibrationCalculation = 205,
    HandEyeCalibrationStatus = 206,
    HandEyeCalibrationErrors = 207,
    SensorDataX = 300,
    SensorDataY = 301,
    SensorDataZ = 302,
    // Six 32-bit values fill twelve registers, 310 to 321, each value starting at an even address
    // with its high word next. The blocks at 330 and 350 repeat this layout.
    targetRobotPoseXLow = 310,
    targetRobotPoseXHigh = 311,
    targetRobotPoseYLow = 312,
    targetRobotPoseYHigh = 313,
    targetRobotPoseZLow = 314,
    targetRobotPoseZHigh = 315,
    targetRobotPoseRXLow = 316,
    targetRobotPoseeRXHigh = 317,
    targetRobotPoseRYLow = 318,
    targetRobotPoseRYHigh = 319,
    targetRobotPoseRZLow = 320,
    targetRobotPoseRZHigh = 321,
    RobotPoseXLow = 330,
    RobotPoseXHigh = 331,
    RobotPoseYLow = 332,
    RobotPoseYHigh = 333,
    RobotPoseZLow = 334,
    RobotPoseZHigh = 335,
    RobotPoseRXLow = 336,
    RobotPoseRXHigh = 337,
    RobotPoseRYLow = 338,
    RobotPoseRYHigh = 339,
    RobotPoseRZLow = 340,
    RobotPoseRZHigh = 341,
    HandEyeXLow = 350,
    HandEyeXHigh = 351,
    HandEyeYLow = 352,
    HandEyeYHigh = 353,
    HandEyeZLow = 354,
    HandEyeZHigh = 355,
    HandEyeRXLow = 356,
    HandEyeRXHigh = 357,
    HandEyeRYLow = 358,
    HandEyeRYHigh = 359,
    HandEyeRZLow = 360,
    HandEyeRZHigh = 361,
    LaserTimeHour = 500,
    LaserTimeMinute = 501,
    LaserTimeSecond = 502,
};

// Counts of 16-bit registers: a float or 32-bit integer fills 2, and a double or 64-bit integer
// fills 4. A float placed at address n therefore also uses n + 1.
enum TypeSize : int {
    Uint16Size = 1,
    FloatSize = 2,
    IntSize = 2,
    Uint32Size = 2,
    DoubleSize = 4,
    Uint64Size = 4,
};

// Maps the line-laser runtime onto holding registers 0 to 12 and 200 to 502.
// Runs on the Modbus polling thread only, so its state needs no lock.
class ModbusAdaptationLineLaser : public AbstractModbusAdaptation {
public:
    explicit ModbusAdaptationLineLaser(std::shared_ptr<VisionLineLaser> api);

    bool initAllRegisters(modbus_mapping_t* mapping) override;
    bool updateAllRegisters(modbus_mapping_t* mapping) override;
    bool executeRequest(modbus_mapping_t* mapping) override;

    void updateHardwareInfoRegister(modbus_mapping_t* mapping);
    void executeDataRegitser(modbus_mapping_t* mapping);
    void updateDataRegister(modbus_mapping_t* mapping);

private:
    std::shared_ptr<VisionLineLaser> api_;
    // 600 entries, one per address from 0 to 599, cover every address named above; the highest is
    // LaserTimeSecond at 502.
    std::array<uint16_t, 600> last_mapping_{};
    std::vector<double> tcp_pose_;
};
