/*
 * Test helpers that read and write whole files as bytes and build repeatable pseudo-random byte
 * strings.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace testing_support {

// A missing file gives an empty string, the same as an empty file.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        std::error_code ec;
        // Errors go into ec and are not acted on. If the directory is still missing, the open
        // below fails.
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    unsigned x = seed;
    for (auto& c : data) {
        // Unsigned arithmetic wraps modulo 2^32. Each byte takes bits 16 to 23 of the new state,
        // so the same size and seed always give the same string.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return data;
}

}  // namespace testing_support
