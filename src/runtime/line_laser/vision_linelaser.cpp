// The daemon's bodies of the line-laser interface class: each operation
// forwards to the runtime behind d_, which the owner VisionLineLaserInternal
// creates and destroys.
#include "vision_linelaser.h"

#include "line_laser_weld_impl.h"

VisionLineLaser::~VisionLineLaser() = default;

int VisionLineLaser::openLaser(bool enable) {
    return lineLaserImpl(d_)->openLaser(enable);
}

bool VisionLineLaser::getLaserStatus() {
    return lineLaserImpl(d_)->getLaserStatus();
}

int VisionLineLaser::getLaserTime() {
    return lineLaserImpl(d_)->getLaserTime();
}

int VisionLineLaser::setBrightness(float value) {
    return lineLaserImpl(d_)->setBrightness(value);
}

float VisionLineLaser::getBrightness() {
    return lineLaserImpl(d_)->getBrightness();
}

int VisionLineLaser::setExposure(float exp) {
    return lineLaserImpl(d_)->setExposure(exp);
}

float VisionLineLaser::getExposure() {
    return lineLaserImpl(d_)->getExposure();
}

int VisionLineLaser::setGain(float gain) {
    return lineLaserImpl(d_)->setGain(gain);
}

float VisionLineLaser::getGain() {
    return lineLaserImpl(d_)->getGain();
}

float VisionLineLaser::getTemperature() {
    return lineLaserImpl(d_)->getTemperature();
}

int VisionLineLaser::setFrameRate(float rate) {
    return lineLaserImpl(d_)->setFrameRate(rate);
}

float VisionLineLaser::getFrameRate() {
    return lineLaserImpl(d_)->getFrameRate();
}

int VisionLineLaser::getSystemRate() {
    return lineLaserImpl(d_)->getSystemRate();
}

int VisionLineLaser::setMLEnable(bool enable) {
    return lineLaserImpl(d_)->setMLEnable(enable);
}

bool VisionLineLaser::getMLEnable() {
    return lineLaserImpl(d_)->getMLEnable();
}

int VisionLineLaser::setFLEnable(bool enable) {
    return lineLaserImpl(d_)->setFLEnable(enable);
}

bool VisionLineLaser::getFLEnable() {
    return lineLaserImpl(d_)->getFLEnable();
}

int VisionLineLaser::setSmoothEnable(bool enable) {
    return lineLaserImpl(d_)->setSmoothEnable(enable);
}

bool VisionLineLaser::getSmoothEnable() {
    return lineLaserImpl(d_)->getSmoothEnable();
}

int VisionLineLaser::setStreamEnable(bool enable) {
    return lineLaserImpl(d_)->setStreamEnable(enable);
}

bool VisionLineLaser::getStreamStatus() {
    return lineLaserImpl(d_)->getStreamStatus();
}

int VisionLineLaser::takePhoto() {
    return lineLaserImpl(d_)->takePhoto();
}

bool VisionLineLaser::getRecordVedioStatus() {
    return lineLaserImpl(d_)->getRecordVedioStatus();
}

int VisionLineLaser::recordVedioEnable(int rate) {
    return lineLaserImpl(d_)->recordVedioEnable(rate);
}

int VisionLineLaser::recordVedioDisable() {
    return lineLaserImpl(d_)->recordVedioDisable();
}

int VisionLineLaser::getCameraCalibrateStatus() {
    return lineLaserImpl(d_)->getCameraCalibrateStatus();
}

int VisionLineLaser::getLineStructureCalibrateStatus() {
    return lineLaserImpl(d_)->getLineStructureCalibrateStatus();
}

int VisionLineLaser::getHandeyeCalibrateStatus() {
    return lineLaserImpl(d_)->getHandeyeCalibrateStatus();
}

std::vector<double> VisionLineLaser::getCameraIntrinsics() {
    return lineLaserImpl(d_)->getCameraIntrinsics();
}

std::vector<double> VisionLineLaser::getCameraDistortion() {
    return lineLaserImpl(d_)->getCameraDistortion();
}

std::vector<double> VisionLineLaser::getLineStructureCalibrateResult() {
    return lineLaserImpl(d_)->getLineStructureCalibrateResult();
}

std::vector<double> VisionLineLaser::getHandEyeCalibrateResult() {
    return lineLaserImpl(d_)->getHandEyeCalibrateResult();
}

