#pragma once
// A runtime's job parameter sets: the table in memory, one file per job in
// <work space>/job (global/job_file.h), and the number of the active job.
//
// Invariant, under the table's own mutex for the whole of each operation
// (file I/O and the activation included): every entry has its file in the
// job directory with the same content, unless the file was changed on disk
// since; an entry changes only once its file has changed, and a file that
// could not be changed keeps its entry. Two clients never interleave a
// table change with the other's file change.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/core.h"
#include "global/job_file.h"

template <typename Job>
class JobTable {
public:
    // Puts job `id` to work (its values from the table, the defaults when
    // there is none); runs under the table's lock.
    using Activation = std::function<void(int id, const Job& job)>;

    // Without an activation a job is only kept and listed: activating one
    // remembers its number and looks nothing up.
    explicit JobTable(std::string workspace, Activation activation = nullptr)
        : workspace_(std::move(workspace)), activation_(std::move(activation)) {}
    JobTable(const JobTable&) = delete;
    JobTable& operator=(const JobTable&) = delete;

    int add(int id, const Job& job) {
        std::lock_guard<std::mutex> lock(mtx_);
        return addJob(workspace_, id, job, jobs_);
    }

    int activate(int id) {
        if (id == 0) {
            LOG_ERROR(kMainLogger, "Active job {} invalid, the number must start from 1", id);
            return -1;
        }
        std::lock_guard<std::mutex> lock(mtx_);
        if (!activation_) {
            active_ = id;
            LOG_INFO(kMainLogger, "Active Job {} successfull!", id);
            return 0;
        }
        const std::string path = jobFile(workspace_, id);
        if (jobs_.count(id) == 0 && std::filesystem::exists(path)) {
            // A job stored before a restart is not in the table yet: its file
            // comes first, so a default entry never shadows it. Only the job
            // of this number is taken from it.
            std::map<int, Job> stored;
            if (!loadJobParams(path, stored)) {
                // The defaults in its place would report a job active that is not.
                LOG_ERROR(kMainLogger, "Active job {} failed, {} could not be read", id, path);
                return -1;
            }
            const auto found = stored.find(id);
            if (found != stored.end()) {
                jobs_.emplace(id, found->second);
            }
        }
        active_ = id;
        // Applied every time, also to the job that is already active.
        activation_(id, jobs_[id]);
        return 0;
    }

    int active() const {
        std::lock_guard<std::mutex> lock(mtx_);
        return active_;
    }

    int remove(int id) {
        std::lock_guard<std::mutex> lock(mtx_);
        return removeJobs(workspace_, id, jobs_);
    }

    // Every job file read into the table, and a copy of it.
    std::map<int, Job> all() {
        std::lock_guard<std::mutex> lock(mtx_);
        return loadAllJobs(workspace_, jobs_);
    }

private:
    const std::string workspace_;
    const Activation activation_;
    mutable std::mutex mtx_;
    std::map<int, Job> jobs_;
    int active_ = 0;
};
