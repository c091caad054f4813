#pragma once

// The file-transfer server's lines on the standard streams, written by the
// server, its connections and their readers and writers.

#include <string>

// One line on standard output in one write: the log's console sink shares
// standard output with these lines from other threads, and a line written
// in pieces could be cut by a log line.
void sayLine(const std::string& line);
// The same on standard error, which is unbuffered: each piece written to it
// would reach the descriptor apart, so a reader (a log collector, a test)
// could see half a line, or another server's line in between.
void sayErrorLine(const std::string& line);
