/*
 * Stores a file through StoredFile for a writer that makes its content by the temporary file's
 * path, and removes the temporaries of a folder that an earlier run left.
 */
#include "global/atomic_save.h"

#include <cerrno>
#include <cstring>

#include "core/stored_file.h"

bool saveAtomically(const std::string& path, const std::function<bool(const std::string& temporary)>& write,
                    std::string* reason) {
    StoredFile file(path);
    int error = 0;
    if (!file.open()) {
        error = file.error();
    } else {
        file.closeForWriter();
        // Cleared so that a writer failing without a system error gives an empty reason, not a
        // stale one.
        errno = 0;
        if (!write(file.temporary())) {
            // The writer's own failure carries the system's reason when it had one.
            error = errno;
        } else if (file.commit()) {
            return true;
        } else {
            error = file.error();
        }
    }
    if (reason != nullptr) {
        *reason = error != 0 ? std::strerror(error) : std::string();
    }
    return false;
}

void removeUnfinishedSaves(const std::string& directory, const std::function<bool(const std::string&)>& wanted) {
    (void)removeUnfinishedStores(directory, wanted);
}
