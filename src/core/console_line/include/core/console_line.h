#pragma once
// One line on standard output, written whole whatever other threads write
// there: the servers print a line per client event from their own threads.

#ifdef __cplusplus
extern "C" {
#endif

// Writes `text` and a newline under standard output's own stream lock (the
// lock every stdio and iostream write to it takes), then flushes.
void console_line(const char* text);

#ifdef __cplusplus
}
#endif
