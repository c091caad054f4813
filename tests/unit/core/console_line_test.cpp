// Server lines on standard output stay whole while other threads write
// there too (log lines, other servers' plain stdio writes).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/console_line.h"
#include "support/temp_dir.h"

TEST(ConsoleLine, LinesStayWholeAmongOtherWriters) {
    testing_support::TempDir dir("console-line");
    const std::string file = dir.path() + "/stdout";
    std::fflush(stdout);
    const int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    std::FILE* sink = std::fopen(file.c_str(), "w");
    ASSERT_NE(sink, nullptr);
    ::dup2(::fileno(sink), 1);

    // Lines longer than the stream's buffer, so each takes several writes.
    constexpr int kWriters = 4, kLines = 100, kLength = 10000;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([w] {
            const std::string line(kLength, static_cast<char>('a' + w));
            for (int i = 0; i < kLines; ++i) {
                console_line(line.c_str());
            }
        });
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
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::fclose(sink);

    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Dashes may come before a line or after its newline, never inside.
    std::map<char, int> whole;
    std::string line;
    std::istringstream lines(text.str());
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of('-');
        if (start == std::string::npos) {
            continue;
        }
        const std::string body = line.substr(start);
        EXPECT_EQ(body, std::string(kLength, body[0])) << "a line was cut";
        ++whole[body[0]];
    }
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(whole[static_cast<char>('a' + w)], kLines);
    }
}
