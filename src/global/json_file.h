#pragma once

#include <string>

#include "io/rpc/json_type.h"

// Writes the document as the daemon's JSON files are laid out (sorted keys,
// indent 4, one line end) so that a power cut never leaves an empty or half
// file: the text goes to a temporary file beside the target, is flushed to
// the disk and then renamed over the target. False when nothing could be
// written (missing directory, no permission, a directory in the way, text
// that is not valid UTF-8); the old file is then untouched.
bool writeJsonFile(const std::string& path, const json& document);
