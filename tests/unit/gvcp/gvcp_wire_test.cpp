// The GVCP senders and the interface helpers on a real wire: packets are
// received in the host namespace and checked byte for byte, tshark decodes
// them independently, and `ip` shows what the helpers changed. Runs only
// inside tests/system/nsrun; each case gets a fresh sensor network.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "io/gvcp_server/gvcp_server.h"
#include "sensor_net.h"

using sensornet::Datagram;
using sensornet::mustRun;
using sensornet::SensorNet;
using Bytes = std::vector<uint8_t>;

// Environment handed to posix_spawnp, so tshark, started through ip netns exec, sees the test's
// own variables.
extern char** environ;

namespace {

// Fixture that gives every case a fresh SensorNet, built in SetUp and destroyed in TearDown, so
// interface changes and open receivers from one case never reach the next.
class Wire : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked here so that a case run outside the namespace runner is reported as skipped;
        // SensorNet's constructor would otherwise throw the same reason.
        const std::string reason = sensornet::skipReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        net_ = std::make_unique<SensorNet>();
    }
    // Resetting the net closes the host receivers and deletes the link and the host namespace
    // before the next case builds them again.
    void TearDown() override { net_.reset(); }

    // The next datagram on the receiver, or a failure after the deadline.
    Datagram next(int receiver) {
        std::optional<Datagram> datagram = SensorNet::receive(receiver);
        if (!datagram) {
            ADD_FAILURE() << "no datagram within " << sensornet::kDeadline.count() << " s";
            // ADD_FAILURE does not stop the case, so the caller's byte checks then run against an
            // empty Datagram and fail as well.
            return {};
        }
        return *datagram;
    }

    std::unique_ptr<SensorNet> net_;
};

std::string dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// A range that runs past the end gives an empty vector, so a short packet fails the comparison
// instead of being read out of bounds; on a 256-byte packet slice(240, 16) is its last 16 bytes
// and slice(250, 16) is empty.
Bytes slice(const Bytes& bytes, size_t offset, size_t size) {
    if (offset + size > bytes.size()) {
        return {};
    }
    return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + size));
}

// An address field: twelve zero bytes, then the address.
Bytes addressField(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // The address bytes go last, in the order given, so addressField(10, 77, 0, 2) ends in 0x0A
    // 0x4D 0x00 0x02.
    Bytes field(16, 0);
    field[12] = a;
    field[13] = b;
    field[14] = c;
    field[15] = d;
    return field;
}

// A text field: printable ASCII, then zeros to the field's end, at least one.
void expectTextField(const Bytes& packet, size_t offset, size_t size, const char* what) {
    const Bytes field = slice(packet, offset, size);
    // ASSERT returns from this helper only; a packet too short for the field yields an empty slice
    // and stops the check here.
    ASSERT_EQ(field.size(), size) << what;
    size_t length = 0;
    // Counts text bytes up to the first zero, and each must be printable ASCII, 0x20 to 0x7e.
    while (length < size && field[length] != 0) {
        EXPECT_TRUE(field[length] >= 0x20 && field[length] < 0x7f) << what << " byte " << length;
        ++length;
    }
    // A field must hold at least one character and end with at least one zero, so a 32-byte field
    // carries 1 to 31 characters.
    EXPECT_GT(length, 0u) << what;
    EXPECT_LT(length, size) << what << " has no zero to spare";
    for (size_t i = length; i < size; ++i) {
        EXPECT_EQ(field[i], 0) << what << " byte " << i;
    }
}

