/*
 * Builds the job directory and job file names from a work space and lists the job files found
 * there; the job templates build every path through these.
 */
#include "global/job_file.h"

namespace fs = std::filesystem;

std::string jobDirectory(const std::string& workspace) {
    return workspace + "/job";
}

std::string jobFile(const std::string& workspace, int id) {
    return jobDirectory(workspace) + "/job" + std::to_string(id) + ".conf";
}

std::vector<fs::path> jobFiles(const std::string& workspace) {
    std::vector<fs::path> files;
    try {
        for (const auto& entry : fs::directory_iterator(jobDirectory(workspace))) {
            if (entry.path().extension() == ".conf") {
                files.push_back(entry.path());
            }
        }
    } catch (const fs::filesystem_error& e) {
        // The error is rethrown after logging, so removeJobs and loadAllJobs stop before changing
        // the table.
        LOG_ERROR(kMainLogger, "Job directory {} cannot be read: {}", jobDirectory(workspace), e.code().message());
        throw;
    }
    return files;
}
