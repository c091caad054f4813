// Job parameter sets of the line-laser runtime: the table in memory, one file
// per job in <work space>/job, activation onto the camera and the vision
// library, and the allowed values of a job.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/core.h"
#include "global/global.h"
#include "global/job_file.h"
#include "line_laser_weld_impl.h"

namespace fs = std::filesystem;

// Every operation leaves the table as the files are: an entry changes only
// once its file has changed, and a file that could not be changed keeps its
// entry.

int VisionLineLaserImpl::addJobParameter(int id, const JobLineLaserParam& param) {
    std::lock_guard<std::mutex> lock(job_mtx_);
    return addJob(getWorkspace(), id, param, job_);
}

int VisionLineLaserImpl::activeJobParameter(int id) {
    if (id == 0) {
        LOG_ERROR(kMainLogger, "Active job {} invalid, the number must start from 1", id);
        return -1;
    }
    std::lock_guard<std::mutex> lock(job_mtx_);
    const std::string path = jobFile(getWorkspace(), id);
    if (job_.count(id) == 0 && fs::exists(path)) {
        // A job stored before a restart is not in the table yet: its file
        // comes first, so a default entry never shadows it. Only the job of
        // this number is taken from it.
        std::map<int, JobLineLaserParam> stored;
        if (!loadJobParams(path, stored)) {
            // The defaults in its place would report a job active that is not.
            LOG_ERROR(kMainLogger, "Active job {} failed, {} could not be read", id, path);
            return -1;
        }
        const auto found = stored.find(id);
        if (found != stored.end()) {
            job_.emplace(id, found->second);
        }
    }
    act_job_ = id;
    const JobLineLaserParam job = job_[id];  // defaults when there is no stored job
    const WeldDetectParams& alg = job.alg;

    // Applied every time, also to the job that is already active.
    setExposure(static_cast<float>(job.camera.exposure));
    setGain(static_cast<float>(job.camera.gain));
    {
        std::lock_guard<std::mutex> alg_lock(alg_mtx_);
        alg_center_extractor_->setMethod(alg.center_extract_method);
        alg_weld_detector_->setMethod(alg.weld_detect_method);
        WeldDetectAttr attr;
        attr.l1 = alg.l1;
        attr.l2 = alg.l2;
        attr.l3 = alg.l3;
        attr.l4 = alg.l4;
        attr.high = alg.high;
        attr.w = alg.w;
        attr.gap = 1.0F;
        attr.angle_min = alg.angle_min;
        attr.angle_max = alg.angle_max;
        alg_weld_detector_->setAttribute(attr);
    }
    LOG_INFO(kMainLogger, "Active job {} parameter successfull!", id);
    LOG_INFO(kMainLogger,
             "Job {} parameter exposure:{} gain:{} center extract:{} extract method:{} w:{} L1:{} L2:{} L3:{} L4:{} "
             "high:{} angle_min:{} angle_max:{}  ",
             id, job.camera.exposure, job.camera.gain, alg.center_extract_method, alg.weld_detect_method, alg.w,
             alg.l1, alg.l2, alg.l3, alg.l4, alg.high, alg.angle_min, alg.angle_max);
    return 0;
}

int VisionLineLaserImpl::getActiveJob() {
    std::lock_guard<std::mutex> lock(job_mtx_);
    return act_job_;
}

int VisionLineLaserImpl::removeJobParameter(int id) {
    std::lock_guard<std::mutex> lock(job_mtx_);
    return removeJobs(getWorkspace(), id, job_);
}

std::map<int, JobLineLaserParam> VisionLineLaserImpl::getJobParameters() {
    std::lock_guard<std::mutex> lock(job_mtx_);
    return loadAllJobs(getWorkspace(), job_);
}

JobLineLaserParamRange VisionLineLaserImpl::getJobParametersRange() {
    JobLineLaserParamRange range;
    range.alg_range.center_extract_methods = alg_center_extractor_->getSupportNames();
    range.alg_range.weld_detect_methods = alg_weld_detector_->getSupportNames();
    return range;
}
