// Job parameter sets of the line-laser runtime: the table and its files
// (parts/job_table.h), activation onto the camera and the pipeline, and the
// allowed values of a job.
#include "core/core.h"
#include "line_laser_weld_impl.h"

// Storage, id checks and return codes all come from the job table. Adding a job does not activate
// it.
int VisionLineLaserImpl::addJobParameter(int id, const JobLineLaserParam& param) {
    return jobs_.add(id, param);
}

int VisionLineLaserImpl::activeJobParameter(int id) {
    return jobs_.activate(id);
}

// Order: camera exposure and gain first, narrowed to float, then the detection parameters into the
// pipeline. The status returns of setExposure and setGain are not looked at here.
void VisionLineLaserImpl::applyJob(int id, const JobLineLaserParam& job) {
    const WeldDetectParams& alg = job.alg;
    setExposure(static_cast<float>(job.camera.exposure));
    setGain(static_cast<float>(job.camera.gain));
    pipeline_->apply(alg);
    LOG_INFO(kMainLogger, "Active job {} parameter successfull!", id);
    // Logs every value just applied, so a log shows which parameters were active for a job id.
    LOG_INFO(kMainLogger,
             "Job {} parameter exposure:{} gain:{} center extract:{} extract method:{} w:{} L1:{} L2:{} L3:{} L4:{} "
             "high:{} angle_min:{} angle_max:{}  ",
             id, job.camera.exposure, job.camera.gain, alg.center_extract_method, alg.weld_detect_method, alg.w,
             alg.l1, alg.l2, alg.l3, alg.l4, alg.high, alg.angle_min, alg.angle_max);
}

int VisionLineLaserImpl::getActiveJob() {
    return jobs_.active();
}

int VisionLineLaserImpl::removeJobParameter(int id) {
    return jobs_.remove(id);
}

std::map<int, JobLineLaserParam> VisionLineLaserImpl::getJobParameters() {
    return jobs_.all();
}

// Only the method name sets are filled from the pipeline. Every other field keeps
// JobLineLaserParamRange's default values.
JobLineLaserParamRange VisionLineLaserImpl::getJobParametersRange() {
    JobLineLaserParamRange range;
    range.alg_range.center_extract_methods = pipeline_->centreMethods();
    range.alg_range.weld_detect_methods = pipeline_->detectMethods();
    return range;
}
