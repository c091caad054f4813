// ipassign's address validator, from one table, and its commands.

#include <gtest/gtest.h>

#include <string>

#include "ipassign/ipassign.h"

namespace {

// Each text as one part of an address and as a whole address.
struct Case {
    const char* text;
    bool part;
    bool address;
};

const Case kCases[] = {
    {"0", true, false},
    {"1", true, false},
    {"9", true, false},
    {"10", true, false},
    {"99", true, false},
    {"100", true, false},
    {"255", true, false},
    {"256", false, false},
    {"999", false, false},
    {"", false, false},
    {"00", false, false},
    {"01", false, false},
    {"010", false, false},
    {"1a", false, false},
    {"a", false, false},
    {"-1", false, false},
    {"+1", false, false},
    {" 1", false, false},
    {"1 ", false, false},
    {"1.", false, false},
    {"1000", false, false},
    {"0255", false, false},
    {"12345678901", false, false},
    // Far beyond any integer: still a clear "no", never an overflow.
    {"99999999999999999999999999999999", false, false},
    {"\xd9\xa1", false, false},  // a digit of another script
    {"0.0.0.0", false, true},
    {"1.2.3.4", false, true},
    {"192.168.1.20", false, true},
    {"255.255.255.255", false, true},
    // A final "." starts no further part.
    {"1.2.3.4.", false, true},
    {"1.2.3.4..", false, false},
    {"1.2.3", false, false},
    {"1.2.3.4.5", false, false},
    {"1..2.3", false, false},
    {".1.2.3", false, false},
    {"192.168.01.2", false, false},
    {"256.1.1.1", false, false},
    {"1.2.3.12345678901", false, false},
    {".", false, false},
    {"....", false, false},
    {" 1.2.3.4", false, false},
    {"1.2.3.4 ", false, false},
    {"1.2.3.4;", false, false},
    {"1.2.3.4$(reboot)", false, false},
    {"1.2.3.4\n", false, false},
};

TEST(IpassignValidator, PartsAndAddresses) {
    for (const Case& c : kCases) {
        EXPECT_EQ(isValidIPPart(c.text), c.part) << "part \"" << c.text << '"';
        EXPECT_EQ(isValidIPAddress(c.text), c.address) << "address \"" << c.text << '"';
    }
}

// The commands are argument vectors: the connection name is one argument,
// an address another, whatever they hold.
TEST(IpassignCommands, EveryArgumentStaysWhole) {
    using V = std::vector<std::string>;
    EXPECT_EQ(ipassign::addAddressCommand("Wired connection 1", "1.2.3.4."),
              (V{"sudo", "nmcli", "con", "mod", "Wired connection 1", "+ipv4.addresses", "1.2.3.4."}));
    EXPECT_EQ(ipassign::dhcpCommand("Wired connection 1"),
              (V{"sudo", "nmcli", "con", "mod", "Wired connection 1", "ipv4.method", "auto"}));
    EXPECT_EQ(ipassign::downCommand("Wired connection 1"), (V{"sudo", "nmcli", "con", "down", "Wired connection 1"}));
    EXPECT_EQ(ipassign::upCommand("Wired connection 1"), (V{"sudo", "nmcli", "con", "up", "Wired connection 1"}));
}

// Success is exit status 0 and nothing else.
TEST(IpassignCommands, OnlyExitStatusZeroSucceeds) {
    EXPECT_TRUE(ipassign::runCommand({"true"}));
    EXPECT_FALSE(ipassign::runCommand({"false"}));
    EXPECT_FALSE(ipassign::runCommand({"sh", "-c", "exit 7"}));
    EXPECT_FALSE(ipassign::runCommand({"sh", "-c", "kill -TERM $$"}));
    EXPECT_FALSE(ipassign::runCommand({"/nonexistent/program"}));
    EXPECT_FALSE(ipassign::runCommand({}));
}

}  // namespace
