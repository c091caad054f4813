#pragma once

#include <string>

// SIGINT, SIGQUIT, SIGTERM and SIGHUP ask the daemon to stop; the main loop
// sees the request within one cycle.
void installStopSignals();

// The daemon of a valid device type ("LineLaser" or "3D_StructLight") from
// its servers' start-up on, until a stop signal; the process's exit status.
int runDaemon(const std::string& device_type);
