#pragma once

#include <string>

// Checks a detached Ed25519 signature (64 raw bytes in signature_path) of the
// whole file at file_path against the PEM public key in public_key_path.
// False with the reason in `reason` when a file is missing or unreadable, the
// key is not an Ed25519 key, or the signature does not verify.
bool verifyDetachedSignature(const std::string& file_path, const std::string& signature_path,
                             const std::string& public_key_path, std::string& reason);
