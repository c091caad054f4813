#pragma once

#include <cerrno>
#include <system_error>

#include <asio/error.hpp>

// True when an error says the process or the system has no descriptor left:
// a passing state (a flood of connections holds them for a while), unlike a
// port that is taken. Servers retry later instead of giving up. asio reports
// system errors in a category of its own that maps to no generic condition,
// so the number is compared.
inline bool outOfDescriptors(const std::error_code& ec) {
    const std::error_category& category = ec.category();
    const bool system_error = category == std::system_category() || category == std::generic_category() ||
                              category == asio::error::get_system_category();
    return system_error && (ec.value() == EMFILE || ec.value() == ENFILE);
}
