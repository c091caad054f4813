#pragma once
// The light part of the test support in one include: temporary work spaces,
// whole files, waiting with a watchdog, and loopback peers.

#include <filesystem>

#include "support/files.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace testing_support {

namespace fs = std::filesystem;

}  // namespace testing_support
