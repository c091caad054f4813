// The names uploads may take.
#include "core/file_transfer/file_server.h"

// True only for a name with no control byte whose slash-separated parts are all non-empty and
// neither "." nor "..".
bool isSafeRelativeName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    size_t begin = 0;
    while (true) {
        const size_t end = name.find('/', begin);
        const std::string part = name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // A leading, doubled or trailing slash yields an empty part, so "/a", "a//b" and "a/" fail
        // while "a/b" passes.
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        begin = end + 1;
    }
}
