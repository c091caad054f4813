#include "global/job_file.h"

#include <cmath>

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
        LOG_ERROR(kMainLogger, "Job directory {} cannot be read: {}", jobDirectory(workspace), e.code().message());
        throw;
    }
    return files;
}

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
