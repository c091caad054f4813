#include "structured_light_point_cloud.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/core.h"
#include "global/atomic_save.h"

namespace {

// Longest "%f" text of a float widened to double: sign, 39 integer digits,
// point and six decimals, with room to spare.
constexpr size_t kMaxValueChars = 64;
static_assert(kMaxPointLineChars >= 3 * kMaxValueChars + 3, "a line fits its room");
constexpr size_t kBlockBytes = 1 << 20;

char* appendValue(char* first, double value) {
    // Fixed notation with six decimals, correctly rounded, is what "%f" gives;
    // the non-finite spellings agree as well ("inf", "-inf", "nan", "-nan").
    return std::to_chars(first, first + kMaxValueChars, value, std::chars_format::fixed, 6).ptr;
}

// A float below 2^43 in magnitude, times 10^6, fits in 64 bits, so "%f" of it
// is exact integer work: mantissa x 10^6 shifted by the exponent, the bits
// shifted out rounded half to even as printf rounds. Larger and non-finite
// values take the general path.
char* appendFloat(char* first, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    const int biased = static_cast<int>((bits >> 23) & 0xFF);
    const uint64_t fraction = bits & 0x7FFFFF;
    const uint64_t mantissa = biased == 0 ? fraction : (fraction | 0x800000);
    const int exponent = (biased == 0 ? 1 : biased) - 150;  // value = mantissa x 2^exponent
    if (biased == 0xFF || exponent > 19) {
        return appendValue(first, value);
    }
    const uint64_t scaled = mantissa * 1000000u;  // below 2^44
    uint64_t micros = 0;
    if (exponent >= 0) {
        micros = scaled << exponent;
    } else if (exponent > -64) {
        const int shift = -exponent;
        micros = scaled >> shift;
        const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
        const uint64_t half = uint64_t{1} << (shift - 1);
        if (rest > half || (rest == half && (micros & 1) != 0)) {
            ++micros;
        }
    }
    char* p = first;
    if ((bits >> 31) != 0) {
        *p++ = '-';
    }
    p = std::to_chars(p, p + 24, micros / 1000000u).ptr;
    *p++ = '.';
    uint64_t decimals = micros % 1000000u;
    for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<char>('0' + decimals % 10);
        decimals /= 10;
    }
    return p + 6;
}

}  // namespace

char* formatPointLine(char* out, float x, float y, float z) {
    char* p = appendFloat(out, x);
    *p++ = ' ';
    p = appendFloat(p, y);
    *p++ = ' ';
    p = appendFloat(p, z);
    *p++ = '\n';
    return p;
}

namespace {

// "point_cloud<time>.txt", the name the recorder gives a cloud.
bool isCloudName(const std::string& name) {
    const std::string head = "point_cloud";
    const std::string tail = ".txt";
    return name.size() >= head.size() + tail.size() && name.rfind(head, 0) == 0 &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool writePointCloudFile(const std::string& path, const std::vector<tamo_vision::Point3_<float>>& cloud,
                         std::string* reason) {
    // A kill while writing leaves at most a temporary file, which the next
    // start removes: a file under the final name is always whole.
    return saveAtomically(
        path,
        [&cloud](const std::string& temporary) {
            std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(temporary.c_str(), "w"), &std::fclose);
            if (!file) {
                return false;
            }
            int error = 0;
            std::vector<char> block(kBlockBytes + kMaxPointLineChars);
            char* const begin = block.data();
            char* end = begin;
            const auto flush = [&] {
                const size_t bytes = static_cast<size_t>(end - begin);
                if (bytes > 0 && std::fwrite(begin, 1, bytes, file.get()) != bytes) {
                    error = errno != 0 ? errno : EIO;
                }
                end = begin;
            };
            for (const auto& point : cloud) {
                end = formatPointLine(end, point.x, point.y, point.z);
                if (end - begin >= static_cast<std::ptrdiff_t>(kBlockBytes)) {
                    flush();
                    if (error != 0) {
                        break;
                    }
                }
            }
            if (error == 0) {
                flush();
            }
            if (std::fclose(file.release()) != 0 && error == 0) {
                error = errno;
            }
            errno = error;
            return error == 0;
        },
        reason);
}

void removeUnfinishedPointClouds(const std::string& data_directory) {
    std::error_code ec;
    for (const auto& day : std::filesystem::directory_iterator(data_directory, ec)) {
        std::error_code day_ec;
        if (day.is_directory(day_ec)) {
            removeUnfinishedSaves(day.path().string(), isCloudName);
        }
    }
}
