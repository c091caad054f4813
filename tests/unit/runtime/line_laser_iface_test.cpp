// Photos and the timed series, detection methods and weld templates, job
// parameter sets, calibration read-outs and the interface class on top.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/core.h"
#include "global/global.h"
#include "io/rpc/json_type.h"
#include "sim/render.h"
#include "support/runtime_test_support.h"
#include "support/scene_test_util.h"

namespace fs = std::filesystem;
using runtime_test::LogCapture;
using runtime_test::readFile;
using runtime_test::writeFile;
using runtime_test::workspace;
using runtime_test::deliverFrame;
using runtime_test::drainAndStop;
using runtime_test::kMono8;

class VisionLineLaserIfacePeer {
public:
    // Replaces the time source the runtime reads. The tests pass thirtyFps so that each read
    // advances the clock by one frame period.
    static void setClock(VisionLineLaserImpl& rt, double (*clock)()) { rt.clock_ = clock; }
    // Replaces the free-space query the photo path consults. The threshold and the photo count
    // then depend on g_free_percent and not on the real disk.
    static void setFreeSpace(VisionLineLaserImpl& rt, double (*query)()) { rt.free_space_percent_ = query; }
    // Runs exec on the runtime's detection worker. The lambda holds rt by reference, so every test
    // calls drainAndStop before the owner goes out of scope.
    static void startThread(VisionLineLaserImpl& rt) { rt.detection_.start([&rt] { rt.exec(); }); }
    // Reports how many delivered frames are still waiting in the runtime's image_buffer_.
    static size_t queued(VisionLineLaserImpl& rt) { return rt.image_buffer_.size(); }
    // Writes the hand-eye status straight into the calibration object, so
    // getHandeyeCalibrateStatus can be checked for values other than its initial one.
    static void setHandEyeStatus(VisionLineLaserImpl& rt, int status) {
        rt.hand_eye_calibration_->hand_eye_status_ = status;
    }
};
using Peer = VisionLineLaserIfacePeer;

namespace {


// Collects every regular file under workspace/data, at any depth. A missing directory yields an
// empty list, so "nothing written" can be checked before any photo directory exists.
std::vector<fs::path> photos() {
    std::vector<fs::path> files;
    const fs::path data = workspace() + "/data";
    if (fs::exists(data)) {
        for (const auto& e : fs::recursive_directory_iterator(data)) {
            if (e.is_regular_file()) {
                files.push_back(e.path());
            }
        }
    }
    return files;
}

// Removes the whole data tree, so the next photos() count starts from zero.
void clearPhotos() {
    fs::remove_all(workspace() + "/data");
}

// Feeds small dark frames, as the camera hands them over.
void feedSmallFrames(VisionLineLaserImpl& rt, int count) {
    // One 64x48 buffer, one byte per pixel, every pixel 10. The same buffer is handed over count
    // times.
    std::vector<uint8_t> pixels(64 * 48, 10);
    for (int i = 0; i < count; ++i) {
        deliverFrame(rt, 64, 48, pixels.data());
    }
}

// g_free_percent is what freeSpace reports, and tests set it before each call. g_free_queries
// counts calls and is atomic because the detection thread also calls freeSpace.
double g_free_percent = 50.0;
std::atomic<int> g_free_queries{0};
double freeSpace() {
    ++g_free_queries;
    return g_free_percent;
}

// A camera at 30 frames per second: every pass of the detection thread is
// one frame period later.
std::atomic<int> g_frames{0};
// Returns 1000 + n/30 and then increments n. Calls 0, 1 and 2 give 1000, 1000.033 and 1000.067,
// and 60 calls span 1000 to about 1001.967, just under two seconds.
double thirtyFps() {
    return 1000.0 + g_frames++ / 30.0;
}

// Builds a parameter set with gain 2.5 and the Steger centre method. Only exposure, weld method
// and l1 vary; every other field keeps the JobLineLaserParam default.
JobLineLaserParam job(double exposure, const std::string& weld, float l1) {
    JobLineLaserParam p;
    p.camera.exposure = exposure;
    p.camera.gain = 2.5;
    p.alg.center_extract_method = "Steger";
    p.alg.weld_detect_method = weld;
    p.alg.l1 = l1;
    return p;
}

// Compares two parameter sets through their JSON form. They count as equal exactly when every
// serialised field matches, and JobLineLaserParam needs no operator==.
bool sameJob(const JobLineLaserParam& a, const JobLineLaserParam& b) {
    return json(a) == json(b);
}

// The file name the runtime is expected to use for an id. For example, id -2 gives
// workspace()/job/job-2.conf.
std::string jobPath(int id) {
    return workspace() + "/job/job" + std::to_string(id) + ".conf";
}

}  // namespace