// Checks a discovery acknowledge for request 7 carrying mac, ip, mask and gateway.
void expectDiscoveryAck(const Datagram& d, const Bytes& mac, const Bytes& ip, const Bytes& mask, const Bytes& gateway) {
    // Every offset checked below lies inside these 256 bytes, so no slice comes back empty once
    // this passes.
    ASSERT_EQ(d.bytes.size(), 256u);
    // The destination comes from IP_PKTINFO on the receiver, so this shows the packet was sent as
    // a broadcast.
    EXPECT_EQ(dotted(d.destination), "255.255.255.255");
    EXPECT_EQ(slice(d.bytes, 0, 16),
              (Bytes{0x00, 0x00, 0x00, 0x03, 0x00, 0xF8, 0x00, 0x07, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(slice(d.bytes, 16, 2), (Bytes{0, 0}));
    EXPECT_EQ(slice(d.bytes, 18, 6), mac);
    EXPECT_EQ(slice(d.bytes, 24, 8), (Bytes{0x80, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x05}));
    EXPECT_EQ(slice(d.bytes, 32, 16), ip);
    EXPECT_EQ(slice(d.bytes, 48, 16), mask);
    EXPECT_EQ(slice(d.bytes, 64, 16), gateway);
    expectTextField(d.bytes, 80, 32, "manufacturer name");
    expectTextField(d.bytes, 112, 32, "model name");
    expectTextField(d.bytes, 144, 32, "device version");
    expectTextField(d.bytes, 176, 48, "manufacturer information");
    expectTextField(d.bytes, 224, 16, "serial number");
    // The manufacturer information repeats the manufacturer name.
    EXPECT_EQ(slice(d.bytes, 176, 32), slice(d.bytes, 80, 32));
    // The 16 bytes after the repeated name, up to offset 224, are zero.
    EXPECT_EQ(slice(d.bytes, 208, 16), Bytes(16, 0));
    // So are the 16 bytes after the serial number, up to the packet's end.
    EXPECT_EQ(slice(d.bytes, 240, 16), Bytes(16, 0));
}

// What a setting call may change: eth0's addresses with their prefix and
// broadcast, and the routes. The link's carrier is left out: it comes up by
// itself a moment after the fixture made the link, and the routes show it
// ("linkdown") whatever the call did.
std::string interfaceSettings() {
    std::string out;
    const std::regex inet(R"(inet (\S+)(?: brd (\S+))?)");
    std::istringstream addresses(mustRun({"ip", "-4", "-o", "addr", "show", "dev", "eth0"}));
    for (std::string line; std::getline(addresses, line);) {
        std::smatch m;
        if (std::regex_search(line, m, inet)) {
            out += "inet " + m[1].str() + " brd " + m[2].str() + "\n";
        }
    }
    std::istringstream routes(mustRun({"ip", "-4", "route", "show"}));
    for (std::string line; std::getline(routes, line);) {
        // Dropping the " linkdown" flag keeps a carrier change between two snapshots from showing
        // up as a difference.
        out += std::regex_replace(line, std::regex(R"( linkdown\b)"), "") + "\n";
    }
    return out;
}

// The process-wide settings start at their defaults, and an acknowledge sent before any interface
// read carries them with an all-zero MAC.
TEST_F(Wire, DiscoveryAckCarriesTheDefaultsBeforeTheInterfaceIsRead) {
    // A fresh process: nothing has read an interface yet.
    ASSERT_STREQ(m_szLocalIp, "192.168.1.230");
    const int receiver = net_->hostReceiver(54321);
    testing::internal::CaptureStdout();
    // The three address strings passed here do not reach the packet: the acknowledge checked below
    // carries the defaults. Socket -1 makes the call open its own.
    const int result = gvcp_ack_discover(-1, "1.1.1.1", "2.2.2.2", "3.3.3.3", 7, 54321, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 0) << out;
    // The report's text after "=" is empty here, and both lengths are 256.
    EXPECT_EQ(out, "gvcp_ack_discover=, rgMessageLen=256,iSendbytes=256\n");
    expectDiscoveryAck(next(receiver), Bytes(6, 0), addressField(192, 168, 1, 230), addressField(255, 255, 255, 0),
                       addressField(192, 168, 1, 254));
}

TEST_F(Wire, InterfaceReadFillsTheSettingsAndTheDiscoveryAck) {
    // Giving eth0 a new MAC first shows that the values below were read from the interface and not
    // left from the fixture.
    mustRun({"ip", "link", "set", "eth0", "address", "02:a1:b2:c3:d4:e5"});
    testing::internal::CaptureStdout();
    const int first = GetIfAddr("eth0", nullptr, nullptr, nullptr);
    // A second read must give the same values and print the same report again, hence the expected
    // output once + once.
    const int second = GetIfAddr("eth0", nullptr, nullptr, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(first, 0) << out;
    ASSERT_EQ(second, 0) << out;
    EXPECT_STREQ(m_szLocalMac, "02:a1:b2:c3:d4:e5");
    EXPECT_EQ(Bytes(m_LocalMacAddr, m_LocalMacAddr + 6), (Bytes{0x02, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5}));
    EXPECT_STREQ(m_szLocalIp, "10.77.0.2");
    EXPECT_STREQ(m_szLocalMask, "255.255.255.0");
    EXPECT_STREQ(m_szLocalGateway, "10.77.0.254");
    // m_dwBroadcast equals inet_addr's result, so it is held in network byte order.
    EXPECT_EQ(m_dwBroadcast, inet_addr("10.77.0.255"));
    const std::string once =
        "MacAddr is :02:a1:b2:c3:d4:e5\nbroadcast is :10.77.0.255\nLocalIp is :10.77.0.2(" +
        [] {
            std::ostringstream hex;
            hex << std::hex << inet_addr("10.77.0.2");
            return hex.str();
        }() +
        ")\nLocalMask is :255.255.255.0\nLocalGateway is :10.77.0.254\n";
    EXPECT_EQ(out, once + once);

    const int receiver = net_->hostReceiver(54321);
    // With null address strings the acknowledge now carries the values just read from eth0.
    ASSERT_EQ(gvcp_ack_discover(-1, nullptr, nullptr, nullptr, 7, 54321, nullptr), 0);
    expectDiscoveryAck(next(receiver), Bytes{0x02, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5}, addressField(10, 77, 0, 2),
                       addressField(255, 255, 255, 0), addressField(10, 77, 0, 254));
}

// Each sender's packet, received in the host namespace, must match the expected bytes exactly and
// must go to the broadcast address.
TEST_F(Wire, CommandAndAcknowledgesByteForByte) {
    const int acks = net_->hostReceiver(54321);
    // The discovery command arrives on port 3956; the acknowledges arrive on 54321, the port each
    // call is given.
    const int commands = net_->hostReceiver(3956);
    struct Case {
        const char* name;
        std::function<int()> send;
        int receiver;
        Bytes expected;
    };
    // In the read-register case the second argument 0x0102 and the value 0x12345678 appear in the
    // expected bytes, while 0xdeadbeef does not.
    const Case cases[] = {
        {"discovery command", [] { return gvcp_cmd_discover(-1); }, commands,
         {0x42, 0x11, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01}},
        {"read register", [] { return gvcp_ask_readreg(-1, 0x0102, 54321, 0xdeadbeef, 0x12345678); }, acks,
         {0x00, 0x00, 0x00, 0x81, 0x00, 0x04, 0x01, 0x02, 0x12, 0x34, 0x56, 0x78}},
        {"force IP", [] { return gvcp_ask_forceip(-1, 0xfffe, 54321); }, acks,
         {0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0xff, 0xfe}},
        {"write register", [] { return gvcp_ask_writereg(-1, 9, 54321); }, acks,
         {0x00, 0x00, 0x00, 0x83, 0x00, 0x00, 0x00, 0x09}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT ends the loop at the first failed send, so no later case waits out the deadline
        // for a packet that was never sent.
        ASSERT_EQ(c.send(), 0);
        const Datagram d = next(c.receiver);
        EXPECT_EQ(d.bytes, c.expected);
        EXPECT_EQ(dotted(d.destination), "255.255.255.255");
    }
}

TEST_F(Wire, ReportLinesShowThePacketLength) {
    testing::internal::CaptureStdout();
    gvcp_cmd_discover(-1);
    gvcp_ask_readreg(-1, 1, 54321, 0, 0x12345678);
    gvcp_ask_forceip(-1, 1, 54321);
    gvcp_ask_writereg(-1, 1, 54321);
    // The text after "=" is the packet read as a C string, so it stops at the first zero byte: the
    // command's leading 0x42 0x11 prints as "B\x11", and the acknowledges, which start with a
    // zero, print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "gvcp_cmd_discover=B\x11, rgMessageLen=8,iSendbytes=8\n"
              "gvcp_ask_readreg=, rgMessageLen=12,iSendbytes=12\n"
              "gvcp_ask_forceip=, rgMessageLen=8,iSendbytes=8\n"
              "gvcp_ask_writereg=, rgMessageLen=8,iSendbytes=8\n");
}

// Every sender, with the socket to use (negative: the call opens its own).
std::vector<std::pair<const char*, std::function<int(int)>>> senders() {
    // The fixed arguments send every acknowledge to port 54321, where the receivers in the callers
    // listen.
    return {
        {"gvcp_ack_discover", [](int s) { return gvcp_ack_discover(s, nullptr, nullptr, nullptr, 1, 54321, nullptr); }},
        {"gvcp_cmd_discover", [](int s) { return gvcp_cmd_discover(s); }},
        {"gvcp_ask_readreg", [](int s) { return gvcp_ask_readreg(s, 1, 54321, 0, 1); }},
        {"gvcp_ask_forceip", [](int s) { return gvcp_ask_forceip(s, 1, 54321); }},
        {"gvcp_ask_writereg", [](int s) { return gvcp_ask_writereg(s, 1, 54321); }},
    };
}

// Descriptor counts taken around each call show that a call given -1 closes the socket it opened,
// and that a call given the caller's socket leaves it open.
TEST_F(Wire, ASocketOfTheCallerStaysOpenAndOneOfTheCallIsClosed) {
    const int receiver = net_->hostReceiver(54321);
    const int commands = net_->hostReceiver(3956);
    const int mine = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(mine, 0);
    for (const auto& [name, send] : senders()) {
        SCOPED_TRACE(name);
        const int before = sensornet::openDescriptors();
        ASSERT_EQ(send(-1), 0);
        EXPECT_EQ(sensornet::openDescriptors(), before);
        ASSERT_EQ(send(mine), 0);
        EXPECT_EQ(sensornet::openDescriptors(), before);
        EXPECT_NE(fcntl(mine, F_GETFD), -1) << "the caller's socket was closed";
        // Each sender sent twice, so two reads drain both of its packets and the next sender's
        // checks never see them.
        const int on = std::string(name) == "gvcp_cmd_discover" ? commands : receiver;
        next(on);
        next(on);
    }
    ::close(mine);

    // A descriptor that is no socket: both steps fail, it stays open.
    const int notSocket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const auto& [name, send] : senders()) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(send(notSocket), -1);
        // The two messages run together because the setsockopt report ends without a newline; the
        // send then fails with ENOTSOCK and the call returns -1.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "setsockopt failed!sendto fail, errno=" +
                                                              std::to_string(ENOTSOCK) + "," + std::strerror(ENOTSOCK) +
                                                              "\n");
        EXPECT_NE(fcntl(notSocket, F_GETFD), -1);
    }
    ::close(notSocket);
}

// A new namespace has only a loopback that is down and no routes, so each broadcast fails with
// ENETUNREACH, whether the call opens its own socket or uses the caller's.
TEST_F(Wire, WithoutARouteASendFails) {
    mustRun({"ip", "netns", "add", "lonely"});
    for (const auto& [name, send] : senders()) {
        SCOPED_TRACE(name);
        int own = 0;
        int passed = 0;
        bool passedOpen = false;
        int before = 0;
        int after = 0;
        testing::internal::CaptureStdout();
        // A structured binding cannot be captured by a lambda in C++17, so send is copied into an
        // init capture; inNamespace joins its thread before returning, so the locals captured by
        // reference are still alive.
        sensornet::inNamespace("lonely", [&, send = send] {
            // Opened inside the namespace so the socket belongs to it; a socket opened outside
            // would still reach the sensor network's routes.
            const int socketThere = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            before = sensornet::openDescriptors();
            own = send(-1);
            after = sensornet::openDescriptors();
            passed = send(socketThere);
            passedOpen = fcntl(socketThere, F_GETFD) != -1;
            ::close(socketThere);
        });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(own, -1);
        EXPECT_EQ(passed, -1);
        EXPECT_EQ(after, before);
        EXPECT_TRUE(passedOpen);
        const std::string line = "sendto fail, errno=" + std::to_string(ENETUNREACH) + "," + std::strerror(ENETUNREACH) + "\n";
        // Each of the two failing sends prints one line.
        EXPECT_EQ(out, line + line);
    }
    // run rather than mustRun: the deletion's status is not checked.
    sensornet::run({"ip", "netns", "del", "lonely"});
}

TEST_F(Wire, AnOutOfRangePortIsRefused) {
    testing::internal::CaptureStdout();
    // 65536 is one past the largest UDP port, and the call refuses it with -1.
    EXPECT_EQ(gvcp_ask_forceip(-1, 1, 65536), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("out of range"), std::string::npos);
}

// tshark, an independent reader, decodes what went over the wire. It prints
// each packet as it comes; probes to another port show when it listens.
// Its last field is its malformed mark: a packet that ends before a field
// the dissector reads gets it. The write-register acknowledge is the header
// alone, which peers rely on, while tshark reads a reserved word and a data
// index after it; every other packet must decode without the mark.
TEST_F(Wire, TsharkDecodesThePacketsAsGvcp) {
    // Any status other than 0, including a program that cannot be started, skips the case.
    if (sensornet::run({"tshark", "--version"}).status != 0) {
        GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it)";
    }
    // The variable is set here because SetUp skips the case otherwise; tshark's decoded output and
    // its error log are written there.
    const std::string dir = std::getenv("BRONTAL_TEST_DIR");
    const std::string decoded = dir + "/tshark.out";
    const std::string log = dir + "/tshark.err";
    // tshark runs in the host namespace on the host's veth end; -l writes each line as soon as it
    // decodes it, -a stops it by itself after three deadlines, and -d decodes port 54321 as GVCP;
    // each line lists the -e fields separated by "|", with the malformed mark last.
    std::vector<std::string> argv = {
        "ip", "netns", "exec", "host", "tshark", "-n", "-l", "-i", "hostend",
        "-f", "udp port 54321 or udp port 3956 or udp port 54322", "-d", "udp.port==54321,gvcp",
        "-a", "duration:" + std::to_string(3 * sensornet::kDeadline.count()),
        "-T", "fields", "-E", "separator=|", "-e", "ip.dst", "-e", "udp.dstport", "-e", "gvcp.cmd.command",
        "-e", "gvcp.ack", "-e", "gvcp.cmd.flags", "-e", "gvcp.cmd.payloadlength", "-e", "gvcp.cmd.req_id",
        "-e", "gvcp.bootstrap.currentip", "-e", "gvcp.bootstrap.currentsubnetmask",
        "-e", "gvcp.bootstrap.currentdefaultgateway", "-e", "gvcp.bootstrap.manufacturername",
        "-e", "gvcp.bootstrap.serialnumber", "-e", "_ws.malformed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout and stderr go to the two files, which are truncated on each run.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, decoded.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t tshark = 0;
    ASSERT_EQ(posix_spawnp(&tshark, "ip", &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Stop's destructor runs on every way out, including a failed ASSERT, so tshark is always
    // signalled and reaped.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{tshark};

    // Reads the whole file again on each call, because tshark keeps appending to it.
    auto lines = [&] {
        std::ifstream in(decoded);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    };
    // Probe lines, the ones to port 54322, are dropped so that only GVCP packets remain.
    auto gvcpLines = [&] {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            if (line.find("|54322|") == std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    };
    // Checks done every 50 ms, calling poke before each sleep; fails with tshark's error log once
    // the deadline passes or waitpid reports that tshark has exited.
    auto waitFor = [&](const std::function<bool()>& done, const std::function<void()>& poke, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + sensornet::kDeadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || waitpid(tshark, nullptr, WNOHANG) != 0) {
                std::ifstream in(log);
                return ::testing::AssertionFailure()
                       << what << "\n" << std::string(std::istreambuf_iterator<char>(in), {});
            }
            poke();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ::testing::AssertionSuccess();
    };
    // The first probe tshark prints shows its capture is live; packets sent earlier could be
    // missed.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(54322);
    inet_pton(AF_INET, sensornet::kHostAddr, &to.sin_addr);
    ASSERT_TRUE(waitFor([&] { return !lines().empty(); },
                        [&] { ::sendto(probe, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to); },
                        "tshark never saw a probe"));
    ::close(probe);

    testing::internal::CaptureStdout();
    ASSERT_EQ(GetIfAddr("eth0", nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(gvcp_ack_discover(-1, nullptr, nullptr, nullptr, 7, 54321, nullptr), 0);
    ASSERT_EQ(gvcp_cmd_discover(-1), 0);
    ASSERT_EQ(gvcp_ask_readreg(-1, 8, 54321, 0, 0x12345678), 0);
    ASSERT_EQ(gvcp_ask_forceip(-1, 9, 54321), 0);
    ASSERT_EQ(gvcp_ask_writereg(-1, 10, 54321), 0);
    testing::internal::GetCapturedStdout();
    // Nothing is poked here: the five packets were already sent, so this only waits for tshark to
    // print them.
    ASSERT_TRUE(waitFor([&] { return gvcpLines().size() >= 5; }, [] {}, "tshark did not decode five packets"));
    std::vector<std::string> fields;
    for (const std::string& line : gvcpLines()) {
        // The last "|" separates the malformed mark from the decoded fields.
        const size_t mark = line.rfind('|');
        ASSERT_NE(mark, std::string::npos) << line;
        fields.push_back(line.substr(0, mark));
        // 0x0083 shows as the gvcp.ack field only on the write-register acknowledge's line.
        if (line.find("|0x0083|") == std::string::npos) {
            EXPECT_EQ(line.substr(mark + 1), "") << "tshark marks this packet malformed: " << line;
        }
    }
    // Fields appear in -e order without the mark, and a field is empty where tshark found none in
    // that packet, such as the command field of an acknowledge; the order is the order of sending.
    const std::vector<std::string> expected = {
        "255.255.255.255|54321||0x0003||0x00f8|0x0007|10.77.0.2|255.255.255.0|10.77.0.254|"
        + std::string("Brontal|BR000000000001"),
        "255.255.255.255|3956|0x0002||0x11|0x0000|0x0001|||||",
        "255.255.255.255|54321||0x0081||0x0004|0x0008|||||",
        "255.255.255.255|54321||0x0005||0x0000|0x0009|||||",
        "255.255.255.255|54321||0x0083||0x0000|0x000a|||||",
    };
    EXPECT_EQ(fields, expected);
}

TEST_F(Wire, InterfaceSetShowsInIpAddrAndIpRoute) {
    testing::internal::CaptureStderr();
    const int result = SetIfAddr("eth0", "10.1.2.3", "255.0.0.0", "10.1.2.254");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, 0) << err;
    const std::string addresses = mustRun({"ip", "-4", "-o", "addr", "show", "dev", "eth0"});
    EXPECT_NE(addresses.find("inet 10.1.2.3/8 brd 10.255.255.255 "), std::string::npos) << addresses;
    const std::string routes = mustRun({"ip", "-4", "route", "show", "default"});
    EXPECT_NE(routes.find("default via 10.1.2.254 dev eth0"), std::string::npos) << routes;
}

TEST_F(Wire, ABadInterfaceSettingChangesNothing) {
    struct Case {
        const char* address;
        const char* mask;
        int expected;
    };
    // Each address is one that inet_aton rejects: a part above 255, a word, or null; each must
    // return -2 and print the error.
    for (const Case& c : {Case{"10.1.2.300", "255.0.0.0", -2}, Case{"ten", "255.0.0.0", -2},
                          Case{nullptr, "255.0.0.0", -2}}) {
        SCOPED_TRACE(c.address ? c.address : "(null)");
        const std::string before = interfaceSettings();
        testing::internal::CaptureStderr();
        EXPECT_EQ(SetIfAddr("eth0", c.address, c.mask, "10.1.2.254"), c.expected);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("inet_aton ipaddr error"), std::string::npos);
        // Comparing whole snapshots shows that no address, broadcast or route changed.
        EXPECT_EQ(interfaceSettings(), before);
    }
}

TEST_F(Wire, RoutesAreAddedWithAndWithoutADevice) {
    ASSERT_EQ(addRoute("10.99.0.0", "255.255.0.0", "10.77.0.1", "eth0"), 0);
    // With no device given, the route still lands on eth0, the interface that reaches 10.77.0.1.
    ASSERT_EQ(addRoute("10.98.0.0", "255.255.0.0", "10.77.0.1", nullptr), 0);
    const std::string routes = mustRun({"ip", "-4", "route", "show"});
    EXPECT_NE(routes.find("10.99.0.0/16 via 10.77.0.1 dev eth0"), std::string::npos) << routes;
    EXPECT_NE(routes.find("10.98.0.0/16 via 10.77.0.1 dev eth0"), std::string::npos) << routes;

    struct Case {
        const char* destination;
        const char* mask;
        const char* gateway;
        int expected;
        const char* message;
    };
    // Each failing step has its own code, from -2 for the gateway to -5 for the route request, and
    // prints its own line on stdout.
    const Case bad[] = {
        {"10.97.0.0", "255.255.0.0", "ten", -2, "addRoute:  gateWay inet_aton error\n"},
        {"10.97.0.x", "255.255.0.0", "10.77.0.1", -3, "addRoute:  dst inet_aton error\n"},
        {"10.97.0.0", nullptr, "10.77.0.1", -4, "addRoute:  mask inet_aton error\n"},
        // Unreachable gateway: the system refuses the route.
        {"10.97.0.0", "255.255.0.0", "10.55.0.1", -5, "ioctl(SIOCADDRT) error in set_route\n"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.message);
        const int before = sensornet::openDescriptors();
        testing::internal::CaptureStdout();
        EXPECT_EQ(addRoute(c.destination, c.mask, c.gateway, "eth0"), c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        // No failure path leaves a descriptor open.
        EXPECT_EQ(sensornet::openDescriptors(), before);
    }
    // None of the failing calls added a route.
    EXPECT_EQ(mustRun({"ip", "-4", "route", "show"}), routes);
}

// The system would cut a 16-byte name to 15 bytes: here that names another
// interface, which must stay untouched.
TEST_F(Wire, ANameOfSixteenBytesIsRefused) {
    const std::string decoy = "sensor-decoy-ab";
    const std::string tooLong = decoy + "X";
    // 15 bytes is the longest name the system takes; tooLong adds one byte.
    ASSERT_EQ(decoy.size(), 15u);
    mustRun({"ip", "link", "add", decoy, "type", "veth", "peer", "name", "decoyend"});
    mustRun({"ip", "addr", "add", "10.88.0.2/24", "brd", "+", "dev", decoy});
    mustRun({"ip", "link", "set", decoy, "up"});
    // Snapshot of every address and route, compared after the refused calls.
    const std::string before = mustRun({"ip", "-4", "-o", "addr", "show"}) + mustRun({"ip", "-4", "route", "show"});

    const std::string settingsBefore = m_szLocalIp;
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetIfAddr(tooLong.c_str(), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(SetIfAddr(tooLong.c_str(), "10.66.0.1", "255.255.255.0", "10.66.0.254"), -1);
    EXPECT_EQ(addRoute("10.96.0.0", "255.255.0.0", "10.88.0.1", tooLong.c_str()), -1);
    // A null name is refused too.
    EXPECT_EQ(GetIfAddr(nullptr, nullptr, nullptr, nullptr), -1);
    testing::internal::GetCapturedStderr();
    // Refused reads leave m_szLocalIp as it was.
    EXPECT_EQ(m_szLocalIp, settingsBefore);
    EXPECT_EQ(mustRun({"ip", "-4", "-o", "addr", "show"}) + mustRun({"ip", "-4", "route", "show"}), before);

    // Fifteen bytes are a name.
    testing::internal::CaptureStdout();
    // The 15-byte name is accepted and read, so the refusal above came from the length alone.
    EXPECT_EQ(GetIfAddr(decoy.c_str(), nullptr, nullptr, nullptr), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(m_szLocalIp, "10.88.0.2");
    mustRun({"ip", "link", "del", decoy});
}

// getLoaclMac appends eth0's MAC text to the string already in the buffer, and fails without
// changing it when the result and its zero do not fit: "02:11:22:33:44:55" needs 17 + 1 = 18
// bytes, or 22 after "mac=".
TEST_F(Wire, MacTextStaysWithinTheBuffer) {
    struct Case {
        const char* start;
        size_t size;
        int expected;
        const char* text;
    };
    const Case cases[] = {
        {"", 18, 0, "02:11:22:33:44:55"},
        {"", 17, -1, ""},
        {"mac=", 22, 0, "mac=02:11:22:33:44:55"},
        {"mac=", 21, -1, "mac="},
        {"", 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " in " + std::to_string(c.size));
        char buffer[64];
        // Filling with 'Z' exposes any byte written past the size given.
        std::memset(buffer, 'Z', sizeof buffer);
        std::memcpy(buffer, c.start, std::strlen(c.start) + 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(getLoaclMac(buffer, c.size), c.expected);
        testing::internal::GetCapturedStderr();
        // With size 0 the text is not checked, only that nothing past the start string was
        // written.
        if (c.size > 0) {
            EXPECT_STREQ(buffer, c.text);
        }
        // Nothing written past the buffer's end.
        const size_t end = std::max(c.size, std::strlen(c.start) + 1);
        for (size_t i = end; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], 'Z') << "byte " << i;
        }
    }
    // An unterminated buffer is refused.
    char full[4] = {'a', 'b', 'c', 'd'};
    testing::internal::CaptureStderr();
    EXPECT_EQ(getLoaclMac(full, sizeof full), -1);
    testing::internal::GetCapturedStderr();
    // After the refused call m_LocalMacAddr still holds the bytes of the MAC that the successful
    // cases printed.
    EXPECT_EQ(Bytes(m_LocalMacAddr, m_LocalMacAddr + 6), (Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

}  // namespace
