#pragma once

// The WebSocket library's access and error log, each entry written as one
// whole line. The library's own logger writes an entry in five pieces, and
// the other servers' threads print on the same streams: their lines were
// spliced into its entries.

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include <websocketpp/logger/basic.hpp>

#include "core/console_line.h"

template <typename Concurrency, typename Names>
class WholeLineLog : public websocketpp::log::basic<Concurrency, Names> {
    using Base = websocketpp::log::basic<Concurrency, Names>;
    using Hint = websocketpp::log::channel_type_hint;

public:
    explicit WholeLineLog(Hint::value hint = Hint::access) : Base(hint), error_(hint == Hint::error) {}
    WholeLineLog(websocketpp::log::level channels, Hint::value hint = Hint::access)
        : Base(channels, hint), error_(hint == Hint::error) {}

    void write(websocketpp::log::level channel, const std::string& msg) { write(channel, msg.c_str()); }

    void write(websocketpp::log::level channel, const char* msg) {
        if (!this->dynamic_test(channel)) {
            return;
        }
        const std::time_t t = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&t, &local);
        char stamp[24] = "Unknown";
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        const std::string line = std::string("[") + stamp + "] [" + Names::channel_name(channel) + "] " + msg;
        if (error_) {
            // Standard error is unbuffered: one write of the whole line.
            std::cerr << (line + "\n") << std::flush;
        } else {
            console_line(line.c_str());
        }
    }

private:
    bool error_;
};