// ---------------------------------------------------------------------------
// Photos

TEST(LineLaserPhoto, FreeSpaceThresholdAndDayDirectory) {
    // Each test builds its own owner rooted in the workspace and works on the runtime it hands
    // out.
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    Peer::setFreeSpace(rt, freeSpace);
    clearPhotos();

    LogCapture log;
    // 9.5 is below the 10 % limit. The call fails with -1, writes no file and logs the available
    // percentage once.
    g_free_percent = 9.5;
    EXPECT_EQ(rt.takePhoto(), -1);
    EXPECT_TRUE(photos().empty());
    EXPECT_EQ(log.count("Not enough Storage space,storage space availability is 9.5 %,less than 10 %"), 1);

    // Exactly 10.0 passes the space check, so the limit is a strict "less than". The call still
    // fails, but only for lack of a frame.
    g_free_percent = 10.0;
    // No frame taken yet: nothing can be written, and that is no success.
    EXPECT_EQ(rt.takePhoto(), -1);
    EXPECT_TRUE(photos().empty());

    // One frame is delivered, processed by the detection thread, and the thread is stopped. Only
    // then does takePhoto have a frame to write.
    feedSmallFrames(rt, 1);
    Peer::startThread(rt);
    drainAndStop(rt);
    ASSERT_EQ(rt.takePhoto(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // A second photo from the same last frame must give a second file. The check below expects two
    // files.
    ASSERT_EQ(rt.takePhoto(), 0);
    const auto files = photos();
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) {
        // Each photo sits in a directory named for today's date in %Y%m%d form. Its name starts
        // with image_, it has the .bmp extension, and its content begins with the bitmap signature
        // BM.
        EXPECT_EQ(f.parent_path(), fs::path(workspace() + "/data/" + getSystemTimestamp("%Y%m%d")));
        EXPECT_EQ(f.filename().string().rfind("image_", 0), 0u);
        EXPECT_EQ(f.extension(), ".bmp");
        EXPECT_EQ(readFile(f.string()).substr(0, 2), "BM");
    }
}

TEST(LineLaserPhoto, RecordingSwitch) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    LogCapture log;
    // Recording starts off. Enabling it with a rate returns 0 and logs the rate; disabling returns
    // 0 and logs once.
    EXPECT_FALSE(rt.getRecordVedioStatus());
    EXPECT_EQ(rt.recordVedioEnable(5), 0);
    EXPECT_TRUE(rt.getRecordVedioStatus());
    EXPECT_EQ(log.count("Enable vedio record. rate: 5"), 1);
    EXPECT_EQ(rt.recordVedioDisable(), 0);
    EXPECT_FALSE(rt.getRecordVedioStatus());
    EXPECT_EQ(log.count("Disable vedio record."), 1);
}

