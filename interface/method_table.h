/*
 * Defines three X-macro lists. Each one expands the caller's X once per row, passing the
 * operation's bare name and then zero or more parameter-name literals. The types come from the
 * interface class through function_traits.h: BRONTAL_METHOD_COUNT counts a row's names (at most
 * six), and BRONTAL_METHOD_DEFINITION checks that count against the declaration. For example, the
 * three names of triggerLineStructureCalibrateSeq count 3 and give parameters a0, a1, a2, while
 * X(getLaserStatus) counts 0 through __VA_OPT__. One operation may carry different names in
 * different lists: setExposure takes "exp" for the line laser but "id", "exp" for structured
 * light, so each row is checked only against its own class.
 */
#pragma once

// The JSON-RPC method lists, the wire contract of the daemon and the client
// library: for every interface class, its operations in registration order,
// each with its parameter names in positional order. The method name is the
// class name, a point and the operation's name. One list feeds the daemon's
// registration and its interface bodies, the client library's classes and
// the table tests' fakes:
//
//   #define X(operation, ...)  ... #operation ... {__VA_ARGS__} ...
//   BRONTAL_VISION_LINELASER_METHODS(X)
//
// The types are the interface class's declaration; function_traits.h
// spells them for a row.
//
// SensorControl's list follows the mode's list in both modes.
//
// toRobotBase is declared after getCloudPlane but registered after
// getWeldFeature; look-up is by name, so the order only shows in listings.

#define BRONTAL_VISION_LINELASER_METHODS(X)                         \
    X(openLaser, "enable")                                          \
    X(getLaserStatus)                                               \
    X(getLaserTime)                                                 \
    X(setBrightness, "value")                                       \
    X(getBrightness)                                                \
    X(setExposure, "exp")                                           \
    X(getExposure)                                                  \
    X(setGain, "gain")                                              \
    X(getGain)                                                      \
    X(getTemperature)                                               \
    X(setFrameRate, "rate")                                         \
    X(getFrameRate)                                                 \
    X(getSystemRate)                                                \
    X(setMLEnable, "enable")                                        \
    X(getMLEnable)                                                  \
    X(setFLEnable, "enable")                                        \
    X(getFLEnable)                                                  \
    X(setSmoothEnable, "enable")                                    \
    X(getSmoothEnable)                                              \
    X(setStreamEnable, "enable")                                    \
    X(getStreamStatus)                                              \
    X(takePhoto)                                                    \
    X(getRecordVedioStatus)                                         \
    X(recordVedioEnable, "rate")                                    \
    X(recordVedioDisable)                                           \
    X(startCameraCalibrate)                                         \
    X(startLineStructureCalibrate)                                  \
    X(startHandEyeCalibrate)                                        \
    X(triggerCameraCalibrateSeq, "index")                           \
    X(triggerLineStructureCalibrateSeq, "index", "exposure1", "exposure2") \
    X(triggerHandeyeCalibrateSeq, "index", "pose")                  \
    X(execCameraCalibrate)                                          \
    X(execLineStructureCalibrate)                                   \
    X(execHandEyeCalibrate)                                         \
    X(getCameraCalibrateStatus)                                     \
    X(getLineStructureCalibrateStatus)                              \
    X(getHandeyeCalibrateStatus)                                    \
    X(getCameraIntrinsics)                                          \
    X(getCameraDistortion)                                          \
    X(getLineStructureCalibrateResult)                              \
    X(getHandEyeCalibrateResult)                                    \
    X(getCameraCalibrateErrors)                                     \
    X(getLineStructureCalibrateErrors)                              \
    X(getLineStructureSystemErrors, "threshold")                    \
    X(getHandEyeCalibrateErrors)                                    \
    X(setWeldTemplate, "index")                                     \
    X(getWeldTemplate)                                              \
    X(getDetectIsOk)                                                \
    X(getCloudPlane)                                                \
    X(getCentralExtractionMethods)                                  \
    X(setCentralExtractionMethod, "method")                         \
    X(getCentralExtractionMethod)                                   \
    X(getWeldDetectMethods)                                         \
    X(setWeldDetectMethod, "method")                                \
    X(getWeldDetectMethod)                                          \
    X(addJobParameter, "id", "param")                               \
    X(activeJobParameter, "id")                                     \
    X(getActiveJob)                                                 \
    X(removeJobParameter, "id")                                     \
    X(getJobParameters)                                             \
    X(getJobParametersRange)                                        \
    X(getCentralPointPixelcoordinate)                               \
    X(getCentralPointCloud)                                         \
    X(getWeldTargetPixelcoordinate)                                 \
    X(getWeldTarget)                                                \
    X(getWeldFeature)                                               \
    X(toRobotBase, "points", "tcp_pose")                            \
    X(getWeldTargetFromRobotBase, "tcp_pose")                       \
    X(getWeldWidth)                                                 \
    X(getWeldDepth)                                                 \
    X(getWeldArea)

