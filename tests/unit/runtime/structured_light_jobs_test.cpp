// Job parameter sets of the structured-light runtime, against the job files
// in a work space of each case's own; and the owner that frees the runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera_hub/camera_hub.h"
#include "io/rpc/json_type.h"
#include "structured_light_3D_weld_impl.h"
#include "sim/sim.h"
#include "structured_light_early_log.h"
#include "support/runtime_test_support.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using runtime_test::LogCapture;
using runtime_test::readFile;
using runtime_test::writeFile;

namespace {


// Only exposure and plate thickness vary; gain and sensor origin are fixed, so two calls with the
// same arguments give equal sets, and sets with different exposures never compare equal.
JobStructLightParam job(double exposure, double thickness = 5) {
    JobStructLightParam p;
    p.camera.exposure = exposure;
    p.camera.gain = 2;
    p.alg.plate_thickness = thickness;
    p.alg.sensor_origin_world = {1, 2, 3};
    return p;
}

// Compares the JSON forms, so every field the serializer writes counts and the struct needs no
// equality operator.
bool same(const JobStructLightParam& a, const JobStructLightParam& b) {
    return json(a) == json(b);
}

// A work space with a runtime over it that can be restarted.
class JobSpace {
public:
    JobSpace() { restart(); }
    // The temporary folder outlives a restart, so job files written by one runtime are what the
    // next one finds on disk.
    void restart() {
        // The old runtime is destroyed before the new one is built, so two runtimes are never open
        // over the same work space at once.
        rt_.reset();
        rt_ = std::make_unique<VisionStructLightImpl>(dir_.path());
    }
    VisionStructLightImpl& rt() { return *rt_; }
    // file("") names the job folder itself; the cases use it for the is_directory and is_empty
    // checks.
    std::string file(const std::string& name) const { return dir_.path() + "/job/" + name; }
    json fileJson(const std::string& name) const { return json::parse(readFile(file(name))); }

private:
    // Members are destroyed in reverse order, so rt_ goes before dir_ and the runtime is gone
    // before its work space is removed.
    testing_support::TempDir dir_{"sl-jobs"};
    std::unique_ptr<VisionStructLightImpl> rt_;
};

}  // namespace

