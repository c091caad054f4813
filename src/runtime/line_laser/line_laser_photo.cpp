// Photos of the current frame, once on request or as the detection thread's
// timed series.
#include <system_error>

#include "core/core.h"
#include "global/global.h"
#include "parts/free_space.h"
#include "parts/image_file.h"
#include "line_laser_weld_impl.h"

namespace {

// The share of the file system holding `directory` open to ordinary users;
// 0 when the file system cannot be asked, so the photo is refused as for a
// full disk.
double freePercent(FreeSpaceQuery query, const std::string& directory) {
    try {
        return askFreeSpace(query, directory);
    } catch (const std::system_error&) {
        return 0.0;
    }
}

}  // namespace

int VisionLineLaserImpl::takePhoto() {
    const double ratio = freePercent(free_space_percent_, getWorkspace() + "/data");
    if (ratio < kMinFreePercent) {
        LOG_WARNING(kMainLogger, "Not enough Storage space,storage space availability is {} %,less than {} %", ratio,
                    kMinFreePercent);
        return -1;
    }
    // The current frame's pixels are never written, and holding them keeps
    // the detection thread from reusing their buffer: no copy is needed.
    const tamo_vision::Bitmap photo = image_buffer_.current();
    const std::string dir = getWorkspace() + "/data/" + getSystemTimestamp("%Y%m%d");
    if (!existDir(dir)) {
        return -1;
    }
    // A photo that could not be written is a failure, not a success; a
    // photo cut short (a kill, the disk full) is never found under its name.
    const std::string path = dir + "/image_" + getSystemTimestamp("%ms") + ".bmp";
    return saveImage(path, photo) == 0 ? 0 : -1;
}

bool VisionLineLaserImpl::getRecordVedioStatus() {
    return record_;
}

int VisionLineLaserImpl::recordVedioEnable(int rate) {
    record_rate_ = rate;
    record_ = true;
    LOG_INFO(kMainLogger, "Enable vedio record. rate: {}", rate);
    return 0;
}

int VisionLineLaserImpl::recordVedioDisable() {
    record_ = false;
    LOG_INFO(kMainLogger, "Disable vedio record.");
    return 0;
}