// The structured-light list; a camera "id" always comes first.
#define BRONTAL_VISION_STRUCTLIGHT_METHODS(X)          \
    X(openDlp, "enable")                               \
    X(triggerPhoto)                                    \
    X(getDlpStatus)                                    \
    X(setBrightness, "value")                          \
    X(getBrightness)                                   \
    X(getCameraMode, "id")                             \
    X(setExposure, "id", "exp")                        \
    X(getExposure, "id")                               \
    X(setGain, "id", "gain")                           \
    X(getGain, "id")                                   \
    X(setFrameRate, "id", "rate")                      \
    X(getFrameRate, "id")                              \
    X(startCameraCalibrate)                            \
    X(startBinocularCalibrate)                         \
    X(startHandEyeCalibrate)                           \
    X(triggerCameraCalibrateSeq, "index")              \
    X(triggerBinocularCalibrateSeq, "index")           \
    X(triggerHandeyeCalibrateSeq, "index", "pose")     \
    X(execCameraCalibrate)                             \
    X(execBinocularCalibrate)                          \
    X(execHandEyeCalibrate)                            \
    X(getCameraCalibrateStatus)                        \
    X(getBinocularCalibrateStatus)                     \
    X(getHandeyeCalibrateStatus)                       \
    X(getCameraIntrinsics)                             \
    X(getCameraDistortion)                             \
    X(getBinocularCalibrateResult)                     \
    X(getHandEyeCalibrateResult)                       \
    X(getCameraCalibrateErrors)                        \
    X(getBinocularCalibrateErrors)                     \
    X(getHandEyeCalibrateErrors)                       \
    X(setWeldTemplate, "index")                        \
    X(getWeldTemplate)                                 \
    X(getDetectIsOk)                                   \
    X(getWeldDetectMethods)                            \
    X(setWeldDetectMethod, "method")                   \
    X(getWeldDetectMethod)                             \
    X(addJobParameter, "id", "param")                  \
    X(activeJobParameter, "id")                        \
    X(removeJobParameter, "id")                        \
    X(getJobParameters)                                \
    X(getJobParametersRange)                           \
    X(getPointCloud)                                   \
    X(getCentralPointCloud)                            \
    X(recordPointCloud)                                \
    X(getWeldTarget)

// Every row here names at most one parameter, so BRONTAL_METHOD_COUNT gives 0 or 1 for each. A
// bare row such as reboot expands to an empty parameter list and an empty argument list, while a
// row such as setSerialNumber gives the single parameter a0 typed from the declaration's first
// argument.
#define BRONTAL_SENSOR_CONTROL_METHODS(X) \
    X(getVersion)                         \
    X(getSystemTime)                      \
    X(setSerialNumber, "sn")              \
    X(getSerialNumber)                    \
    X(getDeviceStatus)                    \
    X(installPack, "version")             \
    X(uninstallPack, "version")           \
    X(getPackList)                        \
    X(getUploadProcess, "name")           \
    X(dowloadFiles, "name")               \
    X(compressFiles, "name")              \
    X(reboot)
