#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

#include "global/out_of_descriptors.h"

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
    for (;;) {
        try {
            create();
            if (waiting) {
                std::cerr << "The " << what << " on port " << port << " started" << std::endl;
            }
            return true;
        } catch (const std::system_error& e) {
            if (!outOfDescriptors(e.code())) {
                std::cerr << "Cannot start the " << what << " on port " << port << ": " << e.what() << std::endl;
                return false;
            }
            if (!waiting) {
                std::cerr << "Cannot start the " << what << " on port " << port << " yet: " << e.what()
                          << "; trying again" << std::endl;
                waiting = true;
            }
        } catch (const std::exception& e) {
            std::cerr << "Cannot start the " << what << " on port " << port << ": " << e.what() << std::endl;
            return false;
        } catch (...) {
            std::cerr << "Cannot start the " << what << " on port " << port << std::endl;
            return false;
        }
        if (give_up.load()) {
            std::cerr << "Cannot start the " << what << " on port " << port << ": stop requested" << std::endl;
            return false;
        }
        std::this_thread::sleep_for(backoff);
    }
}
