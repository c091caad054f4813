// Server lines on standard output stay whole while other threads write
// there too (log lines, other servers' plain stdio writes).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "core/console_line.h"
#include "core/core.h"
#include "support/console_capture.h"

namespace {

// Lines longer than the stream's buffer, so each takes several writes.
constexpr int kLines = 100;
constexpr size_t kLength = 10000;

TEST(ConsoleLine, LinesStayWholeAmongOtherWriters) {
    std::vector<std::function<void()>> writers;
    for (int w = 0; w < 4; ++w) {
        writers.push_back([w] {
            const std::string line(kLength, static_cast<char>('a' + w));
            for (int i = 0; i < kLines; ++i) {
                console_line(line.c_str());
            }
        });
    }
    std::map<char, int> whole;
    for (const std::string& line : testing_support::linesAmongOtherWriters(writers)) {
        EXPECT_EQ(line, std::string(kLength, line[0])) << "a line was cut";
        ++whole[line[0]];
    }
    for (int w = 0; w < 4; ++w) {
        EXPECT_EQ(whole[static_cast<char>('a' + w)], kLines);
    }
}

// The log's lines on standard output were written in pieces (the level's
// colour apart): the servers' lines came between them.
TEST(ConsoleLine, LogLinesStayWholeAmongOtherWriters) {
    auto logger = std::make_shared<spdlog::logger>("console-test", makeConsoleSink());
    std::vector<std::function<void()>> writers;
    for (int w = 0; w < 3; ++w) {
        writers.push_back([w, logger] {
            const std::string text(kLength, static_cast<char>('a' + w));
            for (int i = 0; i < kLines; ++i) {
                logger->info("{}", text);
            }
        });
    }
    std::map<char, int> whole;
    for (const std::string& line : testing_support::linesAmongOtherWriters(writers)) {
        ASSERT_GE(line.size(), kLength) << line;
        const std::string text = line.substr(line.size() - kLength);
        EXPECT_EQ(text, std::string(kLength, text[0])) << "a line was cut";
        EXPECT_NE(line.find("INFO console-test - "), std::string::npos) << line.substr(0, 80);
        ++whole[text[0]];
    }
    for (int w = 0; w < 3; ++w) {
        EXPECT_EQ(whole[static_cast<char>('a' + w)], kLines);
    }
}

}  // namespace
