#pragma once

// The line-laser mode's public interface, shared by the daemon and the client
// library. Each side gives the operations its own bodies: the daemon forwards
// them to its runtime, the client library turns each into one remote call.
// The class has no virtual operations, so both sides keep one layout.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "type_def.h"

class VisionLineLaser {
public:
    VisionLineLaser() : d_(nullptr) {}
    ~VisionLineLaser();
    VisionLineLaser(const VisionLineLaser&) = delete;
    VisionLineLaser& operator=(const VisionLineLaser&) = delete;

    int openLaser(bool enable);
    bool getLaserStatus();
    int getLaserTime();
    int setBrightness(float value);
    float getBrightness();
    int setExposure(float exp);
    float getExposure();
    int setGain(float gain);
    float getGain();
    float getTemperature();
    int setFrameRate(float rate);
    float getFrameRate();
    int getSystemRate();
    int setMLEnable(bool enable);
    bool getMLEnable();
    int setFLEnable(bool enable);
    bool getFLEnable();
    int setSmoothEnable(bool enable);
    bool getSmoothEnable();
    int setStreamEnable(bool enable);
    bool getStreamStatus();
    int takePhoto();
    bool getRecordVedioStatus();
    int recordVedioEnable(int rate);
    int recordVedioDisable();
    int startCameraCalibrate();
    int startLineStructureCalibrate();
    int startHandEyeCalibrate();
    int triggerCameraCalibrateSeq(int index);
    int triggerLineStructureCalibrateSeq(int index, float exposure1, float exposure2);
    int triggerHandeyeCalibrateSeq(int index, const std::vector<double>& pose);
    int execCameraCalibrate();
    int execLineStructureCalibrate();
    int execHandEyeCalibrate();
    int getCameraCalibrateStatus();
    int getLineStructureCalibrateStatus();
    int getHandeyeCalibrateStatus();
    std::vector<double> getCameraIntrinsics();
    std::vector<double> getCameraDistortion();
    std::vector<double> getLineStructureCalibrateResult();
    std::vector<double> getHandEyeCalibrateResult();
    double getCameraCalibrateErrors();
    double getLineStructureCalibrateErrors();
    double getLineStructureSystemErrors(double threshold);
    double getHandEyeCalibrateErrors();
    int setWeldTemplate(int index);
    int getWeldTemplate();
    int getDetectIsOk();
    std::vector<std::vector<double>> getCloudPlane();
    std::vector<std::vector<double>> toRobotBase(const std::vector<std::vector<double>>& points,
                                                 const std::vector<double>& tcp_pose);
    std::vector<std::string> getCentralExtractionMethods();
    int setCentralExtractionMethod(const std::string& method);
    std::string getCentralExtractionMethod();
    std::vector<std::string> getWeldDetectMethods();
    int setWeldDetectMethod(const std::string& method);
    std::string getWeldDetectMethod();
    int addJobParameter(int id, const JobLineLaserParam& param);
    int activeJobParameter(int id);
    int getActiveJob();
    int removeJobParameter(int id);
    std::map<int, JobLineLaserParam> getJobParameters();
    JobLineLaserParamRange getJobParametersRange();
    std::vector<std::vector<double>> getCentralPointPixelcoordinate();
    std::vector<std::vector<double>> getCentralPointCloud();
    std::vector<double> getWeldTargetPixelcoordinate();
    std::vector<double> getWeldTarget();
    std::vector<std::vector<double>> getWeldFeature();
    std::vector<double> getWeldTargetFromRobotBase(const std::vector<double>& tcp_pose);
    double getWeldWidth();
    double getWeldDepth();
    double getWeldArea();

protected:
    // The implementation behind the operations: the daemon's runtime, or the
    // client library's remote-call object. Set by whoever creates the object.
    void* d_;
};

using VisionLineLaserPtr = std::shared_ptr<VisionLineLaser>;
