#pragma once
// Carries the vision library's own log messages into the daemon's log.

// Installs the bridge as the library's handler for the whole process. The
// bridge keeps no state, so it may run on any thread that calls into the
// library; fatal, error and info messages go to the runtime's logger at
// critical, error and info level, debug and verbose ones at debug level,
// as "file:line text" with the source file's base name. Warnings and unknown levels are dropped.
void installVisionLogBridge();
