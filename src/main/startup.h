#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/core.h"
#include "global/out_of_descriptors.h"

// A line of the start-up about a server: on standard error, where a person
// starting the daemon by hand sees it, and in the log file, which is what is
// left to read of a sensor that did not come up.
enum class StartupLine { Failed, Waiting, Started };

inline void reportStartup(StartupLine kind, const std::string& line) {
    // One write: the servers' threads print their own lines meanwhile.
    std::cerr << (line + "\n") << std::flush;
    switch (kind) {
        case StartupLine::Failed:
            LOG_ERROR(kMainLogger, "{}", line);
            break;
        case StartupLine::Waiting:
            LOG_WARNING(kMainLogger, "{}", line);
            break;
        case StartupLine::Started:
            LOG_INFO(kMainLogger, "{}", line);
            break;
    }
}

// Creates one server of the start-up. A server whose construction fails (its
// port cannot be bound, its directory cannot be entered) is reported on
// standard error and gives false, so that main stops in order with a
// non-zero status instead of ending in std::terminate.
// Running out of descriptors is not such a failure: a flood of connections on
// a server started earlier can hold them all for a while, and a sensor must
// not end for it. The construction is tried again after `backoff` until it
// succeeds or `give_up` is set (a stop request during start-up).
//   started = started && startServer("JSON-RPC server", 30200, [&] { ... }, exit_flag);
template <typename Create>
bool startServer(const char* what, int port, Create&& create, const std::atomic<bool>& give_up,
                 std::chrono::milliseconds backoff = std::chrono::milliseconds(100)) {
    bool waiting = false;
    const std::string server = std::string(what) + " on port " + std::to_string(port);
    for (;;) {
        try {
            create();
            if (waiting) {
                reportStartup(StartupLine::Started, "The " + server + " started");
            }
            return true;
        } catch (const std::system_error& e) {
            if (!outOfDescriptors(e.code())) {
                reportStartup(StartupLine::Failed, "Cannot start the " + server + ": " + e.what());
                return false;
            }
            if (!waiting) {
                reportStartup(StartupLine::Waiting,
                              "Cannot start the " + server + " yet: " + e.what() + "; trying again");
                waiting = true;
            }
        } catch (const std::exception& e) {
            reportStartup(StartupLine::Failed, "Cannot start the " + server + ": " + e.what());
            return false;
        } catch (...) {
            reportStartup(StartupLine::Failed, "Cannot start the " + server);
            return false;
        }
        if (give_up.load()) {
            reportStartup(StartupLine::Failed, "Cannot start the " + server + ": stop requested");
            return false;
        }
        std::this_thread::sleep_for(backoff);
    }
}
