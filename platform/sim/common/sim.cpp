/*
 * Keeps the simulator's process-wide state behind one mutex. This state is a description read once
 * from description.json in the directory named by BRONTAL_SIM, an event list held in memory and
 * mirrored to events.log, laser and projected-pattern settings, edge subscribers and the
 * frame-source factories. Setters and getters lock that mutex and copy values in or out. Trigger
 * handlers are copied under the lock and run outside it, so a handler may subscribe or emit again.
 * State files are written to a temporary and then renamed over their target.
 */
#include "sim/sim.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace sim {

namespace {

// Never destroyed: capture threads and objects torn down at process exit may
// still log or read the signals.
std::mutex& mtx() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// events.log, open for as long as the process logs into the same directory.
// It is started afresh when first opened, so a new run of the head never
// shows the lines of an earlier one (their scene and frame counts restart).
// Buffered, and flushed at the end of each line: an observer reads whole
// lines as soon as they are logged.
class EventLog {
public:
    // The stored directory starts empty, and callers pass only non-empty ones, so the first write
    // always opens the file. A later change of BRONTAL_SIM closes the old log and starts a new one
    // in the new directory.
    void write(const std::string& dir, const std::string& line) {
        if (dir != path_dir_) {
            reopen(dir);
        }
        // If the open failed, lines are dropped after the single stderr message; a new open is
        // tried only when the directory changes.
        if (file_ != nullptr) {
            std::fputs(line.c_str(), file_);
            std::fputc('\n', file_);
            std::fflush(file_);
        }
    }

private:
    void reopen(const std::string& dir) {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        path_dir_ = dir;
        const std::string path = dir + "/events.log";
        // Mode "w" truncates, which gives the fresh start per run described above.
        file_ = std::fopen(path.c_str(), "w");
        if (file_ == nullptr) {
            std::fprintf(stderr, "sim: cannot write %s\n", path.c_str());
        }
    }

    std::string path_dir_;
    std::FILE* file_ = nullptr;
};

// Every field is reached only through state() under mtx().
struct State {
    bool description_loaded = false;
    nlohmann::json description = nlohmann::json::object();
    std::vector<std::string> events;
    LaserState laser;
    // -1 until a pattern is set.
    int projected_pattern = -1;
    // Tokens start at 1 and only ever grow, so they are never reused.
    int next_token = 1;
    // Ordered by token, so handlers run in the order they subscribed.
    std::map<int, EdgeHandler> triggers;
    FrameSourceFactory factory;
    FrameSourceFactory default_factory;
    std::string device_type = "LineLaser";
    EventLog event_log;
};

State& state() {
    // Leaked for the same reason as the mutex above.
    static State* s = new State();
    return *s;
}

// Seconds since the steady clock's epoch, which is unspecified; only differences between stamps
// mean anything.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string directory() {
    // Read on every call, so a directory set later in the run takes effect for later logging and
    // state files.
    const char* dir = std::getenv("BRONTAL_SIM");
    return dir != nullptr ? std::string(dir) : std::string();
}

const nlohmann::json& description() {
    std::lock_guard<std::mutex> lock(mtx());
    State& s = state();
    // The flag is set even when no directory or file exists, so the file is read at most once per
    // process.
    if (!s.description_loaded) {
        s.description_loaded = true;
        const std::string dir = directory();
        if (!dir.empty()) {
            std::ifstream in(dir + "/description.json");
            if (in) {
                // With exceptions disabled, a parse error yields a discarded value rather than a
                // throw.
                s.description = nlohmann::json::parse(in, nullptr, false);
                // An array or a scalar is also replaced by an empty object, so callers can always
                // look up keys.
                if (s.description.is_discarded() || !s.description.is_object()) {
                    std::fprintf(stderr, "sim: %s/description.json is not a JSON object\n", dir.c_str());
                    s.description = nlohmann::json::object();
                }
            }
        }
    }
    return s.description;
}

void setDescription(const nlohmann::json& d) {
    std::lock_guard<std::mutex> lock(mtx());
    state().description = d;
    // Marking it loaded keeps a later description() from replacing it with the file's contents.
    state().description_loaded = true;
}

void logEvent(const std::string& category, const std::string& text) {
    // Read before locking; an empty result keeps the line in memory only.
    const std::string dir = directory();
    std::lock_guard<std::mutex> lock(mtx());
    // Stamped under the lock, so the lines of concurrent callers stay in order.
    char stamp[32];
    // Six decimals give microsecond resolution.
    std::snprintf(stamp, sizeof(stamp), "%.6f", monotonicSeconds());
    std::string line = std::string(stamp) + " " + category + " " + text;
    if (!dir.empty()) {
        state().event_log.write(dir, line);
    }
    auto& kept = state().events;
    if (kept.size() >= kMaxEventsKept) {
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kMaxEventsKept / 2));
    }
    kept.push_back(std::move(line));
}

