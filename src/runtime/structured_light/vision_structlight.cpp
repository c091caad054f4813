// The daemon's bodies of the structured-light interface class: each operation
// forwards to the runtime behind d_, which the owner VisionStructLightInternal
// creates and destroys.
#include "vision_structlight.h"

#include "structured_light_3D_weld_impl.h"

VisionStructLight::~VisionStructLight() = default;

int VisionStructLight::openDlp(bool enable) {
    return structLightImpl(d_)->openDlp(enable);
}

int VisionStructLight::triggerPhoto() {
    return structLightImpl(d_)->triggerPhoto();
}

bool VisionStructLight::getDlpStatus() {
    return structLightImpl(d_)->getDlpStatus();
}

int VisionStructLight::setBrightness(float value) {
    return structLightImpl(d_)->setBrightness(value);
}

float VisionStructLight::getBrightness() {
    return structLightImpl(d_)->getBrightness();
}

CameraMode VisionStructLight::getCameraMode(const std::string& id) {
    return structLightImpl(d_)->getCameraMode(id);
}

int VisionStructLight::setExposure(const std::string& id, float exp) {
    return structLightImpl(d_)->setExposure(id, exp);
}

float VisionStructLight::getExposure(const std::string& id) {
    return structLightImpl(d_)->getExposure(id);
}

int VisionStructLight::setGain(const std::string& id, float gain) {
    return structLightImpl(d_)->setGain(id, gain);
}

float VisionStructLight::getGain(const std::string& id) {
    return structLightImpl(d_)->getGain(id);
}

int VisionStructLight::setFrameRate(const std::string& id, float rate) {
    return structLightImpl(d_)->setFrameRate(id, rate);
}

float VisionStructLight::getFrameRate(const std::string& id) {
    return structLightImpl(d_)->getFrameRate(id);
}

int VisionStructLight::startCameraCalibrate() {
    return structLightImpl(d_)->startCameraCalibrate();
}

int VisionStructLight::startBinocularCalibrate() {
    return structLightImpl(d_)->startBinocularCalibrate();
}

int VisionStructLight::startHandEyeCalibrate() {
    return structLightImpl(d_)->startHandEyeCalibrate();
}

int VisionStructLight::triggerCameraCalibrateSeq(int index) {
    return structLightImpl(d_)->triggerCameraCalibrateSeq(index);
}

int VisionStructLight::triggerBinocularCalibrateSeq(int index) {
    return structLightImpl(d_)->triggerBinocularCalibrateSeq(index);
}

int VisionStructLight::triggerHandeyeCalibrateSeq(int index, const std::vector<double>& pose) {
    return structLightImpl(d_)->triggerHandeyeCalibrateSeq(index, pose);
}

int VisionStructLight::execCameraCalibrate() {
    return structLightImpl(d_)->execCameraCalibrate();
}

int VisionStructLight::execBinocularCalibrate() {
    return structLightImpl(d_)->execBinocularCalibrate();
}

int VisionStructLight::execHandEyeCalibrate() {
    return structLightImpl(d_)->execHandEyeCalibrate();
}

int VisionStructLight::getCameraCalibrateStatus() {
    return structLightImpl(d_)->getCameraCalibrateStatus();
}

int VisionStructLight::getBinocularCalibrateStatus() {
    return structLightImpl(d_)->getBinocularCalibrateStatus();
}

int VisionStructLight::getHandeyeCalibrateStatus() {
    return structLightImpl(d_)->getHandeyeCalibrateStatus();
}

std::vector<double> VisionStructLight::getCameraIntrinsics() {
    return structLightImpl(d_)->getCameraIntrinsics();
}

std::vector<double> VisionStructLight::getCameraDistortion() {
    return structLightImpl(d_)->getCameraDistortion();
}

std::vector<double> VisionStructLight::getBinocularCalibrateResult() {
    return structLightImpl(d_)->getBinocularCalibrateResult();
}

std::vector<double> VisionStructLight::getHandEyeCalibrateResult() {
    return structLightImpl(d_)->getHandEyeCalibrateResult();
}

double VisionStructLight::getCameraCalibrateErrors() {
    return structLightImpl(d_)->getCameraCalibrateErrors();
}

double VisionStructLight::getBinocularCalibrateErrors() {
    return structLightImpl(d_)->getBinocularCalibrateErrors();
}

double VisionStructLight::getHandEyeCalibrateErrors() {
    return structLightImpl(d_)->getHandEyeCalibrateErrors();
}

int VisionStructLight::setWeldTemplate(int index) {
    return structLightImpl(d_)->setWeldTemplate(index);
}

int VisionStructLight::getWeldTemplate() {
    return structLightImpl(d_)->getWeldTemplate();
}

int VisionStructLight::getDetectIsOk() {
    return structLightImpl(d_)->getDetectIsOk();
}

std::vector<std::string> VisionStructLight::getWeldDetectMethods() {
    return structLightImpl(d_)->getWeldDetectMethods();
}

int VisionStructLight::setWeldDetectMethod(const std::string& method) {
    return structLightImpl(d_)->setWeldDetectMethod(method);
}

std::string VisionStructLight::getWeldDetectMethod() {
    return structLightImpl(d_)->getWeldDetectMethod();
}

int VisionStructLight::addJobParameter(int id, const JobStructLightParam& param) {
    return structLightImpl(d_)->addJobParameter(id, param);
}

int VisionStructLight::activeJobParameter(int id) {
    return structLightImpl(d_)->activeJobParameter(id);
}

int VisionStructLight::removeJobParameter(int id) {
    return structLightImpl(d_)->removeJobParameter(id);
}

std::map<int, JobStructLightParam> VisionStructLight::getJobParameters() {
    return structLightImpl(d_)->getJobParameters();
}

JobStructLightParamRange VisionStructLight::getJobParametersRange() {
    return structLightImpl(d_)->getJobParametersRange();
}

std::vector<std::vector<double>> VisionStructLight::getPointCloud() {
    return structLightImpl(d_)->getPointCloud();
}

std::vector<std::vector<double>> VisionStructLight::getCentralPointCloud() {
    return structLightImpl(d_)->getCentralPointCloud();
}

int VisionStructLight::recordPointCloud() {
    return structLightImpl(d_)->recordPointCloud();
}

std::vector<std::vector<double>> VisionStructLight::getWeldTarget() {
    return structLightImpl(d_)->getWeldTarget();
}
