#include "support/fake_vision_linelaser.h"

namespace {
// d_ must point to a FakeRuntime; the cast is not checked.
FakeRuntime& rt(void* d) { return *static_cast<FakeRuntime*>(d); }
}  // namespace

VisionLineLaser::~VisionLineLaser() = default;

int VisionLineLaser::openLaser(bool enable) {
    rt(d_).record(enable ? "openLaser(true)" : "openLaser(false)");
    rt(d_).laser = enable;
    return 0;
}
bool VisionLineLaser::getLaserStatus() { rt(d_).record("getLaserStatus"); return rt(d_).laser; }
int VisionLineLaser::getLaserTime() { rt(d_).record("getLaserTime"); return rt(d_).laser_time; }
int VisionLineLaser::setExposure(float exp) {
    // The exposure is logged truncated but stored in full. For example, 12.7 is logged as
    // setExposure(12) and stored as 12.7.
    rt(d_).record("setExposure(" + std::to_string(static_cast<int>(exp)) + ")");
    rt(d_).exposure = exp;
    return 0;
}
float VisionLineLaser::getExposure() { rt(d_).record("getExposure"); return rt(d_).exposure; }
float VisionLineLaser::getTemperature() { rt(d_).record("getTemperature"); return rt(d_).temperature; }
int VisionLineLaser::startHandEyeCalibrate() { rt(d_).record("startHandEyeCalibrate"); return 0; }
// The index and the pose go to parallel lists. poses is also appended to by
// getWeldTargetFromRobotBase, so both methods share that one list.
int VisionLineLaser::triggerHandeyeCalibrateSeq(int index, const std::vector<double>& pose) {
    rt(d_).record("triggerHandeyeCalibrateSeq");
    rt(d_).trigger_indexes.push_back(index);
    rt(d_).poses.push_back(pose);
    return 0;
}
int VisionLineLaser::execHandEyeCalibrate() { rt(d_).record("execHandEyeCalibrate"); return 0; }
int VisionLineLaser::getHandeyeCalibrateStatus() { rt(d_).record("getHandeyeCalibrateStatus"); return rt(d_).handeye_status; }
std::vector<double> VisionLineLaser::getHandEyeCalibrateResult() { rt(d_).record("getHandEyeCalibrateResult"); return rt(d_).handeye_result; }
double VisionLineLaser::getHandEyeCalibrateErrors() { rt(d_).record("getHandEyeCalibrateErrors"); return rt(d_).handeye_error; }
int VisionLineLaser::getDetectIsOk() { rt(d_).record("getDetectIsOk"); return rt(d_).detect_ok; }
// Id 0 returns -1 and leaves the active job unchanged. Any other id becomes active and returns 0;
// for example, 3 sets active_job to 3.
int VisionLineLaser::activeJobParameter(int id) {
    rt(d_).record("activeJobParameter(" + std::to_string(id) + ")");
    if (id != 0) rt(d_).active_job = id;
    return id == 0 ? -1 : 0;
}
int VisionLineLaser::getActiveJob() { rt(d_).record("getActiveJob"); return rt(d_).active_job; }
std::vector<double> VisionLineLaser::getWeldTarget() { rt(d_).record("getWeldTarget"); return rt(d_).target; }
std::vector<double> VisionLineLaser::getWeldTargetFromRobotBase(const std::vector<double>& tcp_pose) {
    rt(d_).record("getWeldTargetFromRobotBase");
    rt(d_).poses.push_back(tcp_pose);
    return rt(d_).base_target;
}
