#pragma once

// The structured-light mode's public interface, shared by the daemon and the
// client library. Each side gives the operations its own bodies: the daemon
// forwards them to its runtime, the client library turns each into one remote
// call. The class has no virtual operations, so both sides keep one layout.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "type_def.h"

class VisionStructLight {
public:
    VisionStructLight() : d_(nullptr) {}
    ~VisionStructLight();
    VisionStructLight(const VisionStructLight&) = delete;
    VisionStructLight& operator=(const VisionStructLight&) = delete;

    // A camera id is an alias of the left ("l", "L", "left", "Left", "LEFT")
    // or the right camera ("r", "R", "right", "Right", "RIGHT"), or a camera
    // identifier.
    int openDlp(bool enable);
    int triggerPhoto();
    bool getDlpStatus();
    int setBrightness(float value);
    float getBrightness();
    CameraMode getCameraMode(const std::string& id);
    int setExposure(const std::string& id, float exp);
    float getExposure(const std::string& id);
    int setGain(const std::string& id, float gain);
    float getGain(const std::string& id);
    int setFrameRate(const std::string& id, float rate);
    float getFrameRate(const std::string& id);
    int startCameraCalibrate();
    int startBinocularCalibrate();
    int startHandEyeCalibrate();
    int triggerCameraCalibrateSeq(int index);
    int triggerBinocularCalibrateSeq(int index);
    int triggerHandeyeCalibrateSeq(int index, const std::vector<double>& pose);
    int execCameraCalibrate();
    int execBinocularCalibrate();
    int execHandEyeCalibrate();
    int getCameraCalibrateStatus();
    int getBinocularCalibrateStatus();
    int getHandeyeCalibrateStatus();
    std::vector<double> getCameraIntrinsics();
    std::vector<double> getCameraDistortion();
    std::vector<double> getBinocularCalibrateResult();
    std::vector<double> getHandEyeCalibrateResult();
    double getCameraCalibrateErrors();
    double getBinocularCalibrateErrors();
    double getHandEyeCalibrateErrors();
    int setWeldTemplate(int index);
    int getWeldTemplate();
    int getDetectIsOk();
    std::vector<std::string> getWeldDetectMethods();
    int setWeldDetectMethod(const std::string& method);
    std::string getWeldDetectMethod();
    int addJobParameter(int id, const JobStructLightParam& param);
    int activeJobParameter(int id);
    int removeJobParameter(int id);
    std::map<int, JobStructLightParam> getJobParameters();
    JobStructLightParamRange getJobParametersRange();
    std::vector<std::vector<double>> getPointCloud();
    std::vector<std::vector<double>> getCentralPointCloud();
    int recordPointCloud();
    std::vector<std::vector<double>> getWeldTarget();

protected:
    // The side's implementation object: the daemon's runtime, or the client
    // library's connection.
    void* d_;
};

using VisionStructLightPtr = std::shared_ptr<VisionStructLight>;