// The edge list of job sets, one case per scenario, each on a fresh work
// space. The files are the ground truth: what a restarted daemon will see.
TEST(StructLightJobs, Table) {
    // Each case gets the space and a log capture made just for it, so log counts and files never
    // carry over between cases.
    struct Case {
        const char* name;
        std::function<void(JobSpace&, LogCapture&)> run;
    };
    const Case cases[] = {
        {"job/ exists from construction, so the first add is saved",
         [](JobSpace& s, LogCapture&) {
             EXPECT_TRUE(fs::is_directory(s.file("")));
             EXPECT_EQ(s.rt().addJobParameter(3, job(100)), 0);
             EXPECT_TRUE(fs::exists(s.file("job3.conf")));
         }},
        {"add 3, then get: the values and the file",
         [](JobSpace& s, LogCapture& log) {
             ASSERT_EQ(s.rt().addJobParameter(3, job(100)), 0);
             EXPECT_EQ(log.count("Add Job 3 successfull!"), 1);
             const auto jobs = s.rt().getJobParameters();
             ASSERT_EQ(jobs.size(), 1u);
             EXPECT_TRUE(same(jobs.at(3), job(100)));
             // The stored file wraps the set as {"id", "params"}, and that whole object must
             // match, not only the parameters.
             EXPECT_EQ(s.fileJson("job3.conf"), (json{{"id", 3}, {"params", job(100)}}));
         }},
        {"add 3 twice: the second set replaces the first in memory and file",
         [](JobSpace& s, LogCapture&) {
             ASSERT_EQ(s.rt().addJobParameter(3, job(100)), 0);
             ASSERT_EQ(s.rt().addJobParameter(3, job(200, 7)), 0);
             EXPECT_TRUE(same(s.rt().getJobParameters().at(3), job(200, 7)));
             EXPECT_EQ(s.fileJson("job3.conf")["params"], json(job(200, 7)));
         }},
        {"add -4: accepted, job-4.conf",
         [](JobSpace& s, LogCapture&) {
             // Negative numbers are accepted as they are, and the minus sign goes into the file
             // name.
             EXPECT_EQ(s.rt().addJobParameter(-4, job(100)), 0);
             EXPECT_EQ(s.fileJson("job-4.conf")["id"], -4);
         }},
        {"number 0 refused by add and activate",
         [](JobSpace& s, LogCapture& log) {
             EXPECT_EQ(s.rt().addJobParameter(0, job(100)), -1);
             EXPECT_EQ(s.rt().activeJobParameter(0), -1);
             EXPECT_EQ(log.count("Add job 0 invalid, the number must start from 1"), 1);
             EXPECT_EQ(log.count("Active job 0 invalid, the number must start from 1"), 1);
             EXPECT_TRUE(s.rt().getJobParameters().empty());
             // A refused add writes nothing, so the job folder is still empty.
             EXPECT_TRUE(fs::is_empty(s.file("")));
         }},
        {"activate 9, never added",
         [](JobSpace& s, LogCapture& log) {
             // Activating a number that was never added still returns 0 and logs success.
             EXPECT_EQ(s.rt().activeJobParameter(9), 0);
             EXPECT_EQ(log.count("Active Job 9 successfull!"), 1);
         }},
        {"after a restart: remove before a get is -2 and keeps the file; after a get 0",
         [](JobSpace& s, LogCapture& log) {
             ASSERT_EQ(s.rt().addJobParameter(3, job(100)), 0);
             s.restart();
             // After a restart the table in memory is empty until a get reads the files, so remove
             // returns -2 and leaves job3.conf on disk.
             EXPECT_EQ(s.rt().removeJobParameter(3), -2);
             EXPECT_EQ(log.count("Remove job failed, because job 3 not exist!"), 1);
             EXPECT_TRUE(fs::exists(s.file("job3.conf")));
             // The get loads job 3 from its file, which is what lets the second remove succeed and
             // delete the file.
             EXPECT_TRUE(same(s.rt().getJobParameters().at(3), job(100)));
             EXPECT_EQ(s.rt().removeJobParameter(3), 0);
             EXPECT_EQ(log.count("Remove Job 3 successfull!"), 1);
             EXPECT_FALSE(fs::exists(s.file("job3.conf")));
             EXPECT_TRUE(s.rt().getJobParameters().empty());
         }},
        {"remove 0 with three .conf files and a text file",
         [](JobSpace& s, LogCapture& log) {
             for (int id : {1, 2, 5}) {
                 ASSERT_EQ(s.rt().addJobParameter(id, job(id)), 0);
             }
             writeFile(s.file("notes.txt"), "keep me");
             // Number 0 means every .conf file. Each one removed is logged by its file name, and
             // files with other extensions stay.
             EXPECT_EQ(s.rt().removeJobParameter(0), 0);
             for (const char* name : {"job1.conf", "job2.conf", "job5.conf"}) {
                 EXPECT_EQ(log.count(std::string("Remove ") + name + " successfull!"), 1) << name;
                 EXPECT_FALSE(fs::exists(s.file(name))) << name;
             }
             EXPECT_EQ(readFile(s.file("notes.txt")), "keep me");
             EXPECT_TRUE(s.rt().getJobParameters().empty());
         }},
        {"job/extra.conf with id 7 is job 7",
         [](JobSpace& s, LogCapture&) {
             // The job number comes from the "id" inside the file, not from the file name, so
             // extra.conf becomes job 7.
             writeFile(s.file("extra.conf"), json{{"id", 7}, {"params", job(70)}}.dump());
             const auto jobs = s.rt().getJobParameters();
             ASSERT_EQ(jobs.count(7), 1u);
             EXPECT_TRUE(same(jobs.at(7), job(70)));
         }},
        {"a file changed on disk does not replace the job in memory",
         [](JobSpace& s, LogCapture&) {
             ASSERT_EQ(s.rt().addJobParameter(3, job(100)), 0);
             // A get does not reread the file of a job already in memory; the value added earlier
             // wins.
             writeFile(s.file("job3.conf"), json{{"id", 3}, {"params", job(999)}}.dump());
             EXPECT_TRUE(same(s.rt().getJobParameters().at(3), job(100)));
         }},
        {"a broken file is skipped, the others are read",
         [](JobSpace& s, LogCapture& log) {
             ASSERT_EQ(s.rt().addJobParameter(2, job(20)), 0);
             // The broken file is written before the restart, so the next get reads every file.
             // The parse failure is logged once, and job 2 still loads.
             writeFile(s.file("broken.conf"), "{");
             s.restart();
             EXPECT_EQ(s.rt().getJobParameters().count(2), 1u);
             EXPECT_EQ(log.count("Parse Job parameter failed."), 1);
         }},
        {"an add whose file cannot be written is refused and not kept",
         [](JobSpace& s, LogCapture& log) {
             // With a folder at job6.conf the save fails. The -2 from the later remove shows the
             // refused set was not kept in memory either.
             fs::create_directory(s.file("job6.conf"));  // a directory in the way
             EXPECT_EQ(s.rt().addJobParameter(6, job(60)), -1);
             EXPECT_EQ(log.count("Add Job 6 failed"), 1);
             EXPECT_EQ(log.count("Add Job 6 successfull!"), 0);
             EXPECT_EQ(s.rt().removeJobParameter(6), -2);
         }},
    };
    // SCOPED_TRACE puts the case's name on every failure inside it; a fresh JobSpace and
    // LogCapture are made for each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobSpace space;
        LogCapture log;
        c.run(space, log);
    }
}

