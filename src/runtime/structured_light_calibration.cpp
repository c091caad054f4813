// Camera, stereo and hand-eye calibration. Not yet built: every operation
// reports failure and every result is empty.
#include "runtime/structured_light_3D_weld_impl.h"

int VisionStructLightImpl::startCameraCalibrate() {
    return -1;
}

int VisionStructLightImpl::startBinocularCalibrate() {
    return -1;
}

int VisionStructLightImpl::startHandEyeCalibrate() {
    return -1;
}

int VisionStructLightImpl::triggerCameraCalibrateSeq(int /*index*/) {
    return -1;
}

int VisionStructLightImpl::triggerBinocularCalibrateSeq(int /*index*/) {
    return -1;
}

int VisionStructLightImpl::triggerHandeyeCalibrateSeq(int /*index*/, const std::vector<double>& /*pose*/) {
    return -1;
}

int VisionStructLightImpl::execCameraCalibrate() {
    return -1;
}

int VisionStructLightImpl::execBinocularCalibrate() {
    return -1;
}

int VisionStructLightImpl::execHandEyeCalibrate() {
    return -1;
}

int VisionStructLightImpl::getCameraCalibrateStatus() {
    return -1;
}

int VisionStructLightImpl::getBinocularCalibrateStatus() {
    return -1;
}

int VisionStructLightImpl::getHandeyeCalibrateStatus() {
    return -1;
}

std::vector<double> VisionStructLightImpl::getCameraIntrinsics() {
    return {};
}

std::vector<double> VisionStructLightImpl::getCameraDistortion() {
    return {};
}

std::vector<double> VisionStructLightImpl::getBinocularCalibrateResult() {
    return {};
}

std::vector<double> VisionStructLightImpl::getHandEyeCalibrateResult() {
    return {};
}

double VisionStructLightImpl::getCameraCalibrateErrors() {
    return 0.0;
}

double VisionStructLightImpl::getBinocularCalibrateErrors() {
    return 0.0;
}

double VisionStructLightImpl::getHandEyeCalibrateErrors() {
    return 0.0;
}
