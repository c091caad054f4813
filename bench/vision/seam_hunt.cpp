// A hunt for wrong successes of the line-laser seam detection: every joint
// family under every dirt of the simulated head, alone and combined, with
// the spatter filter off and on, each row on fresh random poses over the
// whole working range. Frames go through the daemon's own pipeline on the
// head's camera, as the detection thread runs them; the truth is the
// scene's (the root, or a bead's crown).
//
//   seam_hunt [--frames N] [--per-pose N] [--rows REGEX] [--seed S]
//             [--threads N] [--pose P] [--wrong FILE] [--list]
//
//   --frames    frames per row (default 1000)
//   --per-pose  frames of one pose and joint before the next (default 10)
//   --rows      only the rows whose name ("butt, spatter + bead, filter off")
//               the regular expression finds
//   --seed      the run's seed (default: from the clock; printed)
//   --threads   worker threads (default 2, at most 4)
//   --pose      only this pose of each row: re-runs that pose's frames
//   --wrong     also append every wrong frame to this file
//   --list      print the rows' names and stop
//
// A row's poses and joints, and each frame's droplets and noise, follow
// from the seed, the row's name and the pose's index alone, so any frame
// comes back with the same seed, row and pose, whatever the other flags.
// Per row it prints the frames answered 0.3 mm or more from the truth
// (0.1 mm in a clean scene, a lap's 0.02 mm per degree of turn added), the
// worst answer, the share answered, and the detector's refusals by check
// ("refused by <check>: <detail>" at debug through the vision library's
// log hook; "-" where none was logged).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>

#include "core/core.h"
#include "parts/line_laser_pipeline.h"
#include "sim/render.h"
#include "vorla/logging.h"

