#pragma once
// The images the runtimes store (photos, the recording's series, the views
// of every calibration) as BMP files that are whole under their names: each
// is written beside its target and renamed over it once complete, so a kill
// leaves the old file or none, and a temporary file that the next start
// removes (removeUnfinishedSaves of the work space).

#include <string>
#include <vector>

#include "vorla/bitmap.h"

// 0, or the image writer's code (tamo_vision::lvIoError when the file was
// written but could not be flushed or renamed). The overloads draw what the
// bitmap's writers of the same arguments draw.
int saveImage(const std::string& path, const tamo_vision::Bitmap& image);
int saveImage(const std::string& path, const tamo_vision::Bitmap& image,
              const std::vector<tamo_vision::Point2_<float>>& corners, int rows, int cols);
int saveImage(const std::string& path, const tamo_vision::Bitmap& image,
              const std::vector<tamo_vision::Point2_<double>>& points);
