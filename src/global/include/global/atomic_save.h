#pragma once

#include <functional>
#include <string>

// Files the daemon stores are replaced only by whole files: each save writes
// a temporary file beside its target, flushes it to the disk and renames it
// over the target, so a kill or a power cut leaves either the old file or
// the new one under the name, and at most a temporary file beside it, which
// the next start removes.

// The temporary file an atomic save writes before it renames it over
// `path`: "<path>.tmp.<pid>.<serial>", unique within and across processes.
std::string atomicSaveTemporary(const std::string& path);

// Saves the file that `write` makes at the path it is given (the temporary
// file; it returns false when it could not make the whole file) under
// `path`. False when `write` failed or the file could not be flushed or
// renamed: `path` is then untouched, no temporary file is left, and `reason`
// (when given) holds the system's reason (empty when `write` failed without
// one). Nothing is logged: the caller knows what was being saved.
bool saveAtomically(const std::string& path, const std::function<bool(const std::string& temporary)>& write,
                    std::string* reason = nullptr);

// Flushes the directory that holds `path`, so that the entry of `path` in
// it (a rename, a directory just made) survives a power cut.
void syncDirectoryOf(const std::string& path);

// Removes the regular files of `directory` that an atomic save left when a
// kill cut it short, those whose names are "<target>.tmp.<pid>.<serial>"
// with a target that `wanted` accepts, logging each on "Brontal"; nothing
// else is touched. Only for start-up, while nothing of this process saves
// there.
void removeUnfinishedSaves(const std::string& directory, const std::function<bool(const std::string&)>& wanted);