double VisionLineLaser::getCameraCalibrateErrors() {
    return lineLaserImpl(d_)->getCameraCalibrateErrors();
}

double VisionLineLaser::getLineStructureCalibrateErrors() {
    return lineLaserImpl(d_)->getLineStructureCalibrateErrors();
}

double VisionLineLaser::getLineStructureSystemErrors(double threshold) {
    return lineLaserImpl(d_)->getLineStructureSystemErrors(threshold);
}

double VisionLineLaser::getHandEyeCalibrateErrors() {
    return lineLaserImpl(d_)->getHandEyeCalibrateErrors();
}

int VisionLineLaser::setWeldTemplate(int index) {
    return lineLaserImpl(d_)->setWeldTemplate(index);
}

int VisionLineLaser::getWeldTemplate() {
    return lineLaserImpl(d_)->getWeldTemplate();
}

int VisionLineLaser::getDetectIsOk() {
    return lineLaserImpl(d_)->getDetectIsOk();
}

std::vector<std::vector<double>> VisionLineLaser::getCloudPlane() {
    return lineLaserImpl(d_)->getCloudPlane();
}

std::vector<std::vector<double>> VisionLineLaser::toRobotBase(const std::vector<std::vector<double>>& points,
                                                              const std::vector<double>& tcp_pose) {
    return lineLaserImpl(d_)->toRobotBase(points, tcp_pose);
}

std::vector<std::string> VisionLineLaser::getCentralExtractionMethods() {
    return lineLaserImpl(d_)->getCentralExtractionMethods();
}

int VisionLineLaser::setCentralExtractionMethod(const std::string& method) {
    return lineLaserImpl(d_)->setCentralExtractionMethod(method);
}

std::string VisionLineLaser::getCentralExtractionMethod() {
    return lineLaserImpl(d_)->getCentralExtractionMethod();
}

std::vector<std::string> VisionLineLaser::getWeldDetectMethods() {
    return lineLaserImpl(d_)->getWeldDetectMethods();
}

int VisionLineLaser::setWeldDetectMethod(const std::string& method) {
    return lineLaserImpl(d_)->setWeldDetectMethod(method);
}

std::string VisionLineLaser::getWeldDetectMethod() {
    return lineLaserImpl(d_)->getWeldDetectMethod();
}

int VisionLineLaser::addJobParameter(int id, const JobLineLaserParam& param) {
    return lineLaserImpl(d_)->addJobParameter(id, param);
}

int VisionLineLaser::activeJobParameter(int id) {
    return lineLaserImpl(d_)->activeJobParameter(id);
}

int VisionLineLaser::getActiveJob() {
    return lineLaserImpl(d_)->getActiveJob();
}

int VisionLineLaser::removeJobParameter(int id) {
    return lineLaserImpl(d_)->removeJobParameter(id);
}

std::map<int, JobLineLaserParam> VisionLineLaser::getJobParameters() {
    return lineLaserImpl(d_)->getJobParameters();
}

JobLineLaserParamRange VisionLineLaser::getJobParametersRange() {
    return lineLaserImpl(d_)->getJobParametersRange();
}

std::vector<std::vector<double>> VisionLineLaser::getCentralPointPixelcoordinate() {
    return lineLaserImpl(d_)->getCentralPointPixelcoordinate();
}

std::vector<std::vector<double>> VisionLineLaser::getCentralPointCloud() {
    return lineLaserImpl(d_)->getCentralPointCloud();
}

std::vector<double> VisionLineLaser::getWeldTargetPixelcoordinate() {
    return lineLaserImpl(d_)->getWeldTargetPixelcoordinate();
}

std::vector<double> VisionLineLaser::getWeldTarget() {
    return lineLaserImpl(d_)->getWeldTarget();
}

std::vector<std::vector<double>> VisionLineLaser::getWeldFeature() {
    return lineLaserImpl(d_)->getWeldFeature();
}

std::vector<double> VisionLineLaser::getWeldTargetFromRobotBase(const std::vector<double>& tcp_pose) {
    return lineLaserImpl(d_)->getWeldTargetFromRobotBase(tcp_pose);
}

double VisionLineLaser::getWeldWidth() {
    return lineLaserImpl(d_)->getWeldWidth();
}

double VisionLineLaser::getWeldDepth() {
    return lineLaserImpl(d_)->getWeldDepth();
}

double VisionLineLaser::getWeldArea() {
    return lineLaserImpl(d_)->getWeldArea();
}