namespace {

// What a frame answered with code 0 may be off by, at most.
constexpr double kNeverOffMm = 0.3;
constexpr double kCleanWithinMm = 0.1;
// A clean lap's target moves along the lower plate with the seam's turn in
// the image, which one profile cannot show.
constexpr double kLapPerDegreeOfTurnMm = 0.02;

// The working range: x across the view, stand-off, tilt about the seam,
// turn of the seam in the image.
constexpr double kXMm = 10;
constexpr double kNearMm = 130;
constexpr double kFarMm = 170;
constexpr double kTiltDeg = 20;
constexpr double kTurnDeg = 4;

// The laser as the runtime drives it: the duty switching it on sets, the
// exposure set at start.
constexpr double kDuty = 0.7;
constexpr double kExposureUs = 1000;

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

uint64_t nameHash(const std::string& s) {
    uint64_t h = 1469598103934665603ULL;
    for (const unsigned char c : s) {
        h = (h ^ c) * 1099511628211ULL;
    }
    return h;
}

// A stream of numbers that depends on its seed only (no library's
// distribution in between), rounded to what is printed, so a printed pose
// is the pose that ran.
class Draw {
public:
    explicit Draw(uint64_t seed) : state_(seed) {}
    double uniform(double lo, double hi, double step) {
        state_ = mix(state_);
        const double u = static_cast<double>(state_ >> 11) * 0x1.0p-53;
        return std::round((lo + (hi - lo) * u) / step) * step;
    }

private:
    uint64_t state_;
};

struct Family {
    const char* name;
    const char* method;
    nlohmann::json (*joint)(Draw&);
};

// The bead a pass leaves, narrower than a V-groove's top so that its toes
// lie on the walls.
nlohmann::json bead(Draw& d, double widest) {
    return {{"width", d.uniform(4.0, std::min(6.5, widest), 0.01)}, {"height", d.uniform(0.7, 1.5, 0.01)}};
}

nlohmann::json vgroove(Draw& d, double gap) {
    nlohmann::json j = {{"type", "vgroove"}, {"angle", d.uniform(50, 70, 0.1)}};
    if (gap > 0) {
        j["gap"] = gap;
    }
    return j;
}

const Family kFamilies[] = {
    {"fillet", "Fillet", [](Draw&) { return nlohmann::json{{"type", "fillet"}}; }},
    {"butt", "Butt",
     [](Draw& d) {
         return nlohmann::json{{"type", "butt"}, {"gap", d.uniform(0.5, 3.0, 0.001)},
                               {"high_low", d.uniform(0.0, 1.5, 0.001)}};
     }},
    {"lap", "Lap", [](Draw&) { return nlohmann::json{{"type", "lap"}, {"thickness", 3}}; }},
    {"V-groove", "VGroove", [](Draw& d) { return vgroove(d, 0); }},
    {"V-groove, root gap", "VGroove", [](Draw& d) { return vgroove(d, d.uniform(0.5, 2.5, 0.001)); }},
};

struct Condition {
    const char* name;
    nlohmann::json scene;  // merged beside the joint
    bool bead = false;
};

nlohmann::json spatter() { return {{"spatter", 30}, {"spatter_on_stripe", 5}}; }

nlohmann::json with(nlohmann::json a, const nlohmann::json& b) {
    a.merge_patch(b);
    return a;
}

const std::vector<Condition>& conditions() {
    static const std::vector<Condition> c = {
        {"clean", nlohmann::json::object()},
        {"spatter", spatter()},
        {"dense spatter", {{"spatter", 80}, {"spatter_on_stripe", 15}}},
        {"spatter on the stripe", {{"spatter_on_stripe", 10}}},
        {"noise + reflection 0.3", {{"noise", 4.0}, {"reflection", 0.3}}},
        {"mirror 0.8", {{"mirror", 0.8}}},
        {"reflection 0.5", {{"reflection", 0.5}}},
        {"bead", nlohmann::json::object(), true},
        {"spatter + bead", spatter(), true},
        {"spatter + reflection 0.5", with(spatter(), {{"reflection", 0.5}})},
        {"spatter + mirror", with(spatter(), {{"mirror", 0.8}})},
    };
    return c;
}

struct Row {
    std::string name;
    const Family* family;
    const Condition* condition;
    bool filter;
    uint64_t key;  // from the name: the row's numbers do not depend on which rows run
};

std::vector<Row> allRows() {
    std::vector<Row> rows;
    for (const Family& f : kFamilies) {
        for (const Condition& c : conditions()) {
            for (const bool filter : {false, true}) {
                const std::string name = std::string(f.name) + ", " + c.name + ", filter " + (filter ? "on" : "off");
                rows.push_back({name, &f, &c, filter, nameHash(name)});
            }
        }
    }
    return rows;
}

// One pose of a row: the scene document and what it was drawn from.
struct PoseDraw {
    std::vector<double> pose;
    nlohmann::json joint;
    nlohmann::json scene;
};

PoseDraw drawPose(const Row& row, uint64_t seed, int pose_index) {
    Draw d(mix(seed ^ mix(row.key ^ mix(static_cast<uint64_t>(pose_index)))));
    PoseDraw p;
    p.pose = {d.uniform(-kXMm, kXMm, 0.01),       0, d.uniform(kNearMm, kFarMm, 0.01), 180,
              d.uniform(-kTiltDeg, kTiltDeg, 0.01), d.uniform(-kTurnDeg, kTurnDeg, 0.01)};
    p.joint = row.family->joint(d);
    if (row.condition->bead) {
        double widest = 6.5;
        if (p.joint["type"] == "vgroove") {
            // Toes at most 0.85 of the default depth (6 mm) up the walls.
            const double half = p.joint["angle"].get<double>() * M_PI / 360;
            widest = 2 * (p.joint.value("gap", 0.0) + 0.85 * 6.0 * std::tan(half));
        }
        p.joint["bead"] = bead(d, widest);
    }
    p.scene = row.condition->scene;
    p.scene["joint"] = p.joint;
    p.scene["joint"]["pose"] = p.pose;
    return p;
}

uint64_t frameNumber(const Row& row, uint64_t seed, int pose_index, int frame) {
    return mix(seed ^ mix(row.key ^ mix((static_cast<uint64_t>(pose_index) << 20) + static_cast<uint64_t>(frame) + 1)));
}

// What one row gave.
struct Tally {
    long frames = 0;
    long answered = 0;
    long wrong = 0;
    double worst = 0;
    std::map<std::string, long> refusals;  // by check