TEST(StructLightJobs, RangeIsTheConstantRecord) {
    testing_support::TempDir dir("sl-range");
    VisionStructLightImpl rt(dir.path());
    const json expected = json::parse(R"({
        "camera_range": {"min_exposure": 0, "max_exposure": 100000, "min_gain": 0, "max_gain": 100000},
        "alg_range": {"min_plate_thickness": 1, "max_plate_thickness": 10,
                      "min_plane_thickness": 1, "max_plane_thickness": 10,
                      "min_weld_search_distance": 1, "max_weld_search_distance": 10,
                      "min_grid_voxel_size": 0, "max_grid_voxel_size": 1,
                      "min_plane_covergae": 0.01, "max_plane_covergae": 0.1,
                      "min_limit": -1000, "max_limit": 1000,
                      "min_sor_filter_number": 1, "max_sor_filter_number": 20,
                      "min_sor_filter_threshold": 1, "max_sor_filter_threshold": 10}})");
    EXPECT_EQ(json(rt.getJobParametersRange()), expected);
    rt.addJobParameter(1, job(1));
    // The range record is constant: adding a job does not change it.
    EXPECT_EQ(json(rt.getJobParametersRange()), expected);
}

// Clients adding, listing and removing at once: every answer is one the
// files agree with afterwards.
TEST(StructLightJobs, ConcurrentClientsKeepTableAndFilesTogether) {
    JobSpace s;
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&s, c] {
            for (int i = 1; i <= 30; ++i) {
                // Client c uses numbers c*100+1 to c*100+30, so the three clients never touch the
                // same job.
                const int id = c * 100 + i;
                EXPECT_EQ(s.rt().addJobParameter(id, job(id)), 0);
                EXPECT_EQ(s.rt().getJobParameters().count(id), 1u);
                if (i % 2 == 0) {
                    // Even i is removed at once. That leaves 15 odd numbers per client, 45 in all,
                    // and all of them odd, since c*100 is even.
                    EXPECT_EQ(s.rt().removeJobParameter(id), 0);
                }
                // The result of activate is not checked. The call is there only to run alongside
                // the other calls.
                s.rt().activeJobParameter(id);
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    const auto jobs = s.rt().getJobParameters();
    EXPECT_EQ(jobs.size(), 45u);
    for (const auto& [id, param] : jobs) {
        EXPECT_EQ(id % 2, 1);
        // Every job left in memory must have a file holding the same parameters.
        EXPECT_EQ(s.fileJson("job" + std::to_string(id) + ".conf")["params"], json(param));
    }
}

// The interface class has no virtual destructor: the last shared pointer,
// converted or not, must still run the owner's destructor, once. The
// runtime's destructor shuts the camera layer down, which forgets the
// enumerated cameras; a second run would free the runtime twice.
TEST(StructLightOwner, LastPointerFreesTheRuntimeOnce) {
    // Two simulated cameras, so the count tells whether the camera layer is still up (2) or has
    // been shut down (0).
    sim::setDescription(json::parse(R"({"cameras": [
        {"serial": "SN-L", "vendor": "Daheng Imaging", "model": "SIM SL", "class": "GEV"},
        {"serial": "SN-R", "vendor": "Daheng Imaging", "model": "SIM SL", "class": "GEV"}]})"));
    testing_support::TempDir dir("sl-owner");
    // Both release orders are tried: the owner pointer last, or the converted interface pointer
    // last.
    for (bool converted : {false, true}) {
        SCOPED_TRACE(converted ? "released as VisionStructLightPtr" : "released as the owner");
        auto owner = std::make_shared<VisionStructLightInternal>(dir.path());
        // The converted pointer shares the control block that make_shared built for
        // VisionStructLightInternal. That block destroys the object as that type, whichever
        // pointer is released last.
        VisionStructLightPtr iface = owner;
        EXPECT_EQ(CameraHub::Instance().cameraCount(), 2u);
        // The interface forwards to the runtime the owner made.
        EXPECT_EQ(iface->addJobParameter(4, job(4)), 0);
        EXPECT_TRUE(same(owner->getImpl()->getJobParameters().at(4), job(4)));
        if (converted) {
            owner.reset();
            // One pointer is still held, so the cameras must still be enumerated.
            EXPECT_EQ(CameraHub::Instance().cameraCount(), 2u);
            iface.reset();
        } else {
            iface.reset();
            EXPECT_EQ(CameraHub::Instance().cameraCount(), 2u);
            owner.reset();
        }
        // After the last release the count is 0. The destructor ran and shut the camera layer
        // down.
        EXPECT_EQ(CameraHub::Instance().cameraCount(), 0u);
    }
}

