/*
 * Exercises ModbusSlaveTcp on loopback through two kinds of client. Client wraps a libmodbus
 * context for well-formed traffic. RawPeer sends hand-built MBAP frames from frame(),
 * readRegisters() and writeRegisters() exactly as given. CountingAdaptation stands in for the
 * device, so register 1 and its counters show how many updates and executes ran around each
 * request. Dribbler feeds a RawPeer from its own thread to keep a request half-sent while other
 * clients are served. The tests cover request order, slow, short, malformed, refused and
 * non-reading peers, the stall and connection limits, descriptor exhaustion, descriptors past
 * FD_SETSIZE, and start and stop.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/modbus_slave/modbus_slave.h"
#include "support/descriptor_exhaustion.h"
#include "support/net.h"
#include "support/wait.h"

namespace {

// Counts the calls the slave makes around each request.
class CountingAdaptation : public AbstractModbusAdaptation {
public:
    // Register 0 is set here and never by updates, so reading 7 shows the initialised map is the
    // one being served.
    bool initAllRegisters(modbus_mapping_t* m) override {
        m->tab_registers[0] = 7;
        return true;
    }
    // Writes the running update count into register 1, so a client can see how many updates came
    // before its reply. The counters are atomic because the slave's loop thread bumps them while
    // the test thread reads them.
    bool updateAllRegisters(modbus_mapping_t* m) override {
        ++updates;
        m->tab_registers[1] = static_cast<uint16_t>(updates.load());
        return true;
    }
    bool executeRequest(modbus_mapping_t*) override {
        ++executes;
        return true;
    }
    std::atomic<int> updates{0};
    std::atomic<int> executes{0};
};

using testing_support::connectSocket;
using testing_support::freePort;

struct Client {
    // Unit id 255 matches frame()'s default unit. The response timeout is in whole seconds.
    explicit Client(int port, uint32_t timeout_s = 3) : ctx(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_slave(ctx, 255);
        modbus_set_response_timeout(ctx, timeout_s, 0);
    }
    ~Client() {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    modbus_t* ctx;
};

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A request frame: MBAP header (protocol 0, the length from the PDU) and PDU.
Bytes frame(uint16_t transaction, const Bytes& pdu, uint8_t unit = 255) {
    // The MBAP length counts the unit byte plus the PDU: a five-byte read PDU gives length 6 and a
    // 12-byte frame. Bytes 2 and 3, the protocol id, stay 0 from the vector's zero fill.
    const size_t length = pdu.size() + 1;
    Bytes f(7 + pdu.size());
    f[0] = static_cast<uint8_t>(transaction >> 8);
    f[1] = static_cast<uint8_t>(transaction);
    f[4] = static_cast<uint8_t>(length >> 8);
    f[5] = static_cast<uint8_t>(length);
    f[6] = unit;
    std::copy(pdu.begin(), pdu.end(), f.begin() + 7);
    return f;
}

Bytes readRegisters(uint16_t address, uint16_t count) {
    // Function, then address and count as big-endian 16-bit fields. ask() reuses this five-byte
    // layout for every function code by overwriting byte 0.
    return {MODBUS_FC_READ_HOLDING_REGISTERS, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
            static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

Bytes writeRegisters(uint16_t address, uint16_t count) {
    // The byte count is 2 × count in a single byte. Each value i goes out as high byte 0 and low
    // byte i, so the data are fixed and a reply echoes only address and count.
    Bytes pdu = {MODBUS_FC_WRITE_MULTIPLE_REGISTERS, static_cast<uint8_t>(address >> 8),
                 static_cast<uint8_t>(address), static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count),
                 static_cast<uint8_t>(2 * count)};
    for (uint16_t i = 0; i < count; ++i) {
        pdu.push_back(0);
        pdu.push_back(static_cast<uint8_t>(i));
    }
    return pdu;
}

// A peer on loopback that sends exactly the bytes a test gives it, when the
// test says so.
class RawPeer {
public:
    enum class Got { Reply, Closed, Nothing };

    // connected_ records whether the connect succeeded. After a failed connect fd_ is negative and
    // every send fails.
    explicit RawPeer(int port) : fd_(testing_support::connectLoopback(port, true)), connected_(fd_ >= 0) {}
    ~RawPeer() { close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return connected_; }
    bool send(const uint8_t* data, size_t size) {
        // MSG_NOSIGNAL turns a send on a connection the slave has closed into a plain failure
        // instead of SIGPIPE.
        return ::send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }
    bool send(const Bytes& bytes) { return send(bytes.data(), bytes.size()); }

    // The next reply frame, or Closed once the slave has closed the
    // connection, or Nothing when neither came within `deadline`.
    Got reply(Bytes* out, std::chrono::milliseconds deadline = 10s) {
        // Reads only as many bytes as the current frame needs: first the 7-byte header, then 6 +
        // the length field in all. A second reply therefore stays queued for the next call. A read
        // of two registers is answered with length 7, so 13 bytes.
        const auto until = std::chrono::steady_clock::now() + deadline;
        Bytes got;
        size_t want = 7;
        while (got.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The remaining time is recomputed on each pass, so the whole frame shares one
            // deadline. A poll timeout or an expired deadline gives Nothing.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) return Got::Nothing;
            uint8_t buf[300];
            const ssize_t n = recv(fd_, buf, want - got.size(), 0);
            // recv returning 0 (an orderly close) or an error such as a reset both count as
            // Closed.
            if (n <= 0) return Got::Closed;
            got.insert(got.end(), buf, buf + n);
            // Once the header is in, want becomes the full frame size; with fewer than 7 bytes it
            // stays 7.
            if (got.size() >= 7) want = 6 + (static_cast<size_t>(got[4]) << 8 | got[5]);
        }
        if (out != nullptr) *out = got;
        return Got::Reply;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Waits for a condition that another thread brings about.
using testing_support::waitFor;

// Sends a frame one byte at a time, `gap` apart, until told to hurry (then
// the rest goes at once) or to give up.
class Dribbler {
public:
    Dribbler(RawPeer& peer, Bytes bytes, std::chrono::milliseconds gap)
        : peer_(peer), bytes_(std::move(bytes)), thread_([this, gap] {
              for (size_t i = 0; i < bytes_.size() && !give_up_; ++i) {
                  // On hurry, the rest goes in one send and sent_ jumps to the full size. A failed
                  // single-byte send stops the thread with sent_ left where it was.
                  if (hurry_) {
                      peer_.send(bytes_.data() + i, bytes_.size() - i);
                      sent_ = bytes_.size();
                      break;
                  }
                  if (!peer_.send(&bytes_[i], 1)) break;
                  sent_ = i + 1;
                  std::this_thread::sleep_for(gap);
              }
          }) {}
    ~Dribbler() {
        // give_up_ stops the loop at its next check, so destruction waits for at most one gap plus
        // one send.
        give_up_ = true;
        finish();
    }
    size_t size() const { return bytes_.size(); }
    size_t sent() const { return sent_; }
    void hurry() { hurry_ = true; }
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

private:
    RawPeer& peer_;
    const Bytes bytes_;
    std::atomic<size_t> sent_{0};
    std::atomic<bool> hurry_{false};
    std::atomic<bool> give_up_{false};
    std::thread thread_;
};

class Slave : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a free port and a started slave. The slave is destroyed, and its loop
        // waited for, when the fixture ends, unless a test resets it first.
        port_ = freePort();
        slave_ = std::make_unique<ModbusSlaveTcp>(adaptation_, port_);
        ASSERT_EQ(slave_->startModbusTcp(), 0);
    }
    int port_ = 0;
    std::shared_ptr<CountingAdaptation> adaptation_ = std::make_shared<CountingAdaptation>();
    std::unique_ptr<ModbusSlaveTcp> slave_;
};

TEST_F(Slave, EveryRequestIsAnsweredFromAFreshlyUpdatedMap) {
    Client c(port_);
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    uint16_t regs[2] = {0, 0};
    // One update has run so far: the one for this read.
    ASSERT_EQ(modbus_read_registers(c.ctx, 0, 2, regs), 2);
    EXPECT_EQ(regs[0], 7);  // from initAllRegisters
    EXPECT_EQ(regs[1], 1);  // the update ran before the reply
    ASSERT_EQ(modbus_write_register(c.ctx, 4999, 42), 1);
    ASSERT_EQ(modbus_read_registers(c.ctx, 0, 2, regs), 2);
    // Three updates have run: the first read, the single write and this read, each updated before
    // its reply.
    EXPECT_EQ(regs[1], 3);
    uint16_t last = 0;
    ASSERT_EQ(modbus_read_registers(c.ctx, 4999, 1, &last), 1);
    EXPECT_EQ(last, 42);
    // executeRequest runs after the reply has gone out.
    for (int i = 0; i < 200 && adaptation_->executes.load() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(adaptation_->executes.load(), 4);
    // Outside the mapping: libmodbus's exception reply, and the slave serves on.
    EXPECT_EQ(modbus_read_registers(c.ctx, 4999, 2, regs), -1);
    // libmodbus maps the illegal data address exception to errno EMBXILADD. The next read shows
    // the connection still works.
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, regs), 1);
}

TEST_F(Slave, ConnectionsComeAndGoWithoutDisturbingOthers) {
    Client keeper(port_);
    ASSERT_EQ(modbus_connect(keeper.ctx), 0);
    // Two hundred short-lived connections are each opened, served and closed while keeper's
    // connection stays open.
    for (int i = 0; i < 200; ++i) {
        Client c(port_);
        ASSERT_EQ(modbus_connect(c.ctx), 0) << i;
        uint16_t r = 0;
        ASSERT_EQ(modbus_read_registers(c.ctx, 0, 1, &r), 1) << i;
    }
    // Garbage then a close: only that connection goes.
    const int raw = socket(AF_INET, SOCK_STREAM, 0);
    // An HTTP request line is not a Modbus frame. The raw socket is closed without reading, and
    // keeper's next read must still succeed.
    ASSERT_TRUE(connectSocket(raw, port_));
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_GT(write(raw, junk, sizeof junk - 1), 0);
    close(raw);
    uint16_t r = 0;
    EXPECT_EQ(modbus_read_registers(keeper.ctx, 0, 1, &r), 1);
}

TEST_F(Slave, SecondSlaveOnABusyPortFailsToStart) {
    ModbusSlaveTcp other(std::make_shared<CountingAdaptation>(), port_);
    // The second slave cannot take the port and returns -1, and the first still answers.
    EXPECT_EQ(other.startModbusTcp(), -1);
    Client c(port_);
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    uint16_t r = 0;
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &r), 1);
}

TEST_F(Slave, StopReturnsAtOnceAndDestructionWaitsForTheLoop) {
    Client c(port_);
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    // stopModbusTcp returns 0 without waiting. The reset then blocks in the destructor until the
    // loop has closed the client and the listener.
    EXPECT_EQ(slave_->stopModbusTcp(), 0);
    slave_.reset();  // returns once the polling loop has closed everything
    uint16_t r = 0;
    // The slave closed this client's connection, so the read fails.
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &r), -1);
    // The port is free again.
    ModbusSlaveTcp again(std::make_shared<CountingAdaptation>(), port_);
    // Starting again on the same port succeeds only if the listener was really closed.
    EXPECT_EQ(again.startModbusTcp(), 0);
}

TEST_F(Slave, OutOfDescriptorsAcceptsArePacedAndEveryClientIsServed) {
    Client open_before(port_);
    ASSERT_EQ(modbus_connect(open_before.ctx), 0);
    uint16_t r = 0;
    ASSERT_EQ(modbus_read_registers(open_before.ctx, 0, 1, &r), 1);  // accepted
    // Its socket exists before the descriptors run out; it connects after.
    const int waiting = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(waiting, 0);
    ::testing::internal::CaptureStderr();
    DescriptorExhaustion exhaustion;
    ASSERT_TRUE(connectSocket(waiting, port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // An open connection is served while no accept can succeed.
    EXPECT_EQ(modbus_read_registers(open_before.ctx, 0, 1, &r), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // After release the pending connection can be accepted. The returned value feeds paced()
    // below.
    const auto without = exhaustion.release();

    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
    modbus_set_slave(ctx, 255);
    modbus_set_response_timeout(ctx, 3, 0);
    // modbus_set_socket hands the already connected socket to libmodbus. The read thus travels
    // over the connection that waited through the exhaustion.
    modbus_set_socket(ctx, waiting);
    EXPECT_EQ(modbus_read_registers(ctx, 0, 1, &r), 1);
    modbus_close(ctx);
    modbus_free(ctx);
    const std::string reported = ::testing::internal::GetCapturedStderr();
    // At least one accept failure must be printed. There may be no more than paced() allows for
    // the exhausted interval at a 100 ms pace, so the slave does not spin on a failing accept.
    const long failures = occurrences(reported, "Server accept() error: Too many open files");
    EXPECT_GE(failures, 1) << reported;
    EXPECT_LE(failures, DescriptorExhaustion::paced(without, std::chrono::milliseconds(100))) << reported.substr(0, 400);
}

TEST_F(Slave, APeerSendingByteByByteDelaysOnlyItself) {
    RawPeer slow(port_);
    ASSERT_TRUE(slow.connected());
    // At 100 ms a byte, this frame would need tens of seconds to arrive whole.
    Dribbler dribbler(slow, frame(9, writeRegisters(4000, MODBUS_MAX_WRITE_REGISTERS)), 100ms);
    // Once two bytes are in, the slave already holds a partial header from this peer.
    ASSERT_TRUE(waitFor([&] { return dribbler.sent() >= 2; }));

    // The other client's requests are answered while the slow one is in the
    // middle of its request.
    Client c(port_, 10);
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    for (int i = 0; i < 5; ++i) {
        uint16_t r = 0;
        ASSERT_EQ(modbus_read_registers(c.ctx, 0, 1, &r), 1) << i;
        EXPECT_EQ(r, 7);
    }
    const size_t sent_meanwhile = dribbler.sent();
    // Fewer bytes sent than the frame holds shows the slow request was still incomplete while all
    // five reads were answered.
    EXPECT_LT(sent_meanwhile, dribbler.size());

    // The slow request itself is then answered in full.
    dribbler.hurry();
    dribbler.finish();
    Bytes reply;
    ASSERT_EQ(slow.reply(&reply), RawPeer::Got::Reply);
    // A write-multiple reply echoes function, address and count. 4000 splits into 0x0F and 0xA0,
    // and the count fits in the low byte.
    EXPECT_EQ(reply, frame(9, {MODBUS_FC_WRITE_MULTIPLE_REGISTERS, 4000 >> 8, 4000 & 0xFF, 0,
                               MODBUS_MAX_WRITE_REGISTERS}));
}

TEST_F(Slave, AShortRequestHoldsOnlyItsOwnConnection) {
    const Bytes request = frame(3, readRegisters(0, 2));
    // The prefixes cut the 12-byte request inside the transaction id, inside the protocol field,
    // right after the full header, after the function code, and one byte before the end.
    for (const size_t prefix : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, request.size() - 1}) {
        // Each peer is destroyed at the end of its pass, closing its connection before the next
        // prefix.
        RawPeer short_peer(port_);
        ASSERT_TRUE(short_peer.send(request.data(), prefix));
        Client c(port_, 10);
        ASSERT_EQ(modbus_connect(c.ctx), 0);
        for (int i = 0; i < 3; ++i) {
            uint16_t r[2] = {0, 0};
            ASSERT_EQ(modbus_read_registers(c.ctx, 0, 2, r), 2) << prefix << " " << i;
        }
        // Its request, once complete, is answered.
        ASSERT_TRUE(short_peer.send(request.data() + prefix, request.size() - prefix));
        Bytes reply;
        ASSERT_EQ(short_peer.reply(&reply), RawPeer::Got::Reply) << prefix;
        // 13 bytes: 7 of header, the function, the byte count, and two registers of two bytes
        // each.
        EXPECT_EQ(reply.size(), 13u);
        EXPECT_EQ(reply[7], MODBUS_FC_READ_HOLDING_REGISTERS);
    }
}

TEST_F(Slave, RefusedRequestsAreAnsweredWithTheirExceptionWithoutHoldingOthers) {
    struct Case {
        Bytes pdu;
        uint8_t exception;
    };
    const std::vector<Case> cases = {
        {{0x41}, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
        {{0x41, 1, 2, 3}, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
        {readRegisters(0, 200), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
        {{MODBUS_FC_WRITE_MULTIPLE_REGISTERS, 0, 0, 0, 1, 4, 0, 1, 0, 2}, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
    };
    // libmodbus used to sleep a second before each such answer; thirty of
    // them held the other clients for half a minute.
    std::vector<std::unique_ptr<RawPeer>> peers;
    // Each peer is first served a valid read, so all 32 connections are established and admitted
    // before any refused request goes out.
    for (size_t i = 0; i < 32; ++i) {
        peers.push_back(std::make_unique<RawPeer>(port_));
        ASSERT_TRUE(peers.back()->send(frame(0, readRegisters(0, 1))));
        ASSERT_EQ(peers.back()->reply(nullptr), RawPeer::Got::Reply) << i;
    }
    Client c(port_, 10);
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    uint16_t r = 0;
    ASSERT_EQ(modbus_read_registers(c.ctx, 0, 1, &r), 1);
    for (size_t i = 0; i < peers.size(); ++i) {
        // The requests cycle through the four cases. Two use the unknown function 0x41, with and
        // without data. One reads more registers than a read may ask for. One writes with a byte
        // count of 4 against a count of 1.
        ASSERT_TRUE(peers[i]->send(frame(static_cast<uint16_t>(i), cases[i % cases.size()].pdu)));
    }
    // This read is sent while 32 exception answers are pending and must return within the client's
    // 10-second timeout.
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &r), 1);
    for (size_t i = 0; i < peers.size(); ++i) {
        const Case& k = cases[i % cases.size()];
        Bytes reply;
        ASSERT_EQ(peers[i]->reply(&reply), RawPeer::Got::Reply) << i;
        // Each answer is the exception frame under the peer's own transaction id: the function
        // with bit 0x80 set, then the exception code.
        EXPECT_EQ(reply, frame(static_cast<uint16_t>(i), {static_cast<uint8_t>(k.pdu[0] | 0x80), k.exception})) << i;
    }
}

// Every function code with every kind of address and count, on one
// connection as a controller's scan sends them: each request is answered,
// with an exception a client knows where it is refused, or its connection is
// closed where the frame cannot be read as that function; never left
// waiting. Read exception status used to get no answer at all.
TEST_F(Slave, ASweepOfFunctionsAddressesAndCountsLeavesNoRequestUnanswered) {
    // 128 × 5 × 6 = 3840 requests: every function code below 0x80, with edge addresses and with
    // counts around the Modbus limits of 125 registers and 2000 coils.
    const uint16_t addresses[] = {0, 99, 199, 299, 65535};
    const uint16_t counts[] = {0, 1, 125, 126, 2000, 65535};
    // Rows whose answer is known exactly: {function, address, count, exception}.
    struct Known {
        uint8_t function;
        uint16_t address;
        uint16_t count;
        uint8_t exception;
    };
    // Examples: a holding-register read at 65535 runs past the mapping, so it gets an address
    // error. 2001 coils exceeds 2000, a value error. A single-coil write carrying 0x0001, which is
    // neither 0x0000 nor 0xFF00, is also a value error.
    const std::vector<Known> known = {
        {MODBUS_FC_READ_EXCEPTION_STATUS, 0, 1, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
        {MODBUS_FC_READ_EXCEPTION_STATUS, 65535, 65535, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
        {0, 0, 1, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
        {0x7f, 99, 125, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
        {MODBUS_FC_READ_HOLDING_REGISTERS, 0, 0, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
        {MODBUS_FC_READ_HOLDING_REGISTERS, 0, 126, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
        {MODBUS_FC_READ_HOLDING_REGISTERS, 65535, 1, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {MODBUS_FC_READ_COILS, 0, 2001, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
        {MODBUS_FC_WRITE_SINGLE_COIL, 0, 1, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
        {MODBUS_FC_WRITE_SINGLE_REGISTER, 65535, 1, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
    };
    auto peer = std::make_unique<RawPeer>(port_);
    uint16_t transaction = 0;
    size_t answered = 0;
    size_t closed = 0;
    // Each request is the five-byte read layout with its function replaced, sent under a fresh
    // transaction id. A Closed answer is counted, and a new peer is opened so the sweep continues.
    auto ask = [&](uint8_t function, uint16_t address, uint16_t count, Bytes* reply) {
        Bytes pdu = readRegisters(address, count);
        pdu[0] = function;
        ++transaction;
        EXPECT_TRUE(peer->send(frame(transaction, pdu)));
        const RawPeer::Got got = peer->reply(reply);
        if (got == RawPeer::Got::Closed) {
            ++closed;
            peer = std::make_unique<RawPeer>(port_);
        } else if (got == RawPeer::Got::Reply) {
            ++answered;
        }
        return got;
    };
    for (int function = 0; function < 128; ++function) {
        for (const uint16_t address : addresses) {
            for (const uint16_t count : counts) {
                Bytes reply;
                const auto fc = static_cast<uint8_t>(function);
                const RawPeer::Got got = ask(fc, address, count, &reply);
                // Nothing means the slave neither answered nor closed within the 10-second
                // deadline, and that fails the test at once.
                ASSERT_NE(got, RawPeer::Got::Nothing)
                    << "no answer to function " << function << " address " << address << " count " << count;
                if (got == RawPeer::Got::Closed) continue;
                ASSERT_GE(reply.size(), 9u);
                // The echoed transaction id shows the reply belongs to this request and not an
                // earlier one.
                EXPECT_EQ(reply[0] << 8 | reply[1], transaction);
                // An exception reply is exactly 9 bytes: 7 of header, function | 0x80 and one
                // code. Any other reply must echo the function.
                if (reply[7] == (fc | 0x80)) {
                    EXPECT_EQ(reply.size(), 9u);
                    EXPECT_TRUE(reply[8] == MODBUS_EXCEPTION_ILLEGAL_FUNCTION ||
                                reply[8] == MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS ||
                                reply[8] == MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE)
                        << "function " << function << " exception " << int(reply[8]);
                } else {
                    EXPECT_EQ(reply[7], fc) << "function " << function;
                }
            }
        }
    }
    // Every request of the sweep must end one of the two ways.
    EXPECT_EQ(answered + closed, 128u * 5u * 6u);
    for (const Known& k : known) {
        Bytes reply;
        ASSERT_EQ(ask(k.function, k.address, k.count, &reply), RawPeer::Got::Reply) << int(k.function);
        // The known rows go through ask(), so transaction already holds the id of the request just
        // sent.
        EXPECT_EQ(reply, frame(transaction, {static_cast<uint8_t>(k.function | 0x80), k.exception}))
            << "function " << int(k.function) << " address " << k.address << " count " << k.count;
    }
}

TEST_F(Slave, AFrameThatIsNotModbusTcpClosesOnlyThatPeer) {
    Bytes trailing = frame(1, readRegisters(0, 1));
    // The length claims one more PDU byte and one is appended. The frame is complete by its length
    // but carries a byte that a read of holding registers does not use.
    trailing[5] += 1;  // the length counts a byte more than the function takes
    trailing.push_back(0);
    Bytes short_data = frame(1, writeRegisters(0, 2));
    // The 10-byte write PDU makes the length 11; dropping it to 9 and removing two bytes leaves a
    // frame complete by its length but with two data bytes where the byte count says four.
    short_data[5] -= 2;  // the frame ends before the four data bytes it counts
    short_data.resize(short_data.size() - 2);
    // Protocol 1 is a non-zero protocol id. Lengths 0 and 1 leave no room for both unit and
    // function. Length 255 claims more bytes than follow. The HTTP line, read as a header, has a
    // non-zero protocol field.
    const std::pair<const char*, Bytes> cases[] = {
        {"protocol 1", {0, 1, 0, 1, 0, 6, 255, 3, 0, 0, 0, 1}},
        {"length 0", {0, 1, 0, 0, 0, 0, 255, 3, 0, 0, 0, 1}},
        {"length 1", {0, 1, 0, 0, 0, 1, 255, 3, 0, 0, 0, 1}},
        {"length 255", {0, 1, 0, 0, 0, 255, 255, 3, 0, 0, 0, 1}},
        {"trailing byte", trailing},
        {"fewer data than counted", short_data},
        {"HTTP", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n', '\r', '\n'}},
    };
    Client keeper(port_, 10);
    ASSERT_EQ(modbus_connect(keeper.ctx), 0);
    for (const auto& [what, bytes] : cases) {
        RawPeer peer(port_);
        ASSERT_TRUE(peer.send(bytes)) << what;
        // The answer must be Closed, not Nothing: the slave has to drop the peer within the reply
        // deadline, and keeper's read shows its connection untouched.
        EXPECT_EQ(peer.reply(nullptr), RawPeer::Got::Closed) << what;
        uint16_t r = 0;
        EXPECT_EQ(modbus_read_registers(keeper.ctx, 0, 1, &r), 1) << what;
    }
}

TEST_F(Slave, StopEndsTheLoopWhileAPeerIsMidRequest) {
    RawPeer slow(port_);
    // At 400 ms a byte, the request stays incomplete for the whole test.
    Dribbler dribbler(slow, frame(5, writeRegisters(4000, MODBUS_MAX_WRITE_REGISTERS)), 400ms);
    ASSERT_TRUE(waitFor([&] { return dribbler.sent() >= 2; }));
    // Stop and destruction run on another thread, so the test can bound them with wait_for.
    auto stopped = std::async(std::launch::async, [this] {
        EXPECT_EQ(slave_->stopModbusTcp(), 0);
        slave_.reset();  // waits for the polling loop
    });
    const bool in_time = stopped.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the stop waited for the peer's request";
    // The dribbler still had bytes left, so the loop ended with the request half-read.
    EXPECT_LT(dribbler.sent(), dribbler.size());
}

TEST_F(Slave, APeerThatNeverReadsItsAnswersIsClosedAndOthersAreServed) {
    // A small receive window, so that the answers pile up on the slave's side.
    const int flood = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    // A small client receive buffer makes the slave's answers back up into its own send buffer
    // sooner.
    setsockopt(flood, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(connectSocket(flood, port_));
    std::atomic<bool> ended{false};
    std::thread sender([&] {
        // Each request asks for the largest register read, so each answer is as large as a read
        // reply gets.
        const Bytes request = frame(1, readRegisters(0, MODBUS_MAX_READ_REGISTERS));
        // The loop runs until send fails, which happens once the slave has closed the connection;
        // ended records that it did.
        while (::send(flood, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
        }
        ended = true;
    });
    const bool closed = waitFor([&] { return ended.load(); }, 60s);
    // Without the shutdown, a sender blocked in send would keep join() waiting for good.
    if (!closed) shutdown(flood, SHUT_RDWR);  // lets a blocked slave go on
    sender.join();
    close(flood);
    EXPECT_TRUE(closed) << "the slave kept the peer that does not read";
    // A new client is served afterwards, so the peer that never reads did not hold up the slave.
    Client c(port_, 10);
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    uint16_t r = 0;
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &r), 1);
}

TEST(SlaveLimits, ARequestThatStallsClosesItsConnectionAnIdleOneStays) {
    auto adaptation = std::make_shared<CountingAdaptation>();
    const int port = freePort();
    ModbusSlaveTcp slave(adaptation, port);
    // The limit is set before start. 200 ms is far below RawPeer's 10-second reply deadline, so a
    // stalled peer shows up as Closed.
    slave.setStallLimit(200ms);
    ASSERT_EQ(slave.startModbusTcp(), 0);
    RawPeer idle(port);
    ASSERT_TRUE(idle.send(frame(1, readRegisters(0, 1))));
    // idle's request was complete, so its later silence counts as idle, not as a stall.
    ASSERT_EQ(idle.reply(nullptr), RawPeer::Got::Reply);

    const Bytes request = frame(2, readRegisters(0, 1));
    // The request stops after one byte, after the full header, and one byte short; each such
    // connection must be closed.
    for (const size_t prefix : {size_t{1}, size_t{7}, request.size() - 1}) {
        RawPeer stalled(port);
        ASSERT_TRUE(stalled.send(request.data(), prefix));
        EXPECT_EQ(stalled.reply(nullptr), RawPeer::Got::Closed) << prefix;
    }
    ASSERT_TRUE(idle.send(frame(3, readRegisters(0, 1))));
    // idle has waited between requests for well over 200 ms and is still answered.
    EXPECT_EQ(idle.reply(nullptr), RawPeer::Got::Reply);
}

TEST(SlaveLimits, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    const int port = freePort();
    // However slow the machine, the admitted connections stay in use.
    ModbusSlaveTcp slave(std::make_shared<CountingAdaptation>(), port, 3, 0, std::chrono::hours(1));
    ASSERT_EQ(slave.startModbusTcp(), 0);
    std::vector<std::unique_ptr<RawPeer>> admitted;
    for (uint16_t i = 0; i < 3; ++i) {
        admitted.push_back(std::make_unique<RawPeer>(port));
        ASSERT_TRUE(admitted.back()->send(frame(i, readRegisters(0, 1))));
        ASSERT_EQ(admitted.back()->reply(nullptr), RawPeer::Got::Reply) << i;
    }
    for (int i = 0; i < 5; ++i) {
        RawPeer refused(port);
        // The send may already meet the slave's close, so its result is not checked.
        refused.send(frame(9, readRegisters(0, 1)));  // may meet the close already
        // With three connections admitted and none counted as idle, each further connection is
        // closed.
        EXPECT_EQ(refused.reply(nullptr), RawPeer::Got::Closed) << i;
    }
    for (auto& peer : admitted) {
        ASSERT_TRUE(peer->send(frame(7, readRegisters(0, 1))));
        // The admitted connections are still served after the refusals.
        EXPECT_EQ(peer->reply(nullptr), RawPeer::Got::Reply);
    }
    // A connection that ends gives its place to the next.
    admitted.pop_back();
    // Destroying the last RawPeer closes its connection. waitFor retries because the slave notices
    // the close in its own time, and then a new peer takes the freed place.
    const bool served_again = waitFor([&] {
        RawPeer next(port);
        return next.send(frame(8, readRegisters(0, 1))) && next.reply(nullptr) == RawPeer::Got::Reply;
    });
    EXPECT_TRUE(served_again);
}

// Full, a new connection is served in place of the one idle longest (here
// any connection between requests counts as idle); one that has just been
// answered is the last to go.
TEST(SlaveLimits, WhenFullANewConnectionClosesTheIdleLongest) {
    const int port = freePort();
    ModbusSlaveTcp slave(std::make_shared<CountingAdaptation>(), port, 3, 0, 0ms);
    ASSERT_EQ(slave.startModbusTcp(), 0);
    std::vector<std::unique_ptr<RawPeer>> held;
    for (uint16_t i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawPeer>(port));
        ASSERT_TRUE(held.back()->send(frame(i, readRegisters(0, 1))));
        ASSERT_EQ(held.back()->reply(nullptr), RawPeer::Got::Reply) << i;
    }
    // Serving held[0] again makes it the most recently answered. That leaves held[1], answered
    // before held[2], as the one idle longest.
    ASSERT_TRUE(held[0]->send(frame(3, readRegisters(0, 1))));
    ASSERT_EQ(held[0]->reply(nullptr), RawPeer::Got::Reply);
    RawPeer fresh(port);
    ASSERT_TRUE(fresh.send(frame(4, readRegisters(0, 1))));
    EXPECT_EQ(fresh.reply(nullptr), RawPeer::Got::Reply);
    // held[1] is the connection closed to admit fresh.
    EXPECT_EQ(held[1]->reply(nullptr), RawPeer::Got::Closed);
    for (const size_t i : {size_t{0}, size_t{2}}) {
        ASSERT_TRUE(held[i]->send(frame(5, readRegisters(0, 1))));
        EXPECT_EQ(held[i]->reply(nullptr), RawPeer::Got::Reply) << i;
    }
    // One eviction and no refusal, because with 0 ms every held connection counted as idle.
    EXPECT_EQ(slave.connectionGate().evicted(), 1u);
    EXPECT_EQ(slave.connectionGate().refused(), 0u);
}

TEST(SlaveLifecycle, OutOfDescriptorsTheStartFailsWithEmfileAndSucceedsOnceTheyAreFree) {
    // exhaustionUnsupported gives a reason string, or null when exhaustion can be set up here.
    if (const char* why = exhaustionUnsupported()) {
        GTEST_SKIP() << why;
    }
    ModbusSlaveTcp slave(std::make_shared<CountingAdaptation>(), freePort());
    {
        DescriptorExhaustion exhaustion;
        EXPECT_EQ(slave.startModbusTcp(), -1);
        // The failed start reports EMFILE through errno. The same object starts once the block
        // ends and the descriptors come back, so a failed start leaves it able to start again.
        EXPECT_EQ(errno, EMFILE);
    }
    EXPECT_EQ(slave.startModbusTcp(), 0);
}

// Takes every descriptor below FD_SETSIZE, as a busy daemon's other servers
// and files would; gives them back and the limit as it was at the end.
class LowDescriptorsTaken {
public:
    explicit LowDescriptorsTaken(rlim_t limit) {
        // The soft limit is raised to limit. If setrlimit fails, nothing is opened and raised()
        // reports false.
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        raised.rlim_cur = limit;
        raised_ = setrlimit(RLIMIT_NOFILE, &raised) == 0;
        // Opens /dev/null until a descriptor at or past FD_SETSIZE comes back, then closes that
        // one and stops; the loop also ends if open fails. Every free descriptor below FD_SETSIZE
        // is then held, so the process's next descriptors are numbered FD_SETSIZE or higher.
        for (int fd = 0; raised_ && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            if (fd >= FD_SETSIZE) {
                close(fd);
                break;
            }
            held_.push_back(fd);
        }
    }
    ~LowDescriptorsTaken() {
        for (const int fd : held_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool raised() const { return raised_; }

private:
    rlimit saved_{};
    bool raised_ = false;
    std::vector<int> held_;
};

// The slave's listening socket and its clients then lie above FD_SETSIZE;
// they used to be refused there whatever room the connection gate had.
TEST(SlaveLifecycle, ClientsAreServedPastFdSetSizeDescriptors) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The raised soft limit must fit under the hard limit. The 64 descriptors past FD_SETSIZE must
    // hold the listener, the peers' sockets and the slave's accepted ones.
    if (limit.rlim_max < FD_SETSIZE + 64) {
        GTEST_SKIP() << "the hard descriptor limit is below " << FD_SETSIZE + 64;
    }
    LowDescriptorsTaken taken(FD_SETSIZE + 64);
    ASSERT_TRUE(taken.raised());
    const int port = freePort();
    ModbusSlaveTcp slave(std::make_shared<CountingAdaptation>(), port);
    ASSERT_EQ(slave.startModbusTcp(), 0);
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (uint16_t i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<RawPeer>(port));
        ASSERT_TRUE(peers.back()->connected()) << i;
    }
    for (uint16_t round = 0; round < 2; ++round) {
        for (size_t i = 0; i < peers.size(); ++i) {
            ASSERT_TRUE(peers[i]->send(frame(round, readRegisters(0, 1)))) << i;
            Bytes reply;
            ASSERT_EQ(peers[i]->reply(&reply), RawPeer::Got::Reply) << "client " << i << " round " << round;
            // 11 bytes: 7 of header, the function, the byte count, and one two-byte register.
            EXPECT_EQ(reply.size(), 11u);
        }
    }
    // After two rounds, the gate still counts all three connections as active.
    EXPECT_EQ(slave.connectionGate().active(), peers.size());
}

TEST(SlaveLifecycle, StopRightAfterStartEndsTheLoopHoweverLateTheThreadRuns) {
    // Each stop comes right after its start, so it may land before the loop thread has begun. Each
    // slave's destructor at the end of the pass must still return.
    for (int i = 0; i < 20; ++i) {
        ModbusSlaveTcp slave(std::make_shared<CountingAdaptation>(), freePort());
        ASSERT_EQ(slave.startModbusTcp(), 0);
        EXPECT_EQ(slave.stopModbusTcp(), 0);
    }
    // Never started: destruction does not wait for anything.
    ModbusSlaveTcp idle(std::make_shared<CountingAdaptation>(), freePort());
}

}  // namespace