std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mtx());
    // Returns a copy, so the caller holds no reference into the locked list.
    return state().events;
}

void clearEvents() {
    std::lock_guard<std::mutex> lock(mtx());
    state().events.clear();
}

// Returns false without a directory, when writing the temporary fails, or when the rename fails.
bool writeStateFile(const std::string& name, const std::string& text) {
    const std::string dir = directory();
    if (dir.empty()) {
        return false;
    }
    const std::string path = dir + "/" + name;
    // Unique per writer: two threads writing at once must not share a temporary.
    static std::atomic<unsigned> counter{0};
    // The pid separates processes and the atomic counter separates calls within one.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text << '\n';
        if (!out) {
            return false;
        }
    }
    // The rename replaces any existing file of that name.
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool writeStateFile(const std::string& name, const nlohmann::json& doc) {
    // Pretty-printed with a two-space indent.
    return writeStateFile(name, doc.dump(2));
}

void setDeviceType(const std::string& type) {
    std::lock_guard<std::mutex> lock(mtx());
    state().device_type = type;
}

std::string deviceType() {
    // description() takes mtx() itself, so it must run before the lock below. A string
    // "device_type" in the description wins over setDeviceType; a non-string value is ignored.
    const nlohmann::json& d = description();
    auto it = d.find("device_type");
    if (it != d.end() && it->is_string()) {
        return it->get<std::string>();
    }
    std::lock_guard<std::mutex> lock(mtx());
    return state().device_type;
}

void setLaserState(const LaserState& laser) {
    std::lock_guard<std::mutex> lock(mtx());
    state().laser = laser;
}

LaserState laserState() {
    std::lock_guard<std::mutex> lock(mtx());
    return state().laser;
}

void setProjectedPattern(int pattern_index) {
    std::lock_guard<std::mutex> lock(mtx());
    state().projected_pattern = pattern_index;
}

int projectedPattern() {
    std::lock_guard<std::mutex> lock(mtx());
    return state().projected_pattern;
}

int subscribeTrigger(TriggerHandler handler) {
    // Wraps the handler to drop the rise time; it shares token numbering and unsubscription with
    // subscribeEdges.
    return subscribeEdges([handler = std::move(handler)](int line, int pattern_index,
                                                         std::chrono::steady_clock::time_point) {
        handler(line, pattern_index);
    });
}

int subscribeEdges(EdgeHandler handler) {
    std::lock_guard<std::mutex> lock(mtx());
    const int token = state().next_token++;
    state().triggers[token] = std::move(handler);
    return token;
}

void unsubscribeTrigger(int token) {
    std::lock_guard<std::mutex> lock(mtx());
    // An unknown token is a no-op. A handler already copied by a running emitTrigger can still be
    // called once after this returns.
    state().triggers.erase(token);
}

void emitTrigger(int line, int pattern_index) {
    // Stamps the edge with the current time.
    emitTrigger(line, pattern_index, std::chrono::steady_clock::now());
}

void emitTrigger(int line, int pattern_index, std::chrono::steady_clock::time_point rose) {
    std::vector<EdgeHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(mtx());
        for (const auto& entry : state().triggers) {
            handlers.push_back(entry.second);
        }
    }
    // Called outside the lock: a handler may subscribe or emit in turn.
    for (const auto& handler : handlers) {
        handler(line, pattern_index, rose);
    }
}

void setFrameSourceFactory(FrameSourceFactory factory) {
    std::lock_guard<std::mutex> lock(mtx());
    state().factory = std::move(factory);
}

void setDefaultFrameSourceFactory(FrameSourceFactory factory) {
    std::lock_guard<std::mutex> lock(mtx());
    state().default_factory = std::move(factory);
}

std::shared_ptr<FrameSource> makeFrameSource(const nlohmann::json& camera_description) {
    FrameSourceFactory factory;
    {
        std::lock_guard<std::mutex> lock(mtx());
        // An explicitly set factory wins; the default is used only when none is set.
        factory = state().factory ? state().factory : state().default_factory;
    }
    // nullptr when neither factory is set, or whatever the chosen factory returns.
    return factory ? factory(camera_description) : nullptr;
}

}  // namespace sim
