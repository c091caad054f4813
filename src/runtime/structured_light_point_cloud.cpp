#include "structured_light_point_cloud.h"

#include <charconv>
#include <cstdio>
#include <memory>

namespace {

// Longest "%f" text of a float widened to double: sign, 39 integer digits,
// point and six decimals, with room to spare.
constexpr size_t kMaxValueChars = 64;
constexpr size_t kBlockBytes = 1 << 20;

char* appendValue(char* first, double value) {
    // Fixed notation with six decimals, correctly rounded, is what "%f" gives;
    // the non-finite spellings agree as well ("inf", "-inf", "nan", "-nan").
    return std::to_chars(first, first + kMaxValueChars, value, std::chars_format::fixed, 6).ptr;
}

}  // namespace

void appendPointLine(std::string& out, double x, double y, double z) {
    char line[3 * kMaxValueChars + 3];
    char* p = appendValue(line, x);
    *p++ = ' ';
    p = appendValue(p, y);
    *p++ = ' ';
    p = appendValue(p, z);
    *p++ = '\n';
    out.append(line, static_cast<size_t>(p - line));
}

bool writePointCloudFile(const std::string& path, const std::vector<tamo_vision::Point3_<float>>& cloud) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!file) {
        return false;
    }
    std::string block;
    block.reserve(kBlockBytes + 3 * kMaxValueChars + 3);
    bool ok = true;
    for (const auto& point : cloud) {
        appendPointLine(block, point.x, point.y, point.z);
        if (block.size() >= kBlockBytes) {
            ok = std::fwrite(block.data(), 1, block.size(), file.get()) == block.size();
            block.clear();
            if (!ok) {
                break;
            }
        }
    }
    if (ok && !block.empty()) {
        ok = std::fwrite(block.data(), 1, block.size(), file.get()) == block.size();
    }
    ok = std::fclose(file.release()) == 0 && ok;
    if (!ok) {
        std::remove(path.c_str());
    }
    return ok;
}
