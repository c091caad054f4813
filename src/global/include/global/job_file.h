#pragma once

// Job parameter sets as files "job<number>.conf" in the work space's job
// directory: {"id": number, "params": {"alg": ..., "camera": ...}}.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "type_def.h"

// <work space>/job, where both runtimes keep their job files.
std::string jobDirectory(const std::string& workspace);
// <work space>/job/job<number>.conf.
std::string jobFile(const std::string& workspace, int id);
// The job files (extension exactly ".conf") of the job directory in the
// order the listing gives. A directory that cannot be read (missing, no
// descriptor left) raises the file-system error to the caller, after an
// Error line.
std::vector<std::filesystem::path> jobFiles(const std::string& workspace);

// Writing and reading one job file, for the two job records
// (JobLineLaserParam, JobStructLightParam) only: they are defined and
// instantiated beside the records' JSON form (brontal_job_records), so that
// the job code here and in the runtimes needs neither that form nor the
// JSON library's whole header.

// Replaces the file as a whole (see writeJsonFile); false when it could not
// be written, with the cause in `reason` when given.
template <typename T1>
bool saveJobParams(int id, const std::string& file_name, const T1& params, std::string* reason = nullptr);

// Reads one job file into `params`. The number inside the file, not its
// name, decides the job: a JSON number cut toward zero; anything that is not
// a number, or lies outside int, is a parse error. A number already in the
// map keeps its entry (the result is still true). A file that cannot be read
// or parsed leaves the map as it was, logs an Error and gives false; it
// never throws.
template <typename T1, typename T2 = decltype(T1::alg)>
bool loadJobParams(const std::string& file_name, std::map<int, T1>& params);

bool removeJobParams(const std::string& file_name);

// Stores a job set: its file first, then the table. Number 0 is refused
// (-1): removal takes it for every job. A set that could not be saved is
// refused (-1, an Error with the cause) and the table keeps what it had: a
// job kept in memory only would be gone after a restart without a word. 0
// when stored. The caller holds the table's lock.
template <typename Job>
int addJob(const std::string& workspace, int id, const Job& param, std::map<int, Job>& jobs) {
    if (id == 0) {
        LOG_ERROR(kMainLogger, "Add job {} invalid, the number must start from 1", id);
        return -1;
    }
    const std::string path = jobFile(workspace, id);
    std::string reason;
    if (!saveJobParams(id, path, param, &reason)) {
        LOG_ERROR(kMainLogger, "Add Job {} failed, {} not saved: {}", id, path, reason);
        return -1;
    }
    jobs[id] = param;
    LOG_INFO(kMainLogger, "Add Job {} successfull!", id);
    return 0;
}

// Removal of job sets, the same in both runtimes: the table changes only
// once the files have. Number 0 removes every job file (one Info line each)
// and empties the table; the jobs whose files could not be removed are read
// back into it and the result is -3, else 0. Any other number: -2 with an
// Error when the table has no such job (its file stays); -3 when its file
// could not be removed (the job stays, unless the file was already gone);
// 0 when removed. The caller holds the table's lock.
template <typename Job>
int removeJobs(const std::string& workspace, int id, std::map<int, Job>& jobs) {
    if (id == 0) {
        std::vector<std::string> kept;
        for (const auto& file : jobFiles(workspace)) {
            const std::string name = file.filename().string();
            const std::string path = jobDirectory(workspace) + "/" + name;
            errno = 0;
            if (removeJobParams(path) || errno == ENOENT) {
                LOG_INFO(kMainLogger, "Remove {} successfull!", name);
            } else {
                LOG_ERROR(kMainLogger, "Remove {} failed: {}", name, std::strerror(errno));
                kept.push_back(path);
            }
        }
        jobs.clear();
        if (kept.empty()) {
            return 0;
        }
        for (const auto& path : kept) {
            loadJobParams(path, jobs);
        }
        return -3;
    }
    const auto entry = jobs.find(id);
    if (entry == jobs.end()) {
        LOG_ERROR(kMainLogger, "Remove job failed, because job {} not exist!", id);
        return -2;
    }
    const std::string path = jobFile(workspace, id);
    errno = 0;
    if (!removeJobParams(path)) {
        const int error = errno;
        if (error != ENOENT) {
            LOG_ERROR(kMainLogger, "Remove Job {} failed, {} could not be removed: {}", id, path, std::strerror(error));
            return -3;
        }
        jobs.erase(entry);
        LOG_ERROR(kMainLogger, "Remove Job {} failed,because {} not exist.", id, path);
        return -3;
    }
    jobs.erase(entry);
    LOG_INFO(kMainLogger, "Remove Job {} successfull!", id);
    return 0;
}

// Reads every job file into the table (see loadJobParams: a job in the
// table keeps its entry) and returns a copy. The caller holds the lock.
template <typename Job>
std::map<int, Job> loadAllJobs(const std::string& workspace, std::map<int, Job>& jobs) {
    for (const auto& file : jobFiles(workspace)) {
        loadJobParams(jobDirectory(workspace) + "/" + file.filename().string(), jobs);
    }
    return jobs;
}
