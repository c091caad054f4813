#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

using json = nlohmann::json;

// Writes the document as the daemon's JSON files are laid out (sorted keys,
// indent 4, one line end) so that a power cut never leaves an empty or half
// file: the text goes to a temporary file beside the target, is flushed to
// the disk and then renamed over the target. False when nothing could be
// written (missing directory, no permission, a directory in the way, no
// descriptor left, the disk full, text that is not valid UTF-8); the old
// file is then untouched, no temporary file is left, and `reason` (when
// given) says why. Nothing is logged: the caller knows what was being saved.
bool writeJsonFile(const std::string& path, const json& document, std::string* reason = nullptr);

// Removes the temporary files that writeJsonFile left in a directory when a
// kill cut a save short (the name of a ".json" or ".conf" file followed by
// ".tmp.", the writer's process number, "." and a serial), logging each on
// "Brontal"; regular files of that name only, nothing else is touched.
// Only for start-up, while nothing of this process saves there.
void removeStaleJsonTemporaries(const std::string& directory);

// The temporary file an atomic save writes before it renames it over
// `path`: "<path>.tmp.<pid>.<serial>", unique within and across processes.
std::string atomicSaveTemporary(const std::string& path);

// Flushes the directory that holds `path` to the disk, so that a rename
// into it survives a power cut.
void syncDirectoryOf(const std::string& path);

// Removes the regular files of `directory` that an atomic save left when a
// kill cut it short, those whose names are "<target>.tmp.<pid>.<serial>"
// with a target that `wanted` accepts, logging each on "Brontal"; nothing
// else is touched. Only for start-up, while nothing of this process saves
// there.
void removeUnfinishedSaves(const std::string& directory, const std::function<bool(const std::string&)>& wanted);
