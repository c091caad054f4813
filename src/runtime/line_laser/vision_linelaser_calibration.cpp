// The daemon's bodies of the calibration-run operations of the line-laser
// interface class, forwarded to the runtime like all others.
#include "vision_linelaser.h"

#include "line_laser_weld_impl.h"

int VisionLineLaser::startCameraCalibrate() {
    return lineLaserImpl(d_)->startCameraCalibrate();
}

int VisionLineLaser::startLineStructureCalibrate() {
    return lineLaserImpl(d_)->startLineStructureCalibrate();
}

int VisionLineLaser::startHandEyeCalibrate() {
    return lineLaserImpl(d_)->startHandEyeCalibrate();
}

int VisionLineLaser::triggerCameraCalibrateSeq(int index) {
    return lineLaserImpl(d_)->triggerCameraCalibrateSeq(index);
}

int VisionLineLaser::triggerLineStructureCalibrateSeq(int index, float exposure1, float exposure2) {
    // The runtime takes the exposures as double; the widening is exact.
    return lineLaserImpl(d_)->triggerLineStructureCalibrateSeq(index, static_cast<double>(exposure1),
                                                               static_cast<double>(exposure2));
}

int VisionLineLaser::triggerHandeyeCalibrateSeq(int index, const std::vector<double>& pose) {
    return lineLaserImpl(d_)->triggerHandeyeCalibrateSeq(index, pose);
}

int VisionLineLaser::execCameraCalibrate() {
    return lineLaserImpl(d_)->execCameraCalibrate();
}

int VisionLineLaser::execLineStructureCalibrate() {
    return lineLaserImpl(d_)->execLineStructureCalibrate();
}

int VisionLineLaser::execHandEyeCalibrate() {
    return lineLaserImpl(d_)->execHandEyeCalibrate();
}
