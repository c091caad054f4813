// The address validator of ipassign, from one table: every whole address is
// also checked part by part.

#include <gtest/gtest.h>

#include <string>

#include "ipassign/ipassign.h"

namespace {

struct PartCase {
    const char* part;
    bool valid;
};

const PartCase kParts[] = {
    {"0", true},        {"1", true},         {"9", true},          {"10", true},    {"99", true},
    {"100", true},      {"255", true},       {"256", false},       {"999", false},  {"", false},
    {"00", false},      {"01", false},       {"010", false},       {"1a", false},   {"a", false},
    {"-1", false},      {"+1", false},       {" 1", false},        {"1 ", false},   {"1.", false},
    {"1000", false},    {"0255", false},     {"12345678901", false},
    // Far beyond any integer: still a clear "no", never an overflow.
    {"99999999999999999999999999999999", false},
    {"\xd9\xa1", false},  // a digit of another script
};

struct AddressCase {
    const char* address;
    bool valid;
};

const AddressCase kAddresses[] = {
    {"0.0.0.0", true},
    {"1.2.3.4", true},
    {"192.168.1.20", true},
    {"255.255.255.255", true},
    // A final "." starts no further part.
    {"1.2.3.4.", true},
    {"1.2.3.4..", false},
    {"1.2.3", false},
    {"1.2.3.4.5", false},
    {"1..2.3", false},
    {".1.2.3", false},
    {"192.168.01.2", false},
    {"256.1.1.1", false},
    {"1.2.3.12345678901", false},
    {"", false},
    {".", false},
    {"....", false},
    {" 1.2.3.4", false},
    {"1.2.3.4 ", false},
    {"1.2.3.4;", false},
    {"1.2.3.4$(reboot)", false},
    {"1.2.3.4\n", false},
};

TEST(IpassignValidator, Parts) {
    for (const PartCase& c : kParts) {
        EXPECT_EQ(isValidIPPart(c.part), c.valid) << '"' << c.part << '"';
    }
}

TEST(IpassignValidator, Addresses) {
    for (const AddressCase& c : kAddresses) {
        EXPECT_EQ(isValidIPAddress(c.address), c.valid) << '"' << c.address << '"';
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
