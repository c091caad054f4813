// Point-cloud files: every line as "%f %f %f\n" prints it, and a file that
// cannot be written leaves nothing behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/stored_file.h"
#include "structured_light_point_cloud.h"
#include "support/files.h"
#include "support/wait.h"
#include "support/temp_dir.h"

namespace {

std::string printed(double x, double y, double z) {
    char line[512];
    std::snprintf(line, sizeof(line), "%f %f %f\n", x, y, z);
    return line;
}

}  // namespace

TEST(PointCloudFile, WholeCloudAcrossBlocks) {
    testing_support::TempDir dir("cloud");
    const std::string path = dir.path() + "/cloud.txt";
    std::vector<tamo_vision::Point3_<float>> cloud;
    std::string expected;
    for (int i = 0; i < 60000; ++i) {  // more than one block of the writer
        const float x = 0.37f * static_cast<float>(i), y = -1.0f / static_cast<float>(i + 1), z = 1000.0f;
        cloud.emplace_back(x, y, z);
        expected += printed(x, y, z);
    }
    ASSERT_TRUE(writePointCloudFile(path, cloud));
    EXPECT_EQ(testing_support::readFile(path), expected);

    ASSERT_TRUE(writePointCloudFile(path, {}));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(testing_support::readFile(path), "");
}

// Files that cannot be written: false with the system's reason, and
// nothing left in the folder, neither the target nor a temporary file.
TEST(PointCloudFile, UnwritableSaysWhyAndLeavesNothing) {
    testing_support::TempDir dir("cloud");
    const std::vector<tamo_vision::Point3_<float>> cloud{{1, 2, 3}};
    std::string reason;
    EXPECT_FALSE(writePointCloudFile(dir.path() + "/missing/cloud.txt", cloud, &reason));
    EXPECT_EQ(reason, std::strerror(ENOENT));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));

    // A folder in the way of the name.
    std::filesystem::create_directory(dir.path() + "/point_cloud120000.txt");
    reason.clear();
    EXPECT_FALSE(writePointCloudFile(dir.path() + "/point_cloud120000.txt", cloud, &reason));
    EXPECT_EQ(reason, std::strerror(EISDIR));
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
        EXPECT_TRUE(entry.is_directory()) << entry.path();
    }
    EXPECT_EQ(entries, 1u);
}

// A process killed while it writes a cloud leaves no file under the final
// name, only a temporary file, which the start-up clean-up removes (with
// nothing else of the day's folder).
TEST(PointCloudFile, KillDuringWriteLeavesNoCutFile) {
    testing_support::TempDir dir("cloud-kill");
    const std::string day = dir.path() + "/data/20260101";
    std::filesystem::create_directories(day);
    const std::string path = day + "/point_cloud120000.txt";
    std::vector<tamo_vision::Point3_<float>> cloud(4000000, tamo_vision::Point3_<float>{-123.456f, 78.9f, 400.25f});
    testing_support::writeFile(day + "/point_cloud110000.txt", "1.000000 2.000000 3.000000\n");
    const std::string run = ".brontal-tmp.12-0123456789abcdef.";
    testing_support::writeFile(day + "/.notes.txt" + run + "3", "not a cloud");
    std::filesystem::create_directory(day + "/.point_cloud100000.txt" + run + "4");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        writePointCloudFile(path, cloud);
        ::_exit(0);
    }
    // Killed once a good part of the text is out.
    std::string temp;
    const bool started = testing_support::waitFor([&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(day, ec)) {
            const std::string name = entry.path().filename().string();
            if (storedFileTarget(name) == "point_cloud120000.txt" && entry.is_regular_file() &&
                entry.file_size() > (8u << 20)) {
                temp = entry.path().string();
                return true;
            }
        }
        return std::filesystem::exists(path);
    });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(started);
    ASSERT_FALSE(temp.empty()) << "the whole cloud was out before the kill";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(std::filesystem::exists(path));

    removeUnfinishedPointClouds(dir.path() + "/data");
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_TRUE(std::filesystem::exists(day + "/point_cloud110000.txt"));
    EXPECT_TRUE(std::filesystem::exists(day + "/.notes.txt" + run + "3"));
    EXPECT_TRUE(std::filesystem::is_directory(day + "/.point_cloud100000.txt" + run + "4"));
}

// The file's float lines: exact halves (ties to even, as printf rounds),
// subnormals, signed zeros, large and non-finite values, and random floats
// of every exponent.
TEST(PointCloudText, FloatLinesAsPrintfPrintsThem) {
    auto check = [](float x, float y, float z) {
        char line[kMaxPointLineChars];
        const std::string ours(line, formatPointLine(line, x, y, z));
        ASSERT_EQ(ours, printed(x, y, z)) << x << " " << y << " " << z;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float denorm = std::numeric_limits<float>::denorm_min();
    check(-0.0f, 0.0f, 1e-7f);
    check(-1e-7f, 5e-7f, 1e6f);
    check(1.5f, -2.25f, 300.0f);
    check(0.0078125f, 0.0234375f, -0.0078125f);  // x 10^6 ends in exactly .5
    check(1.0f / 1024, 3.0f / 2048, 5.0f / 4096);
    check(denorm, -denorm, std::numeric_limits<float>::min());
    check(std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 8.796093e12f);
    check(1.7592186e13f, 4.0e12f, -9.9e12f);
    check(inf, -inf, nan);
    check(-nan, 0.1f, 0.7f);
    std::mt19937 gen(11);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 200000; ++i) {
        float v[3];
        for (float& f : v) {
            const uint32_t b = bits(gen);
            std::memcpy(&f, &b, sizeof(f));
        }
        check(v[0], v[1], v[2]);
    }
}
