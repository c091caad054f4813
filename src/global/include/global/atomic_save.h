#pragma once

#include <functional>
#include <string>

// Saves of the work space store through the one writer of stored files
// (core/stored_file.h): a whole file or none under the name.

// Saves the file that `write` makes at the path it is given (the temporary
// file; it returns false when it could not make the whole file) under
// `path`; a file rewritten under its name keeps its permissions. False when
// `write` failed or the file could not be flushed or renamed (`path` is then
// untouched and no temporary file is left, also when `write` throws), or
// when the folder could not be flushed after the rename (`path` then holds
// the new file, which may not survive a power cut); `reason` (when given)
// holds the system's reason (empty when `write` failed without one).
// Nothing is logged: the caller knows what was being saved.
bool saveAtomically(const std::string& path, const std::function<bool(const std::string& temporary)>& write,
                    std::string* reason = nullptr);

// Removes the regular files of `directory` that an atomic save of an
// earlier run left when a kill cut it short (temporary files as named in
// core/stored_file.h) with a target that `wanted` accepts, logging each on
// "Brontal"; nothing else is touched. For start-up.
void removeUnfinishedSaves(const std::string& directory, const std::function<bool(const std::string&)>& wanted);
