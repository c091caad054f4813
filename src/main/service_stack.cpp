/*
 * Stops the daemon's services: each is asked to stop before any is waited for, and every step runs
 * under guarded, so a throwing service is logged without halting the rest.
 */
#include "service_stack.h"

#include <exception>

#include "core/core.h"

void ServiceStack::unwind() {
    for (Entry& entry : services_) {
        guarded(entry.name, "stop", [&]() { entry.service->requestStop(); });
    }
    while (!services_.empty()) {
        Entry& entry = services_.back();
        guarded(entry.name, "stop", [&]() { entry.service->join(); });
        // Popping after the join releases a service only once it has ended, and empties the stack
        // so a second unwind does nothing.
        services_.pop_back();
    }
}

bool ServiceStack::guarded(const std::string& name, const char* step, const std::function<void()>& run) {
    try {
        run();
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR(kMainLogger, "Cannot {} the {}: {}", step, name, e.what());
    } catch (...) {
        LOG_ERROR(kMainLogger, "Cannot {} the {}", step, name);
    }
    return false;
}
