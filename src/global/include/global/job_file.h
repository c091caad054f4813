#pragma once

// Job parameter sets as files "job<number>.conf" in the work space's job
// directory: {"id": number, "params": {"alg": ..., "camera": ...}}.

#include <fstream>
#include <map>
#include <string>
#include <type_traits>

#include "core/core.h"
#include "global/json_file.h"

// The job number of a job file: a JSON number cut toward zero. Anything that
// is not a number, or lies outside int, raises the JSON library's error.
int jobNumberFromJson(const json& id);

// Replaces the file as a whole (see writeJsonFile); false when it could not
// be written, with the cause in `reason` when given.
template <typename T1>
bool saveJobParams(int id, const std::string& file_name, const T1& params, std::string* reason = nullptr) {
    return writeJsonFile(file_name, json{{"id", id}, {"params", params}}, reason);
}

// Reads one job file into `params`. The number inside the file, not its
// name, decides the job; a number already in the map keeps its entry (the
// result is still true). A file that cannot be read or parsed leaves the
// map as it was, logs an Error and gives false; it never throws.
template <typename T1, typename T2 = decltype(T1::alg)>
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
