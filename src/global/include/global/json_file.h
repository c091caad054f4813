#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "global/atomic_save.h"

using json = nlohmann::json;

// Writes the document as the daemon's JSON files are laid out (sorted keys,
// indent 4, one line end) through an atomic save, so that a power cut never
// leaves an empty or half file. False when nothing could be written
// (missing directory, no permission, a directory in the way, no descriptor
// left, the disk full, text that is not valid UTF-8); the old file is then
// untouched, no temporary file is left, and `reason` (when given) says why.
// Nothing is logged: the caller knows what was being saved.
bool writeJsonFile(const std::string& path, const json& document, std::string* reason = nullptr);

// Removes the temporary files that writeJsonFile left in a directory when a
// kill cut a save short (the name of a ".json" or ".conf" file followed by
// ".tmp.", the writer's process number, "." and a serial), logging each on
// "Brontal"; regular files of that name only, nothing else is touched.
// Only for start-up, while nothing of this process saves there.
void removeStaleJsonTemporaries(const std::string& directory);
