#include "vorla/logging.h"

#include <memory>
#include <mutex>

namespace tamo_vision {
namespace logging {

namespace {

std::mutex& handlerMutex() {
    static std::mutex m;
    return m;
}

// Replaced whole, never changed in place, so a caller can keep using the
// copy it took while another thread installs a new handler.
std::shared_ptr<const LogHandler>& handlerSlot() {
    static std::shared_ptr<const LogHandler> slot;
    return slot;
}

}  // namespace

void setLogHandler(LogHandler handler) {
    auto next = handler ? std::make_shared<const LogHandler>(std::move(handler)) : nullptr;
    std::lock_guard<std::mutex> lock(handlerMutex());
    handlerSlot() = std::move(next);
}

void log(int level, const char* file, int line, const std::string& message) {
    std::shared_ptr<const LogHandler> handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        handler = handlerSlot();
    }
    if (handler) {
        (*handler)(level, file, line, message);
    }
}

}  // namespace logging
}  // namespace tamo_vision
