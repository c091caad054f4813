#pragma once

#include <string>
#include <vector>

// Runs a program with an argument vector, without a shell, in the directory
// `cwd` (unchanged when empty), and waits for it. argv[0] without a slash is
// looked up on PATH. The result is the wait status as the C library's
// `system` gives it: 0 on success, -1 when no child could be started, and an
// exit status of 127 when the program could not be run.
int runProgram(const std::vector<std::string>& argv, const std::string& cwd = std::string());

// A copy of a file that only this process writes: made with read() from one
// opening of the source, so a source replaced or truncated meanwhile gives
// either its old bytes, its new bytes or a short copy, never a crash. The copy
// lies in a directory of its own (mode 0700) created from a mkdtemp template,
// keeps the source's name and is executable by its owner. The directory and
// all in it are removed with the object.
class PrivateCopy {
public:
    PrivateCopy() = default;
    ~PrivateCopy();
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;

    // False with the reason when the source is not a readable regular file
    // or the copy cannot be written.
    bool make(const std::string& source, const std::string& directory_template, const std::string& name,
              std::string& reason);
    const std::string& path() const { return path_; }

private:
    std::string directory_;
    std::string path_;
};
