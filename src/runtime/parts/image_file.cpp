/*
 * Saves bitmaps through saveAtomically; each overload wraps its matching bitmap writer in a lambda
 * aimed at the temporary path.
 */
#include "parts/image_file.h"

#include "global/atomic_save.h"

namespace {

template <typename Write>
int saveWith(const std::string& path, const Write& write) {
    int code = tamo_vision::lvOk;
    // The returned bool tells saveAtomically whether the write succeeded, and the writer's own
    // code is kept for the caller.
    const bool saved = saveAtomically(path, [&](const std::string& temporary) {
        code = write(temporary);
        return code == tamo_vision::lvOk;
    });
    if (saved) {
        return tamo_vision::lvOk;
    }
    // A writer error is reported as its own code, while a good write that saveAtomically still
    // rejected becomes lvIoError.
    return code != tamo_vision::lvOk ? code : tamo_vision::lvIoError;
}

}  // namespace

int saveImage(const std::string& path, const tamo_vision::Bitmap& image) {
    return saveWith(path, [&](const std::string& file) { return image.write(file); });
}

int saveImage(const std::string& path, const tamo_vision::Bitmap& image,
              const std::vector<tamo_vision::Point2_<float>>& corners, int rows, int cols) {
    return saveWith(path, [&](const std::string& file) { return image.write(file, corners, rows, cols); });
}

int saveImage(const std::string& path, const tamo_vision::Bitmap& image,
              const std::vector<tamo_vision::Point2_<double>>& points) {
    return saveWith(path, [&](const std::string& file) { return image.write(file, points); });
}
