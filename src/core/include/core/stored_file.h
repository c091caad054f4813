#pragma once

// Files the daemon stores are replaced only by whole files: each is written
// to a temporary file beside its target, flushed to the disk, renamed over
// the target, and the folder is flushed after the rename. A kill or a power
// cut then leaves either the old file or the whole new one under the name,
// and at most a temporary file beside it, which the next start removes.
// Saves of the work space, HTTP uploads and file-transfer uploads all store
// through StoredFile.
//
// A temporary file is named ".<target>.brontal-tmp.<pid>-<run>.<serial>",
// hidden and with a mark that no user's file carries, so that the clean-up
// at start never takes a user's file for one. <run> is 16 hexadecimal digits
// drawn once per process: a daemon started the same way each time (a
// container, a boot script) has the same pid at every start, and its own
// temporaries are told from those an earlier run left by <pid>-<run>.
// Temporaries of the form of earlier versions ("<target>.tmp.<pid>.<serial>")
// cannot be told from a user's files and are left alone.

#include <cstddef>
#include <functional>
#include <string>

class StoredFile {
public:
    // Nothing happens on the disk before open().
    explicit StoredFile(std::string path);
    // A file not committed is discarded: no temporary file is left, also
    // when the writer threw.
    ~StoredFile();
    StoredFile(const StoredFile&) = delete;
    StoredFile& operator=(const StoredFile&) = delete;

    // Creates the temporary file. It takes the permissions of the regular
    // file it is going to replace (a file rewritten under its name keeps
    // its mode), else those of any new file. False when it cannot be made,
    // also when the target is a directory.
    bool open();
    // Appends every byte; false on a failure, the file then discarded.
    bool write(const char* data, size_t size);
    // For a writer that makes the content by the temporary file's path:
    // closes the descriptor; commit() opens the file again.
    void closeForWriter();
    // Flushes the file, renames it over the target and flushes the folder.
    // False when any step failed: before the rename the target is untouched
    // and the temporary file removed; a failed folder flush comes after the
    // rename, so the target holds the new file, which may not survive a
    // power cut.
    bool commit();
    // Removes the temporary file; the target stays as it was.
    void discard();

    const std::string& path() const { return path_; }
    // Empty before open() and after commit() or discard().
    const std::string& temporary() const { return temp_; }
    // True once commit() has given the file its name (also when the folder
    // flush after it failed).
    bool renamed() const { return renamed_; }
    // The errno of the last failure; 0 when there was none.
    int error() const { return error_; }

private:
    bool fail();

    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool keep_mode_ = false;
    bool renamed_ = false;
    unsigned mode_ = 0;
    int error_ = 0;
};

// Flushes the folder that holds `path`, so that the entry of `path` in it (a
// rename, a folder just made) survives a power cut; 0 or the errno of the
// failure.
int syncDirectoryOf(const std::string& path);

// The target's file name of a temporary file's name; empty for any other name.
std::string storedFileTarget(const std::string& file_name);
inline bool isStoredFileTemporary(const std::string& file_name) { return !storedFileTarget(file_name).empty(); }

// Why no file may be stored under `name`, a name a client gave, taken
// relative to the folder it is stored into; empty when one may. Refused: a
// name that is empty, holds a control character or leads elsewhere than to
// a file inside the folder (absolute, or an empty, "." or ".." component),
// and one whose last component is a temporary file's name, which the clean-up
// at start would take for a leftover.
std::string unstorableReason(const std::string& name);
inline bool isStorableName(const std::string& name) { return unstorableReason(name).empty(); }

// Removes the regular files of `directory` (and of its subdirectories when
// `recursive`; links are not followed) that are temporary files an earlier
// run left behind, those whose targets' names `wanted` accepts, logging each
// on "Brontal"; the temporaries of this process (of this run, whatever its
// pid) and everything else stay. Returns how many were removed. For start-up.
size_t removeUnfinishedStores(const std::string& directory,
                              const std::function<bool(const std::string& target)>& wanted, bool recursive = false);
