#pragma once
// Whole files in and out, and reproducible payloads.

#include <cstddef>
#include <filesystem>
#include <string>

namespace testing_support {

// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file with the text, making the parent directories.
void writeFile(const std::filesystem::path& path, const std::string& content);
// `size` bytes of a fixed pseudo-random sequence chosen by `seed`.
std::string pattern(size_t size, unsigned seed = 1);

}  // namespace testing_support
