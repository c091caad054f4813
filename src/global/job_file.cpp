#include "global/job_file.h"

#include <cmath>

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
