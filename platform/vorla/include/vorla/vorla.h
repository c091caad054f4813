#pragma once
// The vision library of the line-laser mode. Units, frames and layouts are
// written down once, in vorla/types.h.

#include "vorla/algorithms.h"
#include "vorla/bitmap.h"
#include "vorla/bitmap_pool.h"
#include "vorla/calibration.h"
#include "vorla/logging.h"
#include "vorla/stereo.h"
#include "vorla/types.h"
