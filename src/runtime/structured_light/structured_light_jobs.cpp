// Job parameter sets of the structured-light runtime: the table in memory and
// one file per job in <work space>/job. A job set is only kept and listed;
// nothing applies its values.
#include "core/core.h"
#include "global/global.h"
#include "global/job_file.h"
#include "structured_light_3D_weld_impl.h"

// Every operation leaves the table as the files are: an entry changes only
// once its file has changed, and a file that could not be changed keeps its
// entry. One lock over the whole operation, its file I/O included, so two
// clients never interleave a table change with the other's file change.

int VisionStructLightImpl::addJobParameter(int id, const JobStructLightParam& param) {
    std::lock_guard<std::mutex> lock(job_mtx_);
    return addJob(getWorkspace(), id, param, job_);
}

int VisionStructLightImpl::activeJobParameter(int id) {
    if (id == 0) {
        LOG_ERROR(kMainLogger, "Active job {} invalid, the number must start from 1", id);
        return -1;
    }
    std::lock_guard<std::mutex> lock(job_mtx_);
    // Not looked up: this mode applies nothing, it only remembers the number.
    act_job_ = id;
    LOG_INFO(kMainLogger, "Active Job {} successfull!", id);
    return 0;
}

int VisionStructLightImpl::removeJobParameter(int id) {
    std::lock_guard<std::mutex> lock(job_mtx_);
    return removeJobs(getWorkspace(), id, job_);
}

std::map<int, JobStructLightParam> VisionStructLightImpl::getJobParameters() {
    std::lock_guard<std::mutex> lock(job_mtx_);
    return loadAllJobs(getWorkspace(), job_);
}

JobStructLightParamRange VisionStructLightImpl::getJobParametersRange() {
    JobStructLightParamRange range;
    range.alg_range = StereoWeldDetecParamsRange{
        1, 10,     // plate thickness
        1, 10,     // plane thickness
        1, 10,     // weld search distance
        0, 1,      // grid voxel size
        0.01, 0.1, // plane coverage
        -1000, 1000,  // limit_min and limit_max alike
        1, 20,     // SOR filter number
        1, 10,     // SOR filter threshold
    };
    return range;
}
