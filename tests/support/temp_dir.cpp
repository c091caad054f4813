/*
 * Creates a uniquely named directory under the system temporary directory and deletes it with all
 * its contents when the owner is destroyed. `ProcessWorkspace` owns one such directory and exports
 * BRONTAL_WS as that directory or a subdirectory of it.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / (tag + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in the buffer in place.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // A test may have taken the owner's rights away to provoke a failure.
    std::error_code ec;
    // Rights are restored before remove_all because entries cannot be deleted from a directory
    // without write and search rights; errors go to `ec`, so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinked directories are skipped, so nothing outside the tree is changed.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path_, ec);
}

ProcessWorkspace::ProcessWorkspace(const std::string& tag, const std::string& sub)
    : dir_(tag), workspace_(sub.empty() ? dir_.path() : dir_ / sub) {
    ::setenv("BRONTAL_WS", workspace_.c_str(), 1);
}

}  // namespace testing_support