// Saves that a kill cut short (a job, a calibration, a point cloud) are
// removed when the runtime is made, each named in the log; finished files
// and other names stay.
TEST(StructLightStartUp, RemovesUnfinishedSaves) {
    testing_support::TempDir dir("sl-leftovers");
    const std::string ws = dir.path();
    // A leftover's name is a dot, the target name, this run marker and a sequence number. Only
    // names of that form, in the folder of their kind, count as unfinished.
    const std::string run = ".brontal-tmp.812-0123456789abcdef.";
    const std::vector<std::string> leftovers = {"/job/.job3.conf" + run + "1", "/config/.stereo_handeye.json" + run + "2",
                                                "/data/20260101/.point_cloud120000.txt" + run + "3"};
    const std::vector<std::string> kept = {"/job/job3.conf", "/data/20260101/point_cloud120000.txt",
                                           "/data/20260101/.readme.txt" + run + "4",
                                           "/job/job4.conf.tmp.812.1"};
    for (const auto& f : leftovers) {
        runtime_test::writeFile(ws + f, "cut");
    }
    for (const auto& f : kept) {
        runtime_test::writeFile(ws + f, "whole");
    }
    LogCapture log;
    { VisionStructLightImpl rt(ws); }
    for (const auto& f : leftovers) {
        EXPECT_FALSE(std::filesystem::exists(ws + f)) << f;
        EXPECT_EQ(log.count("Removed the unfinished save " + ws + f), 1) << f;
    }
    for (const auto& f : kept) {
        EXPECT_EQ(runtime_test::readFile(ws + f), "whole") << f;
    }
}
