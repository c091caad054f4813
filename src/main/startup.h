#pragma once

#include <exception>
#include <iostream>
#include <utility>

// Creates one server of the start-up. A server whose construction fails (its
// port cannot be bound, its directory cannot be entered) is reported on
// standard error and gives false, so that main stops in order with a
// non-zero status instead of ending in std::terminate.
//   started = started && startServer("JSON-RPC server", 30200, [&] { ... });
template <typename Create>
bool startServer(const char* what, int port, Create&& create) {
    try {
        std::forward<Create>(create)();
        return true;
    } catch (const std::exception& e) {
        std::cerr << "Cannot start the " << what << " on port " << port << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Cannot start the " << what << " on port " << port << std::endl;
    }
    return false;
}
