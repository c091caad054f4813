/*
 * Checks the record files of the global module: the calibration JSON writers and readers, the job
 * parameter files, and the start-up sweep of unfinished saves. Each test works in its own
 * directory under the shared work space, made in SetUp and removed in TearDown. Written text is
 * compared byte for byte with the golden files, and those files are read back. takeLines() drains
 * the captured log, so each test can assert on the exact error, warning or info lines a call
 * produced. Failure cases also check that output arguments and existing files stay as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "global/global.h"
#include "support/descriptor_exhaustion.h"
#include "support/store_test_support.h"

using namespace records_test;

namespace {

// Directory of the expected texts; tests only read from it and write only under dir_.
const fs::path kGolden = RECORDS_GOLDEN_DIR;

// The directory's entries, so a test sees stray temporary files.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // Sorted so the comparison with a fixed, alphabetical list does not depend on directory
    // iteration order.
    std::sort(names.begin(), names.end());
    return names;
}

// Fixture giving every test a fresh directory, so no case sees another test's files.
class RecordsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The current test's name as last component keeps two tests from ever sharing a directory.
        dir_ = workspace() / "files" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
        // Discards log lines left over from earlier tests, so later takeLines() calls return only
        // this test's output.
        takeLines();
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing inside TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Full path string under the test directory, the form the functions under test take.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// Width and height pair passed to the stereo calibration functions; both start at 0 unless set.
struct Size {
    int width = 0;
    int height = 0;
};

// Values such as 1000.5, 640.25 and 480.125 are exact in binary, so the text round trip can be
// checked with EXPECT_EQ.
const std::vector<double> kIntrinsics{1000.5, 0, 640.25, 0, 1000.5, 480.125, 0, 0, 1};
const std::vector<double> kDistortion{-0.1, 0.01, 0, 0, 0.001};
// The first three values form a unit vector: 0.01 + 0.04 + 0.97467943…² = 1. The 17 significant
// digits let the double survive the text round trip.
const std::vector<double> kPlane{0.1, -0.2, 0.97467943448089633, 250.75};
// A 4x4 matrix whose upper-left block rotates by 60 degrees about the third axis (cos 0.5, sin
// 0.866…), with 0 0 0 1 as its last row.
const std::vector<double> kHandEye{0.5, -0.8660254037844386, 0, 12.5, 0.8660254037844386, 0.5, 0, -7,
                                   0, 0, 1, 300, 0, 0, 0, 1};

}  // namespace

// Writes all four calibration files and compares them with the golden texts, so number format, key
// order and indentation are all fixed.
TEST_F(RecordsFiles, CalibrationFilesMatchTheirGoldenText) {
    ASSERT_TRUE(writeCameraInternalParam(path("camera_internal.json"), kIntrinsics, kDistortion, 0.1234));
    ASSERT_TRUE(writeLightPlaneParam(path("light_plane.json"), kPlane));
    ASSERT_TRUE(writeHandEyeParam(path("handeye.json"), kHandEye));
    // dr and q are passed empty and rot as the identity; the read-back test later expects dr and q
    // to come back empty.
    ASSERT_TRUE(writeStereoCameraInternalParam(path("stereo_camera_internl.json"), Size{1280, 1024}, kIntrinsics,
                                               kDistortion, kIntrinsics, {}, {1, 0, 0, 0, 1, 0, 0, 0, 1},
                                               {-60.5, 0.25, 1e-9}, {}));
    // readFile on both sides compares every byte, whitespace and trailing newline included.
    for (const char* name : {"camera_internal.json", "light_plane.json", "handeye.json", "stereo_camera_internl.json"}) {
        EXPECT_EQ(readFile(dir_ / name), readFile(kGolden / name)) << name;
    }
    // Nothing but the four files: the temporary files are gone.
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"camera_internal.json", "handeye.json", "light_plane.json",
                                                       "stereo_camera_internl.json"}));
}

// The output vectors start with a stray element (7 or 9), so the checks prove that the readers
// replace the vectors rather than append to them.
TEST_F(RecordsFiles, CalibrationFilesReadBackExactly) {
    std::vector<double> intrinsics{7};
    std::vector<double> distortion{7};
    ASSERT_TRUE(readCameraInternalParam((kGolden / "camera_internal.json").string(), intrinsics, distortion));
    EXPECT_EQ(intrinsics, kIntrinsics);
    EXPECT_EQ(distortion, kDistortion);
    std::vector<double> plane;
    ASSERT_TRUE(readLightPlaneParam((kGolden / "light_plane.json").string(), plane));
    EXPECT_EQ(plane, kPlane);
    std::vector<double> mat;
    ASSERT_TRUE(readHandEyeParam((kGolden / "handeye.json").string(), mat));
    EXPECT_EQ(mat, kHandEye);

    Size size;
    // l, dr and q start non-empty: l must be overwritten, and dr and q must be emptied because the
    // file holds empty lists.
    std::vector<double> l{9}, dl, r, dr{9}, rot, trans, q{9};
    ASSERT_TRUE(readStereoCameraInternalParam((kGolden / "stereo_camera_internl.json").string(), size, l, dl, r, dr,
                                              rot, trans, q));
    EXPECT_EQ(size.width, 1280);
    EXPECT_EQ(size.height, 1024);
    EXPECT_EQ(l, kIntrinsics);
    EXPECT_EQ(r, kIntrinsics);
    EXPECT_TRUE(dr.empty());
    EXPECT_TRUE(q.empty());
    // The tiny third component is compared exactly, so the written text must keep every digit of
    // 1e-9.
    EXPECT_EQ(trans, (std::vector<double>{-60.5, 0.25, 1e-9}));

    // A second write replaces the first document as a whole.
    ASSERT_TRUE(writeCameraInternalParam(path("camera_internal.json"), kIntrinsics, kDistortion, 0.5));
    // The expected text shows keys sorted alphabetically, a four-space indent, a whole number
    // printed as 2.0, an empty list as [] and a final newline, with nothing left over from the 0.5
    // write.
    ASSERT_TRUE(writeCameraInternalParam(path("camera_internal.json"), {}, {2}, 0.25));
    EXPECT_EQ(readFile(dir_ / "camera_internal.json"),
              "{\n    \"distortionCoeffs\": [\n        2.0\n    ],\n    \"intrinsics\": [],\n"
              "    \"reprojection\": 0.25\n}\n");
    // Reading back replaces the nine intrinsics held since the first read with the empty list.
    ASSERT_TRUE(readCameraInternalParam(path("camera_internal.json"), intrinsics, distortion));
    EXPECT_TRUE(intrinsics.empty());
    EXPECT_EQ(distortion, (std::vector<double>{2}));
    // None of the successful writes or reads logged anything.
    EXPECT_TRUE(takeLines().empty());
}

// A table of unusual handeye.json contents, each read into a vector holding 42. The error flag
// marks the cases that must log exactly one line naming the file.
TEST_F(RecordsFiles, CalibrationReadersRefuseBadFilesAndChangeNothing) {
    const std::string golden = readFile(kGolden / "handeye.json");
    const struct {
        const char* name;
        std::string text;  // null-free text of the file; "-" for no file at all
        bool result;
        bool error;
        std::vector<double> mat;
    } cases[] = {
        {"no file", "-", false, false, {42}},
        {"empty object", "{}", true, false, {42}},
        {"null value", R"({"HandEye": null})", true, false, {42}},
        {"other keys only", R"({"handeye": [1]})", true, false, {42}},
        {"empty file", "", false, true, {42}},
        {"truncated", golden.substr(0, golden.size() / 2), false, true, {42}},
        {"malformed", "HandEye = [1, 2]", false, true, {42}},
        {"array document", "[1, 2]", false, true, {42}},
        {"text value", R"({"HandEye": "1 2 3"})", false, true, {42}},
        {"text element", R"({"HandEye": [1, "2"]})", false, true, {42}},
        {"empty list", R"({"HandEye": []})", true, false, {}},
    };
    for (const auto& c : cases) {
        const std::string file = path("handeye.json");
        // Each case starts from no file, so the previous case's file cannot leak in.
        fs::remove(file);
        if (c.text != "-") {
            writeFile(file, c.text);
        }
        std::vector<double> mat{42};
        // As the table shows, a missing file, a missing key or a null value returns true and keeps
        // the 42. A present empty list replaces it. Only parse or type errors return false.
        EXPECT_EQ(readHandEyeParam(file, mat), c.result) << c.name;
        EXPECT_EQ(mat, c.mat) << c.name;
        const auto lines = takeLines();
        if (c.error) {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            // rfind(prefix, 0) == 0 checks that the line starts with the prefix followed by the
            // path.
            EXPECT_EQ(lines[0].rfind("error Calibration file " + file, 0), 0u) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.name << ": " << lines.front();
        }
    }

    // A failure after a good key still changes nothing.
    writeFile(path("camera_internal.json"), R"({"intrinsics": [1, 2], "distortionCoeffs": {"a": 1}})");
    // intrinsics converts but distortionCoeffs is an object. intrinsics must still be 42
    // afterwards, so no output may be assigned unless every key converts.
    std::vector<double> intrinsics{42};
    std::vector<double> distortion{42};
    EXPECT_FALSE(readCameraInternalParam(path("camera_internal.json"), intrinsics, distortion));
    EXPECT_EQ(intrinsics, (std::vector<double>{42}));
    EXPECT_EQ(takeLines().size(), 1u);

    // A directory where the file should be.
    fs::create_directory(path("light_plane.json"));
    std::vector<double> plane{42};
    // A directory at the path is a read failure, unlike a missing file: false, one logged line,
    // output untouched.
    EXPECT_FALSE(readLightPlaneParam(path("light_plane.json"), plane));
    EXPECT_EQ(plane, (std::vector<double>{42}));
    EXPECT_EQ(takeLines().size(), 1u);
}

// The width is cut toward zero: 1280.9 gives 1280 and -3.7 gives -3. 1e30 does not fit an int and
// a quoted number is text, so both fail with width and height still 7 and one logged line.
TEST_F(RecordsFiles, StereoImageSizeIsCutTowardZero) {
    const struct {
        const char* width;
        bool result;
        int expected;
    } cases[] = {{"1280.9", true, 1280}, {"-3.7", true, -3}, {"1e30", false, 7}, {"\"1280\"", false, 7}};
    for (const auto& c : cases) {
        writeFile(path("stereo_camera_internl.json"), std::string(R"({"height": 720, "width": )") + c.width + "}");
        Size size{7, 7};
        std::vector<double> l{1}, dl, r, dr, rot, trans, q;
        EXPECT_EQ(readStereoCameraInternalParam(path("stereo_camera_internl.json"), size, l, dl, r, dr, rot, trans, q),
                  c.result)
            << c.width;
        EXPECT_EQ(size.width, c.expected) << c.width;
        EXPECT_EQ(size.height, c.result ? 720 : 7) << c.width;
        EXPECT_EQ(l, (std::vector<double>{1}));
        EXPECT_EQ(takeLines().size(), c.result ? 0u : 1u) << c.width;
    }
}

// Saves that cannot happen (parent missing, or a directory at the target) return false. The
// calibration writer logs the system reason; the job saver logs nothing.
TEST_F(RecordsFiles, FailedWritesReportFalseAndKeepTheOldFile) {
    EXPECT_FALSE(writeHandEyeParam(path("missing/handeye.json"), kHandEye));
    fs::create_directory(path("handeye.json"));
    EXPECT_FALSE(writeHandEyeParam(path("handeye.json"), kHandEye));
    // The failed write did not replace the directory at the target.
    EXPECT_TRUE(fs::is_directory(path("handeye.json")));

    JobLineLaserParam job;
    job.alg.weld_detect_method = "fillet";
    ASSERT_TRUE(saveJobParams(4, path("job4.conf"), job));
    const std::string before = readFile(dir_ / "job4.conf");
    // Text that is not valid UTF-8 cannot be saved, and the earlier job4.conf text must stay byte
    // for byte.
    job.alg.weld_detect_method = "bad \xff utf-8";
    EXPECT_FALSE(saveJobParams(4, path("job4.conf"), job));
    EXPECT_EQ(readFile(dir_ / "job4.conf"), before);
    EXPECT_FALSE(saveJobParams(4, path("missing/job4.conf"), job));
    // No temporary file is left behind by any of the failed saves.
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"handeye.json", "job4.conf"}));
    // The calibration writers say which file was not saved and why; the job
    // files' caller does that for its own.
    const auto lines = takeLines();
    ASSERT_EQ(lines.size(), 2u);
    // The reasons are the system's error texts for a missing directory and for a directory at the
    // target.
    EXPECT_EQ(lines[0], "error Calibration file " + path("missing/handeye.json") +
                            " not saved: No such file or directory");
    EXPECT_EQ(lines[1], "error Calibration file " + path("handeye.json") + " not saved: Is a directory");
}

// Runs every saver while the process has no free file descriptors. Each must fail, leave the old
// files as they were and create nothing new.
TEST_F(RecordsFiles, SavesWithoutADescriptorFailAndLeaveTheOldFiles) {
    // Skipped, with the support code's reason, where descriptors cannot be used up.
    if (const char* why = exhaustionUnsupported()) {
        GTEST_SKIP() << why;
    }
    JobLineLaserParam job;
    job.alg.weld_detect_method = "old";
    ASSERT_TRUE(saveJobParams(4, path("job4.conf"), job));
    ASSERT_TRUE(writeHandEyeParam(path("handeye.json"), {1}));
    const std::string old_job = readFile(dir_ / "job4.conf");
    const std::string old_hand_eye = readFile(dir_ / "handeye.json");
    // Drops the log lines of the two setup saves.
    takeLines();

    job.alg.weld_detect_method = "new";
    std::string reason;
    bool results[6];
    {
        // The block limits the exhaustion to the six saves; the checks below run after
        // no_descriptors is destroyed.
        DescriptorExhaustion no_descriptors;
        // Only this call passes a reason pointer, and it must receive the system text for EMFILE.
        results[0] = saveJobParams(4, path("job4.conf"), job, &reason);
        results[1] = saveJobParams(5, path("job5.conf"), job);
        results[2] = writeHandEyeParam(path("handeye.json"), kHandEye);
        results[3] = writeCameraInternalParam(path("camera_internal.json"), kIntrinsics, kDistortion, 0.5);
        results[4] = writeLightPlaneParam(path("light_plane.json"), kPlane);
        results[5] = writeStereoCameraInternalParam(path("stereo_camera_internl.json"), Size{1, 2}, kIntrinsics,
                                                    kDistortion, kIntrinsics, kDistortion, {}, {}, {});
    }
    for (const bool result : results) {
        EXPECT_FALSE(result);
    }
    EXPECT_EQ(reason, "Too many open files");
    EXPECT_EQ(readFile(dir_ / "job4.conf"), old_job);
    EXPECT_EQ(readFile(dir_ / "handeye.json"), old_hand_eye);
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"handeye.json", "job4.conf"}));
    const auto lines = takeLines();
    // Four lines, one per calibration writer; the two job saves log nothing.
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.rfind("error Calibration file " + dir_.string(), 0), 0u) << l;
        EXPECT_NE(l.find(" not saved: Too many open files"), std::string::npos) << l;
    }
}

// Puts files whose names do or don't match the temporary-save form into the config and job
// directories. removeUnfinishedSaves must delete only the matching regular files and log one info
// line for each.
TEST_F(RecordsFiles, UnfinishedSavesAreRemovedAtStartAndNothingElse) {
    const fs::path config = dir_ / "config";
    const fs::path job = dir_ / "job";
    fs::create_directories(config);
    fs::create_directories(job);
    // From the table, a removed name is a dot, a known file name, the marker, a number, a dash, 16
    // hex digits, a dot and a number. A non-numeric or missing last part, a missing first number,
    // an empty name, or a name like notes.txt keeps the file.
    const struct {
        fs::path where;
        const char* name;
        bool removed;
    } cases[] = {
        {config, ".camera_internal.json.brontal-tmp.1234-0123456789abcdef.1", true},
        {config, ".handeye.json.brontal-tmp.7-fedcba9876543210.12", true},
        {job, ".job3.conf.brontal-tmp.2-0123456789abcdef.3", true},
        {job, ".job-2.conf.brontal-tmp.99999-0123456789abcdef.4000000000", true},
        {config, "camera_internal.json", false},
        {job, "job3.conf", false},
        {job, "job3.conf.tmp.2.3", false},  // the form of earlier versions: maybe a user's
        {job, ".job3.conf.brontal-tmp.2-0123456789abcdef.x", false},
        {job, ".job3.conf.brontal-tmp.2-0123456789abcdef", false},
        {job, ".job3.conf.brontal-tmp.-0123456789abcdef.3", false},
        {job, ".notes.txt.brontal-tmp.1-0123456789abcdef.2", false},
        {job, "..conf.brontal-tmp.1-0123456789abcdef.2", false},
        {config, "light_plane.json.bak", false},
    };
    for (const auto& c : cases) {
        writeFile(c.where / c.name, "{}");
    }
    // Only regular files: a directory or a link of that name stays.
    fs::create_directory(config / ".light_plane.json.brontal-tmp.5-0123456789abcdef.6");
    fs::create_symlink(config / "camera_internal.json", job / ".job8.conf.brontal-tmp.5-0123456789abcdef.6");
    fs::create_directories(dir_ / "data");
    writeFile(dir_ / "data" / ".photo.json.brontal-tmp.1-0123456789abcdef.1", "{}");  // not a directory of saves

    // Given the work space root, it sweeps the config and job subdirectories below it.
    removeUnfinishedSaves(dir_.string());

    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(c.where / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(config / ".light_plane.json.brontal-tmp.5-0123456789abcdef.6"));
    EXPECT_TRUE(fs::is_symlink(job / ".job8.conf.brontal-tmp.5-0123456789abcdef.6"));
    EXPECT_TRUE(fs::exists(dir_ / "data" / ".photo.json.brontal-tmp.1-0123456789abcdef.1"));
    const auto lines = takeLines();
    // Four lines, matching the four cases marked removed.
    EXPECT_EQ(lines.size(), 4u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.rfind("info Removed the unfinished save " + dir_.string(), 0), 0u) << l;
    }
    // A work space without the directories is no error.
    removeUnfinishedSaves((dir_ / "none").string());
    EXPECT_TRUE(takeLines().empty());
}

// Default-constructed job parameters of both kinds must serialize exactly as the golden job1 and
// job2 files.
TEST_F(RecordsFiles, DefaultJobFilesMatchTheirGoldenText) {
    ASSERT_TRUE(saveJobParams(1, path("job1.conf"), JobLineLaserParam{}));
    ASSERT_TRUE(saveJobParams(2, path("job2.conf"), JobStructLightParam{}));
    EXPECT_EQ(readFile(dir_ / "job1.conf"), readFile(kGolden / "job1.conf"));
    EXPECT_EQ(readFile(dir_ / "job2.conf"), readFile(kGolden / "job2.conf"));

    // Saving again replaces the record; non-ASCII names stay unescaped.
    JobLineLaserParam job;
    job.alg.center_extract_method = "\xe9\x87\x8d\xe5\xbf\x83";
    // 0.1f widened to double prints as 0.10000000149011612. The saved text therefore holds the
    // float's exact value, and loading gives 0.1f back.
    job.alg.l1 = 0.1f;
    job.camera.exposure = 5000;
    ASSERT_TRUE(saveJobParams(1, path("job1.conf"), job));
    const std::string text = readFile(dir_ / "job1.conf");
    // The multibyte bytes appear as they are between the quotes, not as escapes.
    EXPECT_NE(text.find("\"center_extract_method\": \"\xe9\x87\x8d\xe5\xbf\x83\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"l1\": 0.10000000149011612,"), std::string::npos) << text;
    std::map<int, JobLineLaserParam> jobs;
    // loadJobParams keys the map by the number inside the file, which is 1 here.
    ASSERT_TRUE(loadJobParams<JobLineLaserParam>(path("job1.conf"), jobs));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.at(1).alg.center_extract_method, job.alg.center_extract_method);
    EXPECT_EQ(jobs.at(1).alg.l1, 0.1f);
    EXPECT_EQ(jobs.at(1).camera.exposure, 5000);

    std::map<int, JobStructLightParam> stereo;
    // The extra parentheses keep the template argument comma out of the macro's arguments.
    ASSERT_TRUE((loadJobParams<JobStructLightParam, StereoWeldDetecParams>(path("job2.conf"), stereo)));
    EXPECT_EQ(stereo.at(2).alg.grid_voxel_size, 0.3);
    EXPECT_TRUE(takeLines().empty());
}

// Each case writes job5.conf and loads it into a map already holding job 100. The file's own id,
// not its name, decides the key.
TEST_F(RecordsFiles, JobFilesLoadByTheirInnerNumber) {
    // A complete line-laser params object; high is 9 so a loaded entry can be told apart from the
    // preset 100.
    const std::string params = R"("params": {"alg": {"angle_max": 1, "angle_min": 1, "center_extract_method": "",)"
                               R"( "high": 9, "l1": 1, "l2": 1, "l3": 1, "l4": 1, "w": 1,)"
                               R"( "weld_detect_method": ""}, "camera": {"exposure": 0, "gain": 0}})";
    const std::string golden = readFile(kGolden / "job1.conf");
    // The id is cut toward zero (2.9 gives 2), and negative ids and extra keys are accepted. A
    // text id, an id beyond int, a missing key or a wrong document type fail with the parser's
    // message in one error line.
    const struct {
        const char* name;
        std::string text;  // "-" for no file
        bool result;
        int id;               // the job number the file goes under
        const char* warning;  // expected lines, in order
        const char* error;
    } cases[] = {
        {"number inside wins", R"({"id": 7, )" + params + "}", true, 7, nullptr, nullptr},
        {"fraction cut", R"({"id": 2.9, )" + params + "}", true, 2, nullptr, nullptr},
        {"negative", R"({"id": -2, "extra": [], )" + params + "}", true, -2, nullptr, nullptr},
        {"id as text", R"({"id": "3", )" + params + "}", false, 0, nullptr, "type must be number, but is string"},
        {"id too large", R"({"id": 1e10, )" + params + "}", false, 0, nullptr, "job number out of range"},
        {"no params", R"({"id": 3})", false, 0, nullptr, "key 'params' not found"},
        {"array", "[1, 2]", false, 0, nullptr, "cannot use at() with array"},
        {"number", "5", false, 0, nullptr, "cannot use at() with number"},
        {"empty", "", false, 0, nullptr, "parse error"},
        {"truncated", golden.substr(0, golden.size() - 20), false, 0, nullptr, "parse error"},
        {"missing member", R"({"id": 3, "params": {"camera": {"exposure": 0, "gain": 0}, "alg": {"l1": 1}}})", false,
         0, nullptr, "key 'center_extract_method' not found"},
        {"no file", "-", false, 0, "Open Job parameter file failed", "parse error"},
    };
    for (const auto& c : cases) {
        const std::string file = path("job5.conf");
        fs::remove(file);
        if (c.text != "-") {
            writeFile(file, c.text);
        }
        std::map<int, JobLineLaserParam> jobs;
        jobs[100].alg.high = 100;
        EXPECT_EQ(loadJobParams<JobLineLaserParam>(file, jobs), c.result) << c.name;
        // A failed load adds nothing: only the preset entry 100 remains.
        EXPECT_EQ(jobs.size(), c.result ? 2u : 1u) << c.name;
        if (c.result) {
            ASSERT_EQ(jobs.count(c.id), 1u) << c.name;
            EXPECT_EQ(jobs.at(c.id).alg.high, 9.0f) << c.name;
        }
        auto lines = takeLines();
        // Only a missing file logs a warning first, followed by the parse error for the empty
        // read.
        if (c.warning != nullptr) {
            ASSERT_FALSE(lines.empty()) << c.name;
            EXPECT_EQ(lines.front(), std::string("warning ") + c.warning);
            lines.erase(lines.begin());
        }
        if (c.error != nullptr) {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0].rfind("error Parse Job parameter failed. error message: ", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find(c.error), std::string::npos) << c.name << ": " << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.name << ": " << lines.front();
        }
    }

    // A directory with a job file's name.
    fs::create_directory(path("job6.conf"));
    std::map<int, JobLineLaserParam> none;
    // A directory at the path fails with one error line and no warning.
    EXPECT_FALSE(loadJobParams<JobLineLaserParam>(path("job6.conf"), none));
    EXPECT_TRUE(none.empty());
    const auto lines = takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("error Parse Job parameter failed. error message: ", 0), 0u) << lines[0];

    // A number already in the map keeps its entry.
    writeFile(path("job5.conf"), R"({"id": 100, )" + params + "}");
    std::map<int, JobLineLaserParam> jobs;
    jobs[100].alg.high = 100;
    // Loading id 100 returns true but keeps the existing entry, so high stays 100 instead of the
    // file's 9.
    EXPECT_TRUE(loadJobParams<JobLineLaserParam>(path("job5.conf"), jobs));
    EXPECT_EQ(jobs.at(100).alg.high, 100.0f);
}