    void add(const Tally& t) {
        frames += t.frames;
        answered += t.answered;
        wrong += t.wrong;
        worst = std::max(worst, t.worst);
        for (const auto& [check, n] : t.refusals) {
            refusals[check] += n;
        }
    }
};

// The detector's refusals, counted on the thread whose frame logged them.
thread_local std::map<std::string, long>* t_refusals = nullptr;

void countRefusal(const int& level, const char*, const int&, const std::string& message) {
    static const std::string kHead = "refused by ";
    if (level < tamo_vision::logging::LOG_LEVEL_DEBUG || t_refusals == nullptr || message.rfind(kHead, 0) != 0) {
        return;
    }
    const size_t colon = message.find(':', kHead.size());
    ++(*t_refusals)[message.substr(kHead.size(), colon == std::string::npos ? std::string::npos : colon - kHead.size())];
}

// A document with its numbers as the draw rounded them (1.15, not the
// double's 1.1500000000000001), for reading.
nlohmann::json shown(const nlohmann::json& j) {
    if (j.is_number_float()) {
        char text[32];
        std::snprintf(text, sizeof text, "%.10g", j.get<double>());
        return std::strtod(text, nullptr);
    }
    if (!j.is_structured()) {
        return j;
    }
    nlohmann::json out = j;
    for (auto it = out.begin(); it != out.end(); ++it) {
        *it = shown(*it);
    }
    return out;
}

std::string regexQuote(const std::string& s) {
    std::string out = "^";
    for (const char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out + "$";
}

struct Options {
    long frames = 1000;
    int per_pose = 10;
    std::string rows = "";
    uint64_t seed = 0;
    int threads = 2;
    int pose = -1;
    std::string wrong_file;
    bool list = false;
};

class Hunt {
public:
    Hunt(const Options& o, std::vector<Row> rows) : o_(o), rows_(std::move(rows)), tallies_(rows_.size()) {
        if (!o.wrong_file.empty()) {
            wrong_file_.open(o.wrong_file, std::ios::app);
        }
        const int poses = static_cast<int>((o.frames + o.per_pose - 1) / o.per_pose);
        for (size_t r = 0; r < rows_.size(); ++r) {
            if (o.pose >= 0) {
                tasks_.push_back({r, o.pose});
                continue;
            }
            for (int p = 0; p < poses; ++p) {
                tasks_.push_back({r, p});
            }
        }
        // Rows interleaved, so that a partial run still covers them all.
        std::stable_sort(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) { return a.pose < b.pose; });
    }

    void run() {
        std::vector<std::thread> workers;
        for (int i = 0; i < o_.threads; ++i) {
            workers.emplace_back([this] { work(); });
        }
        for (auto& w : workers) {
            w.join();
        }
    }

    const std::vector<Row>& rows() const { return rows_; }
    const std::vector<Tally>& tallies() const { return tallies_; }

private:
    struct Task {
        size_t row;
        int pose;
    };

    void work() {
        LineLaserPipeline pipeline("/nonexistent/segmentation.model");
        bool calibrated = false;
        for (size_t i = next_++; i < tasks_.size(); i = next_++) {
            const Task& task = tasks_[i];
            const Row& row = rows_[task.row];
            const int frames = static_cast<int>(
                std::min<long>(o_.per_pose, o_.pose >= 0 ? o_.per_pose : o_.frames - task.pose * o_.per_pose));
            Tally t;
            t_refusals = &t.refusals;
            runPose(pipeline, calibrated, row, task.pose, frames, t);
            t_refusals = nullptr;
            std::lock_guard<std::mutex> lock(mtx_);
            tallies_[task.row].add(t);
            if (++done_ % 200 == 0 || done_ == tasks_.size()) {
                std::cerr << "\r" << done_ << " of " << tasks_.size() << " poses" << std::flush;
            }
        }
    }

    void runPose(LineLaserPipeline& pipeline, bool& calibrated, const Row& row, int pose_index, int frames, Tally& t) {
        const PoseDraw p = drawPose(row, o_.seed, pose_index);
        sim::render::Scene scene = sim::render::defaultScene();
        std::string error;
        if (!sim::render::parseScene(p.scene, scene, error)) {
            report("scene rejected (" + error + "): " + p.scene.dump());
            return;
        }
        const sim::render::GroundTruth truth = sim::render::groundTruth(scene);
        if (!truth.has_target) {
            report("no target in the scene: " + p.scene.dump());
            return;
        }
        if (!calibrated) {
            // One head, one calibration: the camera and laser never change.
            pipeline.withCalibrator([&](LineStructureCameraCalibrator& c) {
                static_cast<CameraCalibrator&>(c).initialize(truth.intrinsics, truth.distortion);
                c.initialize(truth.intrinsics, truth.distortion, truth.plane);
            });
            calibrated = true;
        }
        pipeline.setDetectMethod(row.family->method);
        pipeline.setSpatterFilter(row.filter);
        const bool clean = row.condition->scene.empty() && !row.condition->bead;
        double allowed = kNeverOffMm;
        if (clean) {
            allowed = kCleanWithinMm + (p.joint["type"] == "lap" ? kLapPerDegreeOfTurnMm * std::abs(p.pose[5]) : 0.0);
        }
        sim::render::Renderer renderer(scene);
        std::vector<uint8_t> pixels;
        tamo_vision::Bitmap image(scene.camera.height, scene.camera.width, tamo_vision::Gray);
        for (int f = 0; f < frames; ++f) {
            sim::render::Exposure ex;
            ex.laser_on = true;
            ex.duty = kDuty;
            ex.exposure_us = kExposureUs;
            ex.frame_number = frameNumber(row, o_.seed, pose_index, f);
            renderer.render(ex, pixels);
            std::copy(pixels.begin(), pixels.end(), image.data());
            const LineLaserPipeline::Detection d = pipeline.run(image, f);
            ++t.frames;
            if (d.code != 0 || !d.hasTarget()) {
                if (d.code == 0 || d.hasTarget()) {
                    report("frame " + std::to_string(f) + " of " + row.name + ", pose " + std::to_string(pose_index) +
                           ": code " + std::to_string(d.code) + (d.hasTarget() ? " with" : " without") + " a target");
                }
                continue;
            }
            ++t.answered;
            const WeldSensorPoint& at = d.snapshot.plane_target.target_point.front();
            const double off = std::hypot(at.x - truth.target[0], at.y - truth.target[1], at.z - truth.target[2]);
            t.worst = std::max(t.worst, off);
            if (off >= allowed) {
                ++t.wrong;
                std::ostringstream line;
                line << std::fixed << std::setprecision(3) << "WRONG " << off << " mm | " << row.name << " | seed "
                     << o_.seed << " pose " << pose_index << " frame " << f << " (frame_number " << ex.frame_number
                     << ") | pose " << shown(p.pose).dump() << " joint " << shown(p.joint).dump() << " | target ["
                     << at.x << ", " << at.y << ", " << at.z << "] truth [" << truth.target[0] << ", "
                     << truth.target[1] << ", " << truth.target[2] << "] | scene " << shown(p.scene).dump()
                     << " | rerun: seam_hunt --seed " << o_.seed << " --rows '" << regexQuote(row.name) << "' --pose "
                     << pose_index << " --per-pose " << (f + 1);
                report(line.str());
            }
        }
    }

    void report(const std::string& line) {
        std::lock_guard<std::mutex> lock(out_mtx_);
        std::cout << line << "\n" << std::flush;
        if (wrong_file_.is_open()) {
            wrong_file_ << line << "\n" << std::flush;
        }
    }

    const Options o_;
    const std::vector<Row> rows_;
    std::vector<Task> tasks_;
    std::atomic<size_t> next_{0};
    std::mutex mtx_;
    size_t done_ = 0;
    std::vector<Tally> tallies_;
    std::mutex out_mtx_;
    std::ofstream wrong_file_;
};

std::string refusalsText(const Tally& t) {
    if (t.refusals.empty()) {
        return "-";
    }
    std::string s;
    for (const auto& [check, n] : t.refusals) {
        s += (s.empty() ? "" : ", ") + check + " " + std::to_string(n);
    }
    return s;
}

void printTable(const Hunt& hunt, double seconds, const Options& o) {
    std::cout << "\n| row | frames | answered | wrong (>= 0.3 mm; clean >= 0.1) | worst, mm | refusals by check |\n"
              << "|---|---|---|---|---|---|\n";
    Tally all;
    for (size_t r = 0; r < hunt.rows().size(); ++r) {
        const Tally& t = hunt.tallies()[r];
        all.add(t);
        char share[32];
        std::snprintf(share, sizeof share, "%.1f %%", t.frames > 0 ? 100.0 * t.answered / t.frames : 0.0);
        std::cout << "| " << hunt.rows()[r].name << " | " << t.frames << " | " << t.answered << " (" << share
                  << ") | " << t.wrong << " | " << std::fixed << std::setprecision(3) << t.worst << " | "
                  << refusalsText(t) << " |\n";
    }
    std::cout << "\nseed " << o.seed << ": " << all.frames << " frames, " << all.answered << " answered, " << all.wrong
              << " wrong, worst " << all.worst << " mm, " << std::setprecision(0) << seconds << " s on " << o.threads
              << " threads\n";
}

[[noreturn]] void usage(const char* why) {
    std::cerr << "seam_hunt: " << why
              << "\nusage: seam_hunt [--frames N] [--per-pose N] [--rows REGEX] [--seed S] [--threads N] [--pose P]"
                 " [--wrong FILE] [--list]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007ULL;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--list") {
            o.list = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage(("no value after " + a).c_str());
        }
        const std::string v = argv[++i];
        try {
            if (a == "--frames") {
                o.frames = std::stol(v);
            } else if (a == "--per-pose") {
                o.per_pose = std::stoi(v);
            } else if (a == "--rows") {
                o.rows = v;
            } else if (a == "--seed") {
                o.seed = std::stoull(v);
            } else if (a == "--threads") {
                o.threads = std::stoi(v);
            } else if (a == "--pose") {
                o.pose = std::stoi(v);
            } else if (a == "--wrong") {
                o.wrong_file = v;
            } else {
                usage(("unknown flag " + a).c_str());
            }
        } catch (const std::exception&) {
            usage(("bad value for " + a).c_str());
        }
    }
    if (o.frames < 1 || o.per_pose < 1) {
        usage("--frames and --per-pose need at least 1");
    }
    if (o.threads < 1 || o.threads > 4) {
        usage("--threads: 1 to 4 (the machine is shared)");
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::vector<Row> rows;
    try {
        const std::regex pick(o.rows);
        for (Row& r : allRows()) {
            if (std::regex_search(r.name, pick)) {
                rows.push_back(std::move(r));
            }
        }
    } catch (const std::regex_error&) {
        usage("--rows is no regular expression");
    }
    if (o.list) {
        for (const Row& r : rows) {
            std::cout << r.name << "\n";
        }
        return 0;
    }
    if (rows.empty()) {
        usage("--rows matches no row (--list shows them)");
    }
    // The workers are the hunt's threads; the library's own would crowd a
    // shared machine.
    cv::setNumThreads(0);
    // The pipeline's Info lines (a method set per pose) would bury the table.
    Core::instance().getLogger(kMainLogger)->set_level(spdlog::level::warn);
    tamo_vision::logging::setLogHandler(countRefusal);
    std::cout << "seam_hunt --seed " << o.seed << " --frames " << o.frames << " --per-pose " << o.per_pose
              << (o.rows.empty() ? "" : " --rows '" + o.rows + "'")
              << (o.pose >= 0 ? " --pose " + std::to_string(o.pose) : "") << " --threads " << o.threads << " ("
              << rows.size() << " rows)\n"
              << std::flush;
    const auto start = std::chrono::steady_clock::now();
    Hunt hunt(o, std::move(rows));
    hunt.run();
    std::cerr << "\n";
    printTable(hunt, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), o);
    return 0;
}
