/*
 * Exercises the free helpers of the global module: path and time formatting, directory creation
 * and listing, executable location, CPU pinning, job-file removal and queue clearing. Each
 * filesystem test uses its own TempDir.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "global/global.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testing_support::TempDir;

}  // namespace

// relativePath climbs with .. from the base and keeps . components as they are. A path equal to
// its base gives an empty result.
TEST(RelativePath, Examples) {
    struct Case {
        const char* path;
        const char* to;
        const char* expected;
    } cases[] = {
        {"/root/brontal_ws/./log/brontal.log", "/", "root/brontal_ws/./log/brontal.log"},
        {"/root/brontal_ws/./log/brontal.log", "/root", "brontal_ws/./log/brontal.log"},
        {"/root/brontal_ws/./log/brontal.log", "/opt/app", "../../root/brontal_ws/./log/brontal.log"},
        {"/a/b", "/a/b", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relativePath(c.path, c.to).string(), c.expected) << c.path << " to " << c.to;
    }
}

TEST(SystemTimestamp, MillisecondFormat) {
    // %ms yields epoch seconds with three decimals. The full-string match shows that text around
    // %ms, as in "a%msb", is dropped.
    const std::regex ms_form(R"(^\d{10,}\.\d{3}$)");
    for (const char* format : {"%ms", "a%msb"}) {
        const std::string ts = getSystemTimestamp(format);
        EXPECT_TRUE(std::regex_match(ts, ms_form)) << format << " gave " << ts;
        const double seconds = std::stod(ts);
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        // Within one second of the clock read just afterwards.
        EXPECT_NEAR(seconds, now, 1.0);
    }
}

TEST(SystemTimestamp, LocalTimeFormats) {
    // Only the digit counts are checked, so the time zone does not matter.
    EXPECT_TRUE(std::regex_match(getSystemTimestamp("%Y%m%d"), std::regex(R"(^\d{8}$)")));
    EXPECT_TRUE(std::regex_match(getSystemTimestamp("%H%M%S"), std::regex(R"(^\d{6}$)")));
    EXPECT_TRUE(std::regex_match(getSystemTimestamp("%Y%m%d%H%M%S"), std::regex(R"(^\d{14}$)")));
}

TEST(ExistDir, CreatesNestedAndAcceptsFiles) {
    TempDir tmp;
    const std::string nested = (fs::path(tmp.path()) / "a" / "b" / "c").string();
    // Missing parents are created, and an existing regular file also counts as success.
    EXPECT_TRUE(existDir(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    const std::string file = (fs::path(tmp.path()) / "plain").string();
    std::ofstream(file) << "x";
    EXPECT_TRUE(existDir(file));
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(ExistDir, RefusedCreationIsFalseNotAnException) {
    TempDir tmp;
    const std::string file = (fs::path(tmp.path()) / "plain").string();
    std::ofstream(file) << "x";
    bool result = true;
    // A path below a regular file cannot be created; existDir must return false, not throw.
    EXPECT_NO_THROW(result = existDir(file + "/below"));
    EXPECT_FALSE(result);
    // Root ignores directory permissions, so the read-only parent case runs only for other users.
    if (::geteuid() != 0) {
        fs::permissions(fs::path(tmp.path()), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_NO_THROW(result = existDir((fs::path(tmp.path()) / "denied").string()));
        EXPECT_FALSE(result);
    }
}

TEST(ListAndRemoveFiles, ListsEntriesAndKeepsExisting) {
    TempDir tmp;
    std::vector<std::string> files{"kept"};
    // A missing directory adds nothing and keeps what the list already held.
    listFiles((fs::path(tmp.path()) / "missing").string(), files);
    EXPECT_EQ(files, std::vector<std::string>{"kept"});
    listFiles(fs::path(tmp.path()).string(), files);
    EXPECT_EQ(files.size(), 1u);
    std::ofstream(fs::path(tmp.path()) / "one") << "1";
    fs::create_directory(fs::path(tmp.path()) / "sub");
    std::list<std::string> listed;
    // Entries are full paths, directories included, in no set order, hence the sort.
    listFiles(fs::path(tmp.path()).string(), listed);
    listed.sort();
    EXPECT_EQ(listed, (std::list<std::string>{(fs::path(tmp.path()) / "one").string(), (fs::path(tmp.path()) / "sub").string()}));
    std::ofstream(fs::path(tmp.path()) / "sub" / "inner") << "2";
    removeFiles(listed);  // the non-empty directory stays, the file goes
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "one"));
    EXPECT_TRUE(fs::exists(fs::path(tmp.path()) / "sub"));
}

TEST(ExecutablePath, PointsAtThisTest) {
    const std::string path = getExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // The directory is the path up to, but not including, the last slash.
    EXPECT_EQ(getExecutableDirectory(), path.substr(0, path.rfind('/')));
}

TEST(CpuAffinity, AbsentCpusFailAndTheThreadCarriesOn) {
    // Runs in its own thread so that pinning does not move the test runner's main thread.
    std::thread t([] {
        EXPECT_EQ(set_cpu_affinity(-1), -1);
        EXPECT_EQ(set_cpu_affinity(1024), -1);
        const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
        // A number past the configured CPU count fails with -1.
        EXPECT_EQ(set_cpu_affinity(static_cast<int>(cpus) + 3), -1);
        EXPECT_EQ(set_cpu_affinity(0), 0);
        // After success the thread is running on CPU 0.
        EXPECT_EQ(sched_getcpu(), 0);
    });
    t.join();
}

TEST(RemoveJobParams, TrueOnlyWhenRemoved) {
    TempDir tmp;
    const std::string file = (fs::path(tmp.path()) / "job3.conf").string();
    std::ofstream(file) << "{}";
    EXPECT_TRUE(removeJobParams(file));
    // Removing a file that is already gone returns false.
    EXPECT_FALSE(removeJobParams(file));
}

TEST(ClearQueue, Empties) {
    std::queue<int> q;
    q.push(1);
    q.push(2);
    clear(q);
    EXPECT_TRUE(q.empty());
}
