// The job files' reading and writing for the two job records, instantiated
// here beside the records' JSON form so that the runtimes' job code and the
// job-file module in src/global see neither the JSON form nor the JSON
// library's whole header.
#include <cmath>
#include <exception>
#include <fstream>
#include <map>
#include <string>
#include <type_traits>

#include "core/core.h"
#include "global/job_file.h"
#include "global/json_file.h"
#include "io/rpc/json_type.h"

namespace {

// The job number of a job file: a JSON number cut toward zero. Anything that
// is not a number, or lies outside int, raises the JSON library's error.
int jobNumberFromJson(const json& id) {
    if (!id.is_number()) {
        return id.get<int>();  // the library's type error
    }
    const double number = std::trunc(id.get<double>());
    if (!(number >= -2147483648.0 && number <= 2147483647.0)) {
        throw json::out_of_range::create(406, "job number out of range: " + id.dump(), &id);
    }
    return id.is_number_float() ? static_cast<int>(number) : static_cast<int>(id.get<long long>());
}

}  // namespace

template <typename T1>
bool saveJobParams(int id, const std::string& file_name, const T1& params, std::string* reason) {
    return writeJsonFile(file_name, json{{"id", id}, {"params", params}}, reason);
}

template <typename T1, typename T2>
bool loadJobParams(const std::string& file_name, std::map<int, T1>& params) {
    static_assert(std::is_same_v<T2, decltype(T1::alg)>, "T2 is the job's algorithm record");
    std::ifstream in(file_name);
    if (!in.is_open()) {
        LOG_WARNING(kMainLogger, "Open Job parameter file failed");
    }
    try {
        const json document = json::parse(in, nullptr, true, false);
        T1 job;
        const int id = jobNumberFromJson(document.at("id"));
        document.at("params").at("alg").get_to(job.alg);
        document.at("params").at("camera").get_to(job.camera);
        params.emplace(id, job);
        return true;
    } catch (const std::exception& e) {
        // JSON errors, and the stream's own failure when the name is a
        // directory: a stray entry must not end the job listing.
        LOG_ERROR(kMainLogger, "Parse Job parameter failed. error message: {} ", e.what());
        return false;
    }
}

template bool saveJobParams<JobLineLaserParam>(int, const std::string&, const JobLineLaserParam&, std::string*);
template bool saveJobParams<JobStructLightParam>(int, const std::string&, const JobStructLightParam&, std::string*);
template bool loadJobParams<JobLineLaserParam, WeldDetectParams>(const std::string&,
                                                                 std::map<int, JobLineLaserParam>&);
template bool loadJobParams<JobStructLightParam, StereoWeldDetecParams>(const std::string&,
                                                                        std::map<int, JobStructLightParam>&);
