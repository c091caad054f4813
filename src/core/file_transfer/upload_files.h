#pragma once

// The files of uploads: the temporary file an upload is received into, and
// writing to it. The names they may take are checked with the functions of
// core/file_transfer/file_server.h.

#include <cstddef>
#include <string>

// Creates the temporary file that receives an upload of `target`, in the
// target's directory so that the final rename stays on one file system.
// The file takes the permissions of the file it is going to replace.
// -1 when the target names a directory or the file cannot be created.
int openUploadTemp(const std::string& target, std::string& temp_path);

// Writes every byte; false on a failure, with errno set.
bool writeAll(int fd, const char* data, size_t size);
