/*
 * Logs the detector's result code at debug level only when it differs from the previous call's
 * code. Success and two known failures each get their own message. Any other code prints nothing
 * but is still remembered.
 */
#include "detect_code_log.h"

#include "core/core.h"
#include "vorla/types.h"

void DetectCodeLog::report(int code, double x, double y, double z) {
    if (code != last_code_) {
        if (code == 0) {
            BRONTAL_LOG(spdlog::level::debug, kMainLogger, "detect ok! target: {}, {}, {}", x, y, z);
        } else if (code == lvBadArg) {
            BRONTAL_LOG(spdlog::level::debug, kMainLogger,
                      "Detect ret:{} .Maybe the center line is not enough for the point cloud or the center line "
                      "second-order difference threshold is too low, resulting in the failure to identify the "
                      "weld point",
                      code);
        } else if (code == lvNoneDetected) {
            BRONTAL_LOG(spdlog::level::debug, kMainLogger, "Detect ret:{} .Weld parameter check does not meet the conditions", code);
        }
    }
    // Kept even when nothing was printed, so an unlisted code between two successes lets the
    // second success be logged again.
    last_code_ = code;
}
