#pragma once

#include <string>
#include <vector>

// Runs a program with an argument vector, without a shell, in the directory
// `cwd` (unchanged when empty), and waits for it. argv[0] without a slash is
// looked up on PATH. The result is the wait status as the C library's
// `system` gives it: 0 on success, -1 when no child could be started, and an
// exit status of 127 when the program could not be run.
int runProgram(const std::vector<std::string>& argv, const std::string& cwd = std::string());
