/*
 * Points descriptor 1 at a temporary file while the given writers and two dash-printing threads
 * run at once. It then restores standard output and reads the file back. Lines made only of dashes
 * are dropped, and the rest are trimmed of dashes at both ends.
 */
#include "support/console_capture.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace testing_support {

std::vector<std::string> linesAmongOtherWriters(const std::vector<std::function<void()>>& writers) {
    TempDir dir("console-lines");
    const std::string file = dir.path() + "/stdout";
    // Text still buffered goes to the real output, not into the file.
    std::fflush(stdout);
    // The duplicate keeps the real output open so that dup2 can put it back afterwards.
    const int saved = ::dup(1);
    std::FILE* sink = std::fopen(file.c_str(), "w");
    if (saved < 0 || sink == nullptr) {
        return {"could not catch standard output"};
    }
    ::dup2(::fileno(sink), 1);
    std::vector<std::thread> threads;
    for (const auto& writer : writers) {
        threads.emplace_back(writer);
    }
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                std::fputs("-", stdout);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Without this flush, text still buffered in stdout would reach the real output after the
    // restore.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::fclose(sink);

    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> lines;
    std::string line;
    std::istringstream all(text.str());
    while (std::getline(all, line)) {
        const size_t start = line.find_first_not_of('-');
        if (start == std::string::npos) {
            continue;
        }
        const size_t end = line.find_last_not_of('-');
        // For example, "--ab-c--" becomes "ab-c".
        lines.push_back(line.substr(start, end - start + 1));
    }
    return lines;
}

}  // namespace testing_support
