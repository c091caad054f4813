#pragma once

// The upload endpoint's handler; the server it runs on is in
// main/upload_server.h.

#include <cstddef>
#include <string>

#include <httplib.h>

#include "main/upload_server.h"

// POST "/upload": streams the multipart field "file" into a temporary file in
// the download directory while it arrives and renames it over the stored file
// of its own name (reduced to its last path component) once complete. A body
// that does not fit in the free space of the directory is refused with 413.
void handle_upload(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& content_reader);

// The same, into another directory (for tests).
void handleUploadInto(const std::string& directory, const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& content_reader);

// Removes the temporary files of stores that a kill cut short from the
// directory (not its subdirectories: uploads are stored at its top), logging
// each on "Brontal"; regular files of that name only (core/stored_file.h).
// Returns how many went. The upload thread's start does it before the
// server listens.
size_t removeUnfinishedUploads(const std::string& directory);

// The plain file name an uploaded name is stored under: the part after its
// last "/" or "\"; empty when no file may be stored under that part
// (isStorableName() in core/stored_file.h), with the reason in `why` when
// given.
std::string plainUploadName(const std::string& name, std::string* why = nullptr);
