// Saves through the one writer of stored files, on a real directory.
#include "global/atomic_save.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/stored_file.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

unsigned modeOf(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A file rewritten under its name (a calibration view saved again) keeps
// the permissions it was given; a new file gets those of any new file.
TEST(SaveAtomically, ARewrittenFileKeepsItsMode) {
    TempDir dir("atomic-save-mode");
    const fs::path kept = fs::path(dir.path()) / "view.png";
    writeFile(kept, "old");
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    ASSERT_TRUE(saveAtomically(kept, [](const std::string& temp) { return writeText(temp, "new"); }));
    EXPECT_EQ(readFile(kept), "new");
    EXPECT_EQ(modeOf(kept), 0640u);

    const mode_t mask = ::umask(0);
    ::umask(mask);
    const fs::path fresh = fs::path(dir.path()) / "fresh.json";
    ASSERT_TRUE(saveAtomically(fresh, [](const std::string& temp) { return writeText(temp, "{}"); }));
    EXPECT_EQ(modeOf(fresh), 0666u & ~mask);
    EXPECT_EQ(entries(dir.path()).size(), 2u);
}

// A writer that fails or throws leaves the old file and no temporary file.
TEST(SaveAtomically, AWriterThatFailsOrThrowsLeavesNoTemporary) {
    TempDir dir("atomic-save-writer");
    const fs::path path = fs::path(dir.path()) / "job3.conf";
    writeFile(path, "old");
    std::string reason = "unset";
    EXPECT_FALSE(saveAtomically(
        path,
        [](const std::string& temp) {
            writeText(temp, "part");
            errno = ENOSPC;
            return false;
        },
        &reason));
    EXPECT_EQ(reason, std::strerror(ENOSPC));
    EXPECT_THROW(saveAtomically(path,
                                [](const std::string& temp) -> bool {
                                    writeText(temp, "part");
                                    throw std::runtime_error("writer failed");
                                }),
                 std::runtime_error);
    EXPECT_EQ(readFile(path), "old");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"job3.conf"});
}

// The rename is made to last by flushing the folder; when that fails the
// save answers false with the reason, though the file has its name.
TEST(SaveAtomically, AFailedFolderFlushAnswersFalse) {
    TempDir dir("atomic-save-folder");
    const fs::path folder = fs::path(dir.path()) / "wx-only";
    fs::create_directory(folder);
    // A folder that may be written and entered but not read: its entries
    // can be made and renamed, the folder itself not opened to flush it.
    const uid_t nobody = 65534;
    ASSERT_TRUE(::geteuid() != 0 || ::chown(folder.c_str(), nobody, nobody) == 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root reads any folder: the save runs as the folder's owner.
        if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            ::_exit(2);
        }
        std::string reason;
        const bool saved =
            saveAtomically((folder / "a.json").string(), [](const std::string& t) { return writeText(t, "{}"); },
                           &reason);
        ::_exit(!saved && reason == std::strerror(EACCES) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(folder.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save answered true or another reason; 2: no other user";
    EXPECT_EQ(readFile(folder / "a.json"), "{}");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"a.json"});
}

// At start, leftovers of a killed process go; a store of this process that
// is under way stays, as does everything that only looks alike.
TEST(StoredFiles, StartUpRemovesOnlyLeftovers) {
    TempDir dir("stored-leftovers");
    const fs::path root = dir.path();
    const std::string own = std::to_string(::getpid());
    const std::string other = std::to_string(::getpid() + 1);
    fs::create_directories(root / "sub");
    const std::vector<std::string> removed = {"a.bin.tmp." + other + ".1", "sub/b.run.tmp." + other + ".7"};
    const std::vector<std::string> kept = {"live.bin.tmp." + own + ".3", "a.bin.tmp.1", "a.bin.tmp.x.2", ".tmp.1.2",
                                           "a.bin.tmp.1.2.keep", "keep.bin"};
    for (const auto& name : removed) {
        writeFile(root / name, "left");
    }
    for (const auto& name : kept) {
        writeFile(root / name, "kept");
    }
    fs::create_directory(root / ("d.bin.tmp." + other + ".1"));
    EXPECT_EQ(removeUnfinishedStores(root, [](const std::string&) { return true; }), 1u) << "the top only";
    EXPECT_EQ(removeUnfinishedStores(root, [](const std::string&) { return true; }, true), 1u);
    for (const auto& name : removed) {
        EXPECT_FALSE(fs::exists(root / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_EQ(readFile(root / name), "kept") << name;
    }
    EXPECT_TRUE(fs::is_directory(root / ("d.bin.tmp." + other + ".1")));
}

}  // namespace