// Two seconds of a 30 fps camera: at 2 photos per second the series takes
// one photo each half second, at 100 per second one per frame. The photos
// are counted by their free-space queries, one per photo.
TEST(LineLaserPhoto, RecordingFollowsRateAndFrames) {
    // At rate 2 the interval is 0.5 s, and two seconds of frames give 4 photos. At rate 100 the
    // interval is 0.01 s, shorter than the 1/30 s frame period, so each of the 60 frames gives one
    // photo.
    const struct {
        int rate;
        int expected;
    } cases[] = {{2, 4}, {100, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        VisionLineLaserInternal owner(workspace());
        VisionLineLaserImpl& rt = *owner.getImpl();
        // The globals are file-wide and shared between cases, so the free percent, query count and
        // frame count are reset before each run.
        Peer::setFreeSpace(rt, freeSpace);
        g_free_percent = 50.0;
        g_free_queries = 0;
        g_frames = 0;
        Peer::setClock(rt, thirtyFps);
        rt.recordVedioEnable(c.rate);
        // All 60 frames are queued before the worker starts, so it sees the full two seconds of
        // clock readings.
        feedSmallFrames(rt, 60);
        Peer::startThread(rt);
        drainAndStop(rt);
        EXPECT_EQ(g_free_queries.load(), c.expected);
        EXPECT_FALSE(photos().empty());
        // Removes this case's photos, so the next case's non-empty check proves it wrote its own.
        clearPhotos();
    }
}

// ---------------------------------------------------------------------------
// Methods and weld templates

TEST(LineLaserMethods, ListsNamesAndTemplates) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    // Both lists are expected in sorted order. The template number is the position in the weld
    // list: Butt 0, Fillet 1, Lap 2, VGroove 3. The default Fillet therefore reads back as
    // template 1.
    const std::vector<std::string> centre{"ContourCenter", "GrayCentroid", "Steger"};
    const std::vector<std::string> weld{"Butt", "Fillet", "Lap", "VGroove"};
    EXPECT_EQ(rt.getCentralExtractionMethods(), centre);
    EXPECT_EQ(rt.getWeldDetectMethods(), weld);
    EXPECT_EQ(rt.getCentralExtractionMethod(), "ContourCenter");
    EXPECT_EQ(rt.getWeldDetectMethod(), "Fillet");
    EXPECT_EQ(rt.getWeldTemplate(), 1);

    LogCapture log;
    const struct {
        int index;
        int result;
        std::string method;  // the detector's method afterwards
    } templates[] = {{3, 0, "VGroove"}, {-1, -1, "VGroove"}, {4, -1, "VGroove"}, {0, 0, "Butt"}};
    for (const auto& t : templates) {
        SCOPED_TRACE(t.index);
        EXPECT_EQ(rt.setWeldTemplate(t.index), t.result);
        EXPECT_EQ(rt.getWeldDetectMethod(), t.method);
        EXPECT_EQ(rt.getWeldTemplate(), t.method == "Butt" ? 0 : 3);
    }
    // One refusal message per out-of-range index, two in all.
    EXPECT_EQ(log.count("所设焊缝号不在可用范围"), 2);

    // Names are matched with exact case: "lap" is refused and the method stays Butt.
    EXPECT_EQ(rt.setWeldDetectMethod("lap"), -1);
    EXPECT_EQ(log.count("Weld detect method lap not support"), 1);
    EXPECT_EQ(rt.getWeldDetectMethod(), "Butt");
    EXPECT_EQ(rt.setWeldDetectMethod("Lap"), 0);
    EXPECT_EQ(log.count("Set weld detect method:  Lap"), 1);
    // Choosing Lap by name also moves the template number to Lap's position, 2.
    EXPECT_EQ(rt.getWeldTemplate(), 2);

    // Centre-method names follow the same exact-case rule as weld methods.
    EXPECT_EQ(rt.setCentralExtractionMethod("steger"), -1);
    EXPECT_EQ(log.count("Central extraction method steger not support"), 1);
    EXPECT_EQ(rt.setCentralExtractionMethod("Steger"), 0);
    EXPECT_EQ(log.count("Set central extraction method:  Steger"), 1);
    EXPECT_EQ(rt.getCentralExtractionMethod(), "Steger");
}

// ---------------------------------------------------------------------------
// Jobs

