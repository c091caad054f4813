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

// At start, leftovers of an earlier run go, also those of a process that had
// this one's pid (a daemon started the same way each time gets the same
// pid); a store of this process under way stays, and so does every file
// that only looks alike: a user's files, whatever their names, and names of
// the form earlier versions gave their temporaries, which cannot be told
// from a user's.
TEST(StoredFiles, StartUpRemovesOnlyLeftovers) {
    TempDir dir("stored-leftovers");
    const fs::path root = dir.path();
    const std::string own = std::to_string(::getpid());
    const std::string other = std::to_string(::getpid() + 1);
    const std::string run = "-0123456789abcdef.";
    fs::create_directories(root / "sub");
    fs::create_directories(root / "cell7");
    StoredFile live((root / "live.bin").string());
    ASSERT_TRUE(live.open());
    const std::vector<std::string> removed = {
        ".a.bin.brontal-tmp." + other + run + "1",
        ".a.bin.brontal-tmp." + own + run + "2",  // this pid, at an earlier start
        "..hidden.brontal-tmp." + other + run + "3",
        "sub/.b.run.brontal-tmp." + other + run + "7",
    };
    const std::vector<std::string> kept = {
        "scan.tmp.2024.06",
        "cell7/weld-log.tmp.20240611.1",
        "a.bin.tmp." + other + ".1",
        "a.bin.tmp." + own + ".1",
        "a.bin.brontal-tmp." + other + run + "1",
        ".a.bin.brontal-tmp." + other + run + "1.keep",
        ".a.bin.brontal-tmp." + other + run + "x",
        ".a.bin.brontal-tmp." + other + "-0123456789abcde.1",
        ".a.bin.brontal-tmp." + other + "-0123456789ABCDEF.1",
        ".a.bin.brontal-tmp.x" + run + "1",
        ".a.bin.brontal-tmp." + run + "1",
        "..brontal-tmp." + other + run + "1",
        ".brontal-tmp." + other + run + "1",
        "keep.bin",
    };
    for (const auto& name : removed) {
        writeFile(root / name, "left");
    }
    for (const auto& name : kept) {
        writeFile(root / name, "kept");
    }
    fs::create_directory(root / (".d.bin.brontal-tmp." + other + run + "1"));
    fs::create_symlink(root / "keep.bin", root / (".l.bin.brontal-tmp." + other + run + "1"));
    EXPECT_EQ(removeUnfinishedStores(root, [](const std::string&) { return true; }), 3u) << "the top only";
    EXPECT_EQ(removeUnfinishedStores(root, [](const std::string&) { return true; }, true), 1u);
    for (const auto& name : removed) {
        EXPECT_FALSE(fs::exists(root / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_EQ(readFile(root / name), "kept") << name;
    }
    EXPECT_TRUE(fs::is_directory(root / (".d.bin.brontal-tmp." + other + run + "1")));
    EXPECT_TRUE(fs::is_symlink(root / (".l.bin.brontal-tmp." + other + run + "1")));
    ASSERT_TRUE(live.write("live", 4));
    EXPECT_TRUE(live.commit()) << "the store under way lost its temporary file";
    EXPECT_EQ(readFile(root / "live.bin"), "live");
}

// A temporary file is hidden beside its target and named so that the
// clean-up tells its target, and whose it is: a process started anew,
// though with the same pid, leaves its predecessor's for the clean-up.
TEST(StoredFiles, TemporariesNameTheirTargetAndTheirRun) {
    TempDir dir("stored-names");
    const fs::path root = dir.path();
    StoredFile file((root / "job3.conf").string());
    ASSERT_TRUE(file.open());
    const fs::path temporary = file.temporary();
    EXPECT_EQ(temporary.parent_path(), root);
    const std::string name = temporary.filename().string();
    EXPECT_EQ(name.rfind(".job3.conf.brontal-tmp." + std::to_string(::getpid()) + "-", 0), 0u) << name;
    EXPECT_EQ(storedFileTarget(name), "job3.conf");
    EXPECT_EQ(removeUnfinishedStores(root, [](const std::string&) { return true; }), 0u);

    // Another process writing the same target: its temporary is its own,
    // and once it is gone, a leftover.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StoredFile other((root / "job3.conf").string());
        ::_exit(other.open() && other.temporary() != file.temporary() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(removeUnfinishedStores(root, [](const std::string&) { return true; }), 1u);
    EXPECT_TRUE(fs::exists(file.temporary()));
}

// A name a client gives is stored only inside the folder, and never under a
// temporary file's name; a user's name of the earlier form is a name like
// any other.
TEST(StoredFiles, StorableNames) {
    const std::string temporary = ".x.run.brontal-tmp.12-0123456789abcdef.3";
    for (const std::string name : {"a.bin", "sub/x.bin", "..a", ".hidden", "with blank", "x.run.tmp.1.2",
                                   "scan.tmp.2024.06"}) {
        EXPECT_TRUE(isStorableName(name)) << name;
    }
    const std::vector<std::string> refused = {"",     "/etc/x", "../x", "a/../x",  "./x",     "a//x", "dir/",
                                              ".",    "..",     "a\nb", "x\x7f", temporary, "sub/" + temporary};
    for (const std::string& name : refused) {
        EXPECT_FALSE(isStorableName(name)) << name;
        EXPECT_FALSE(unstorableReason(name).empty()) << name;
    }
}

}  // namespace
