// Job parameter sets of the structured-light runtime: the table and its files
// (parts/job_table.h). A job set is only kept and listed; nothing applies its
// values.
#include "core/core.h"
#include "global/global.h"
#include "structured_light_3D_weld_impl.h"

// Not looked up on activation: this mode applies nothing, it only remembers
// the number.

int VisionStructLightImpl::addJobParameter(int id, const JobStructLightParam& param) {
    return jobs_.add(id, param);
}

int VisionStructLightImpl::activeJobParameter(int id) {
    return jobs_.activate(id);
}

int VisionStructLightImpl::removeJobParameter(int id) {
    return jobs_.remove(id);
}

std::map<int, JobStructLightParam> VisionStructLightImpl::getJobParameters() {
    return jobs_.all();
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