TEST(LineLaserJobs, Table) {
    const JobLineLaserParam three = job(1200, "Lap", 2.5F);
    const JobLineLaserParam other = job(800, "Butt", 3.0F);
    // The job directory must exist before any listing. The end of this test shows that listing
    // without it throws.
    fs::create_directories(workspace() + "/job");
    std::error_code ec;

    // Each case gets an emptied job directory and a fresh runtime from the loop below, with a and
    // b bound to three and other.
    struct Case {
        const char* name;
        void (*run)(VisionLineLaserImpl& rt, const JobLineLaserParam& a, const JobLineLaserParam& b);
    };
    const Case cases[] = {
        {"add 0 is refused and writes nothing",
         [](VisionLineLaserImpl& rt, const JobLineLaserParam& a, const JobLineLaserParam&) {
             // Id 0 cannot be added. Elsewhere 0 means "all jobs" for removal and is refused for
             // activation.
             EXPECT_EQ(rt.addJobParameter(0, a), -1);
             EXPECT_FALSE(fs::exists(jobPath(0)));
             EXPECT_TRUE(rt.getJobParameters().empty());
         }},
        {"add 3 writes job3.conf, a second add replaces file and entry",
         [](VisionLineLaserImpl& rt, const JobLineLaserParam& a, const JobLineLaserParam& b) {
             EXPECT_EQ(rt.addJobParameter(3, a), 0);
             // The file holds an object with the id and the serialised parameters.
             EXPECT_EQ(json::parse(readFile(jobPath(3))), (json{{"id", 3}, {"params", a}}));
             EXPECT_EQ(rt.addJobParameter(3, b), 0);
             EXPECT_EQ(json::parse(readFile(jobPath(3))), (json{{"id", 3}, {"params", b}}));
             const auto jobs = rt.getJobParameters();
             ASSERT_EQ(jobs.size(), 1u);
             EXPECT_TRUE(sameJob(jobs.at(3), b));
         }},
        {"add -2 writes job-2.conf",
         [](VisionLineLaserImpl& rt, const JobLineLaserParam& a, const JobLineLaserParam&) {
             // Negative ids are accepted and keep the minus sign in the file name.
             EXPECT_EQ(rt.addJobParameter(-2, a), 0);
             EXPECT_TRUE(fs::exists(jobPath(-2)));
         }},
        {"activating an unknown job applies and keeps the defaults",
         [](VisionLineLaserImpl& rt, const JobLineLaserParam&, const JobLineLaserParam&) {
             // The active job starts at 0. Activating 0 is refused. An unknown id such as 5 is
             // accepted, gets a default-constructed table entry and becomes active.
             EXPECT_EQ(rt.getActiveJob(), 0);
             EXPECT_EQ(rt.activeJobParameter(0), -1);
             EXPECT_EQ(rt.activeJobParameter(5), 0);
             EXPECT_EQ(rt.getActiveJob(), 5);
             // The library refuses the empty names and keeps its methods.
             EXPECT_EQ(rt.getWeldDetectMethod(), "Fillet");
             EXPECT_EQ(rt.getCentralExtractionMethod(), "ContourCenter");
             const auto jobs = rt.getJobParameters();
             ASSERT_EQ(jobs.count(5), 1u);
             EXPECT_TRUE(sameJob(jobs.at(5), JobLineLaserParam{}));
             // The default entry has no file.
             EXPECT_EQ(rt.removeJobParameter(5), -3);
             EXPECT_EQ(rt.getActiveJob(), 5);
         }},
        {"a job stored before a restart is activated from its file",
         [](VisionLineLaserImpl& rt, const JobLineLaserParam& a, const JobLineLaserParam&) {
             // The file is written after the runtime was built. Activation still finds it and
             // applies its Lap and Steger methods.
             writeFile(jobPath(4), json{{"id", 4}, {"params", a}}.dump());
             EXPECT_EQ(rt.activeJobParameter(4), 0);
             EXPECT_EQ(rt.getWeldDetectMethod(), "Lap");
             EXPECT_EQ(rt.getCentralExtractionMethod(), "Steger");
             EXPECT_TRUE(sameJob(rt.getJobParameters().at(4), a));
             // Activating it again applies it again.
             rt.setWeldDetectMethod("Fillet");
             EXPECT_EQ(rt.activeJobParameter(4), 0);
             EXPECT_EQ(rt.getWeldDetectMethod(), "Lap");
         }},
        {"remove of a job known only by its file",
         [](VisionLineLaserImpl& rt, const JobLineLaserParam& a, const JobLineLaserParam&) {
             writeFile(jobPath(7), json{{"id", 7}, {"params", a}}.dump());
             // -2 means the id is not in the table; the file alone is not consulted. The listing
             // then loads the file into the table, and the second removal succeeds and deletes it.
             EXPECT_EQ(rt.removeJobParameter(7), -2);
             EXPECT_TRUE(fs::exists(jobPath(7)));
             EXPECT_EQ(rt.getJobParameters().count(7), 1u);
             EXPECT_EQ(rt.removeJobParameter(7), 0);
             EXPECT_FALSE(fs::exists(jobPath(7)));
         }},
        {"remove 0 deletes every .conf file and keeps the others",
         [](VisionLineLaserImpl& rt, const JobLineLaserParam& a, const JobLineLaserParam&) {
             // Removing 0 deletes every .conf file, whatever its name, and empties the table.
             // Other extensions survive, and repeating the call on an empty directory still
             // returns 0.
             rt.addJobParameter(1, a);
             writeFile(workspace() + "/job/other.conf", json{{"id", 9}, {"params", a}}.dump());
             writeFile(workspace() + "/job/notes.txt", "keep");
             EXPECT_EQ(rt.removeJobParameter(0), 0);
             EXPECT_FALSE(fs::exists(jobPath(1)));
             EXPECT_FALSE(fs::exists(workspace() + "/job/other.conf"));
             EXPECT_TRUE(fs::exists(workspace() + "/job/notes.txt"));
             EXPECT_TRUE(rt.getJobParameters().empty());
             EXPECT_EQ(rt.removeJobParameter(0), 0);
             fs::remove(workspace() + "/job/notes.txt");
         }},
        {"two files with one id give one job; its removal finds no jobN.conf",
         [](VisionLineLaserImpl& rt, const JobLineLaserParam& a, const JobLineLaserParam& b) {
             // The table is keyed by id, so only one of the two files survives. Which one depends
             // on directory order, hence the either-or check below.
             writeFile(workspace() + "/job/x.conf", json{{"id", 9}, {"params", a}}.dump());
             writeFile(workspace() + "/job/y.conf", json{{"id", 9}, {"params", b}}.dump());
             const auto jobs = rt.getJobParameters();
             ASSERT_EQ(jobs.size(), 1u);
             EXPECT_TRUE(sameJob(jobs.at(9), a) || sameJob(jobs.at(9), b));
             // Removal looks only for job9.conf, finds none, returns -3 and leaves both files and
             // the entry in place.
             EXPECT_EQ(rt.removeJobParameter(9), -3);
             EXPECT_TRUE(fs::exists(workspace() + "/job/x.conf"));
             EXPECT_EQ(rt.getJobParameters().count(9), 1u);
         }},
        {"a malformed file is skipped, the others load",
         [](VisionLineLaserImpl& rt, const JobLineLaserParam& a, const JobLineLaserParam&) {
             // The truncated JSON is skipped without an exception, and the well-formed file beside
             // it still loads.
             writeFile(workspace() + "/job/job2.conf", "{\"id\": 2, \"params\": ");
             writeFile(jobPath(6), json{{"id", 6}, {"params", a}}.dump());
             const auto jobs = rt.getJobParameters();
             EXPECT_EQ(jobs.count(2), 0u);
             EXPECT_EQ(jobs.count(6), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error_code overload keeps a failed removal from throwing between cases.
        for (const auto& e : fs::directory_iterator(workspace() + "/job")) {
            fs::remove(e.path(), ec);
        }
        VisionLineLaserInternal owner(workspace());
        c.run(*owner.getImpl(), three, other);
    }

    // Without the job directory the listing's error reaches the caller.
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    fs::remove_all(workspace() + "/job");
    // Without the directory, both the listing and removal of all jobs throw filesystem_error. The
    // directory is recreated for the tests that follow.
    EXPECT_THROW(rt.getJobParameters(), fs::filesystem_error);
    EXPECT_THROW(rt.removeJobParameter(0), fs::filesystem_error);
    fs::create_directories(workspace() + "/job");
}

// Request threads add, remove and list jobs at once: every job left in the
// table has its file and no file is left without its job.
TEST(LineLaserJobs, ConcurrentRequests) {
    fs::create_directories(workspace() + "/job");
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    // Starts from an empty job directory, so the counts below cover only this test's files.
    rt.removeJobParameter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&rt, t] {
            for (int i = 1; i <= 20; ++i) {
                // Ids t*100+i never collide between threads: thread 0 uses 1..20, thread 3 uses
                // 301..320. That gives 80 ids in all.
                const int id = t * 100 + i;
                rt.addJobParameter(id, job(i, "Lap", 1.0F));
                if (i % 2 == 0) {
                    rt.removeJobParameter(id);
                }
                rt.activeJobParameter(id);
                rt.getJobParameters();
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const auto jobs = rt.getJobParameters();
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(workspace() + "/job")) {
        (void)e;
        ++files;
    }
    // Odd ids were added and kept; even ids were activated after removal and
    // so hold a default entry without a file.
    EXPECT_EQ(files, 40u);
    EXPECT_EQ(jobs.size(), 80u);
    for (const auto& [id, p] : jobs) {
        // A file exists exactly for the odd ids.
        EXPECT_EQ(fs::exists(jobPath(id)), id % 2 == 1) << id;
    }
    // Removes every file this test left.
    rt.removeJobParameter(0);
}

TEST(LineLaserJobs, RangeCarriesTheLibraryNames) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    // The range carries the same method names as the list getters, as sets, together with fixed
    // numeric limits.
    const auto range = rt.getJobParametersRange();
    EXPECT_EQ(range.alg_range.center_extract_methods,
              (std::set<std::string>{"ContourCenter", "GrayCentroid", "Steger"}));
    EXPECT_EQ(range.alg_range.weld_detect_methods, (std::set<std::string>{"Butt", "Fillet", "Lap", "VGroove"}));
    EXPECT_EQ(range.camera_range.max_exposure, 100000);
    EXPECT_EQ(range.alg_range.max_high, 50);
    EXPECT_EQ(range.alg_range.max_angle_max, 180);
}

// ---------------------------------------------------------------------------
// Calibration read-outs

// The rendered two-sphere gauge under the laser, through the detection
// thread: the measured centre distance is the gauge's within 0.01 mm. The
// spheres stand at different heights, so the sheet cuts them at different
// distances from their centres.
TEST(LineLaserCalibration, TwoSphereGauge) {
    const double distance = 40.028;
    const double dy = 1.5;
    const double dz = 9.0;
    // dx is chosen so that the centre offset (dx, dy, dz) has length distance: sqrt(40.028² − 1.5²
    // − 9²) = sqrt(1518.99) ≈ 38.974.
    const double dx = std::sqrt(distance * distance - dy * dy - dz * dz);
    const auto scene = vision_test::scene(
        {{"spheres", {{{"centre", {-dx / 2, 1.0, 156.0}}, {"radius", 12.7016}},
                      {{"centre", {dx / 2, 1.0 + dy, 156.0 + dz}}, {"radius", 12.70775}}}},
         {"background", 200.0}});
    // The renderer's ground truth supplies intrinsics, distortion and the light plane. They are
    // written to config files before the owner is built, and the read-outs below expect exactly
    // these values.
    const auto truth = sim::render::groundTruth(scene);
    writeFile(workspace() + "/config/camera_internal.json",
              json{{"intrinsics", truth.intrinsics}, {"distortionCoeffs", truth.distortion}, {"reprojection", 0.0}}
                  .dump());
    writeFile(workspace() + "/config/light_plane.json", json{{"lineStructurePlane", truth.plane}}.dump());

    sim::render::Renderer renderer(scene);
    std::vector<uint8_t> pixels;
    sim::render::Exposure exposure;
    // A single laser-on frame of the scene, rendered once with duty 0.7.
    exposure.laser_on = true;
    exposure.duty = 0.7;
    renderer.render(exposure, pixels);

    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    // Before any frame has been processed, the call returns -1.0.
    EXPECT_EQ(rt.getLineStructureSystemErrors(0.2), -1.0);  // no centre line yet
    EXPECT_EQ(rt.getLineStructureCalibrateResult(), truth.plane);
    EXPECT_EQ(rt.getCameraIntrinsics(), truth.intrinsics);
    EXPECT_EQ(rt.getCameraDistortion(), truth.distortion);
    EXPECT_EQ(rt.getCameraCalibrateStatus(), 0);
    EXPECT_EQ(rt.getLineStructureCalibrateStatus(), 0);
    EXPECT_EQ(rt.getHandeyeCalibrateStatus(), 0);
    // The injected status is what the getter then reports.
    Peer::setHandEyeStatus(rt, -1);
    EXPECT_EQ(rt.getHandeyeCalibrateStatus(), -1);

    rt.openLaser(true);
    deliverFrame(rt, scene.camera.width, scene.camera.height, pixels.data());
    Peer::startThread(rt);
    drainAndStop(rt);
    rt.openLaser(false);
    // After one processed frame, the returned value lies in [0, 0.01).
    const double off = rt.getLineStructureSystemErrors(0.2);
    EXPECT_GE(off, 0.0);
    EXPECT_LT(off, 0.01);
    // Removes the config files, so later owners start without this calibration.
    fs::remove_all(workspace() + "/config");
}

// ---------------------------------------------------------------------------
// The interface class

// Every operation through the interface lands on the runtime behind it with
// the same arguments and gives back the runtime's result.
TEST(LineLaserInterface, ForwardsToTheRuntime) {
    VisionLineLaserInternal owner(workspace());
    VisionLineLaserImpl& rt = *owner.getImpl();
    // The same owner seen as the VisionLineLaser base. Each call through api is compared with the
    // runtime's state or its own answer.
    VisionLineLaser& api = owner;
    fs::create_directories(workspace() + "/job");
    // Empties the job directory, so -8 is the only job this test creates.
    rt.removeJobParameter(0);

    EXPECT_EQ(api.recordVedioEnable(7), 0);
    EXPECT_TRUE(rt.getRecordVedioStatus());
    EXPECT_EQ(api.getRecordVedioStatus(), rt.getRecordVedioStatus());
    EXPECT_EQ(api.recordVedioDisable(), 0);
    EXPECT_FALSE(rt.getRecordVedioStatus());

    EXPECT_EQ(api.setWeldTemplate(2), 0);
    EXPECT_EQ(rt.getWeldDetectMethod(), "Lap");
    EXPECT_EQ(api.getWeldTemplate(), 2);
    // 9 lies outside the template range and is refused through the interface too.
    EXPECT_EQ(api.setWeldTemplate(9), -1);
    EXPECT_EQ(api.setWeldDetectMethod("VGroove"), 0);
    EXPECT_EQ(api.getWeldDetectMethod(), "VGroove");
    EXPECT_EQ(api.setCentralExtractionMethod("GrayCentroid"), 0);
    EXPECT_EQ(rt.getCentralExtractionMethod(), "GrayCentroid");
    EXPECT_EQ(api.getCentralExtractionMethod(), "GrayCentroid");
    EXPECT_EQ(api.getCentralExtractionMethods(), rt.getCentralExtractionMethods());
    EXPECT_EQ(api.getWeldDetectMethods(), rt.getWeldDetectMethods());

    const JobLineLaserParam p = job(1000.5, "Butt", 4.25F);
    EXPECT_EQ(api.addJobParameter(-8, p), 0);
    EXPECT_TRUE(sameJob(rt.getJobParameters().at(-8), p));
    EXPECT_EQ(api.activeJobParameter(-8), 0);
    EXPECT_EQ(rt.getActiveJob(), -8);
    EXPECT_EQ(api.getActiveJob(), -8);
    EXPECT_EQ(json(api.getJobParameters()), json(rt.getJobParameters()));
    EXPECT_EQ(json(api.getJobParametersRange()), json(rt.getJobParametersRange()));
    EXPECT_EQ(api.removeJobParameter(-8), 0);
    // The second removal finds no entry and returns -2.
    EXPECT_EQ(api.removeJobParameter(-8), -2);

    Peer::setHandEyeStatus(rt, 1);
    EXPECT_EQ(api.getHandeyeCalibrateStatus(), 1);
    EXPECT_EQ(api.getCameraCalibrateStatus(), 0);
    EXPECT_EQ(api.getLineStructureCalibrateStatus(), 0);
    EXPECT_EQ(api.getCameraIntrinsics(), rt.getCameraIntrinsics());
    EXPECT_EQ(api.getCameraDistortion(), rt.getCameraDistortion());
    EXPECT_EQ(api.getLineStructureCalibrateResult(), rt.getLineStructureCalibrateResult());
    EXPECT_EQ(api.getHandEyeCalibrateResult(), rt.getHandEyeCalibrateResult());
    EXPECT_EQ(api.getCameraCalibrateErrors(), rt.getCameraCalibrateErrors());
    EXPECT_EQ(api.getLineStructureCalibrateErrors(), rt.getLineStructureCalibrateErrors());
    EXPECT_EQ(api.getHandEyeCalibrateErrors(), rt.getHandEyeCalibrateErrors());
    EXPECT_EQ(api.getLineStructureSystemErrors(0.5), -1.0);
    EXPECT_EQ(api.getCloudPlane(), rt.getCloudPlane());

    // Settings and results without a camera or a frame.
    EXPECT_EQ(api.setMLEnable(true), rt.setMLEnable(true));
    EXPECT_TRUE(rt.getMLEnable());
    EXPECT_EQ(api.getMLEnable(), true);
    EXPECT_EQ(api.setFLEnable(true), 0);
    EXPECT_TRUE(api.getFLEnable());
    EXPECT_EQ(api.setSmoothEnable(true), 0);
    EXPECT_TRUE(rt.getSmoothEnable());
    EXPECT_EQ(api.getSmoothEnable(), true);
    EXPECT_EQ(api.setStreamEnable(false), 0);
    EXPECT_FALSE(rt.getStreamStatus());
    EXPECT_EQ(api.getStreamStatus(), false);
    EXPECT_EQ(api.getLaserTime(), rt.getLaserTime());
    EXPECT_EQ(api.getSystemRate(), rt.getSystemRate());
    // No frame was processed, so detection reports 0 and the weld area is 0.0.
    EXPECT_EQ(api.getDetectIsOk(), 0);
    EXPECT_EQ(api.getWeldArea(), 0.0);
    EXPECT_EQ(api.getWeldWidth(), rt.getWeldWidth());
    EXPECT_EQ(api.getWeldDepth(), rt.getWeldDepth());
    EXPECT_EQ(api.getWeldTarget(), rt.getWeldTarget());
    EXPECT_EQ(api.getWeldTargetPixelcoordinate(), rt.getWeldTargetPixelcoordinate());
    EXPECT_EQ(api.getWeldFeature(), rt.getWeldFeature());
    EXPECT_EQ(api.getCentralPointCloud(), rt.getCentralPointCloud());
    EXPECT_EQ(api.getCentralPointPixelcoordinate(), rt.getCentralPointPixelcoordinate());
    const std::vector<double> tcp{100, 200, 300, 10, 20, 30};
    const std::vector<std::vector<double>> points{{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(api.toRobotBase(points, tcp), rt.toRobotBase(points, tcp));
    EXPECT_EQ(api.getWeldTargetFromRobotBase(tcp), rt.getWeldTargetFromRobotBase(tcp));

    EXPECT_EQ(api.openLaser(true), 0);
    EXPECT_TRUE(rt.getLaserStatus());
    EXPECT_TRUE(api.getLaserStatus());
    EXPECT_EQ(api.openLaser(false), 0);
    EXPECT_FALSE(rt.getLaserStatus());
    // Each setter is called through both sides with the same value, so the state after the pair is
    // the same either way.
    EXPECT_EQ(api.setBrightness(0.5F), rt.setBrightness(0.5F));
    EXPECT_EQ(api.getBrightness(), rt.getBrightness());
    EXPECT_EQ(api.setExposure(1500.0F), rt.setExposure(1500.0F));
    EXPECT_EQ(api.getExposure(), rt.getExposure());
    EXPECT_EQ(api.setGain(3.0F), rt.setGain(3.0F));
    EXPECT_EQ(api.getGain(), rt.getGain());
    EXPECT_EQ(api.getTemperature(), rt.getTemperature());
    EXPECT_EQ(api.setFrameRate(25.0F), rt.setFrameRate(25.0F));
    EXPECT_EQ(api.getFrameRate(), rt.getFrameRate());
    // Both calls may write photos, and clearPhotos removes whatever they wrote.
    EXPECT_EQ(api.takePhoto(), rt.takePhoto());
    clearPhotos();
}
