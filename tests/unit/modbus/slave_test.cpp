/*
 * Runs a ModbusSlaveTcp on a loopback port against a real libmodbus client and checks how it
 * answers requests, keeps serving while connections come, go or send junk, refuses a busy port,
 * stops and frees its port, and paces accepts when descriptors run out. CountingAdaptation seeds
 * register 0 at start, writes its update count into register 1 before each reply and counts
 * executeRequest calls, so the order of update, reply and execute can be read back from the
 * registers. Each Slave fixture test gets a port from freePort and an already started slave; the
 * SlaveLifecycle tests build their own.
 */
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "../descriptor_exhaustion.h"
#include "modbus_slave.h"

namespace {

// Counts the calls the slave makes around each request.
class CountingAdaptation : public AbstractModbusAdaptation {
public:
    // Fills the mapping once; the 7 in register 0 lets a read show that the initial values reach
    // the client.
    bool initAllRegisters(modbus_mapping_t* m) override {
        m->tab_registers[0] = 7;
        return true;
    }
    // Stores the running count in register 1, so each reply shows how many updates ran before it
    // was answered.
    bool updateAllRegisters(modbus_mapping_t* m) override {
        ++updates;
        m->tab_registers[1] = static_cast<uint16_t>(updates.load());
        return true;
    }
    bool executeRequest(modbus_mapping_t*) override {
        ++executes;
        return true;
    }
    // Atomic because the slave's thread increments them while the test thread reads them.
    std::atomic<int> updates{0};
    std::atomic<int> executes{0};
};

// IPv4 loopback address in network byte order, for raw sockets that bypass libmodbus.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back before
// the socket is closed.
int freePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

struct Client {
    // Unit id 255, and a 3 second response timeout so a dead slave makes a read fail instead of
    // hanging the test.
    explicit Client(int port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_slave(ctx, 255);
        modbus_set_response_timeout(ctx, 3, 0);
    }
    ~Client() {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    modbus_t* ctx;
};

class Slave : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = freePort();
        // The adaptation is shared, so the test keeps reading its counters while the slave uses
        // it.
        slave_ = std::make_unique<ModbusSlaveTcp>(adaptation_, port_);
        ASSERT_EQ(slave_->startModbusTcp(), 0);
    }
    int port_ = 0;
    std::shared_ptr<CountingAdaptation> adaptation_ = std::make_shared<CountingAdaptation>();
    std::unique_ptr<ModbusSlaveTcp> slave_;
};

// The first read runs update 1 before its reply, so register 1 is 1; the write is the second
// request and the next read the third, so it reads 3; the read of 4999 makes four requests and
// four executes.
TEST_F(Slave, EveryRequestIsAnsweredFromAFreshlyUpdatedMap) {
    Client c(port_);
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    uint16_t regs[2] = {0, 0};
    ASSERT_EQ(modbus_read_registers(c.ctx, 0, 2, regs), 2);
    EXPECT_EQ(regs[0], 7);  // from initAllRegisters
    EXPECT_EQ(regs[1], 1);  // the update ran before the reply
    ASSERT_EQ(modbus_write_register(c.ctx, 4999, 42), 1);
    ASSERT_EQ(modbus_read_registers(c.ctx, 0, 2, regs), 2);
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
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, regs), 1);
}

TEST_F(Slave, ConnectionsComeAndGoWithoutDisturbingOthers) {
    // Stays open throughout, to show that neither the 200 short connections nor the junk
    // connection disturbs it.
    Client keeper(port_);
    ASSERT_EQ(modbus_connect(keeper.ctx), 0);
    for (int i = 0; i < 200; ++i) {
        Client c(port_);
        ASSERT_EQ(modbus_connect(c.ctx), 0) << i;
        uint16_t r = 0;
        ASSERT_EQ(modbus_read_registers(c.ctx, 0, 1, &r), 1) << i;
    }
    // Garbage then a close: only that connection goes.
    const int raw = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = loopback(port_);
    ASSERT_EQ(connect(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // Not a Modbus frame; only this connection may be dropped.
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_GT(write(raw, junk, sizeof junk - 1), 0);
    close(raw);
    uint16_t r = 0;
    EXPECT_EQ(modbus_read_registers(keeper.ctx, 0, 1, &r), 1);
}

TEST_F(Slave, SecondSlaveOnABusyPortFailsToStart) {
    // Same port as the fixture's running slave, so this start returns -1 while the first slave
    // keeps serving.
    ModbusSlaveTcp other(std::make_shared<CountingAdaptation>(), port_);
    EXPECT_EQ(other.startModbusTcp(), -1);
    Client c(port_);
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    uint16_t r = 0;
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &r), 1);
}

TEST_F(Slave, StopReturnsAtOnceAndDestructionWaitsForTheLoop) {
    Client c(port_);
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    // Only asks for the stop; the reset below is what waits.
    EXPECT_EQ(slave_->stopModbusTcp(), 0);
    slave_.reset();  // returns once the polling loop has closed everything
    uint16_t r = 0;
    // The stopped slave closed this connection, so the read fails.
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &r), -1);
    // The port is free again.
    ModbusSlaveTcp again(std::make_shared<CountingAdaptation>(), port_);
    // Succeeds only if the old slave released its listening socket.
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
    const sockaddr_in addr = loopback(port_);
    ASSERT_EQ(connect(waiting, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // The two 250 ms waits give the slave's loop time to meet repeated accept failures.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // An open connection is served while no accept can succeed.
    EXPECT_EQ(modbus_read_registers(open_before.ctx, 0, 1, &r), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // The value release returns, with a 100 ms step, is given to DescriptorExhaustion::paced below
    // for the upper bound on logged accept errors, so an unpaced loop would exceed it.
    const auto without = exhaustion.release();

    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
    modbus_set_slave(ctx, 255);
    modbus_set_response_timeout(ctx, 3, 0);
    // Reuses the queued socket, so the request comes from the very client that connected during
    // exhaustion.
    modbus_set_socket(ctx, waiting);
    EXPECT_EQ(modbus_read_registers(ctx, 0, 1, &r), 1);
    modbus_close(ctx);
    modbus_free(ctx);
    const std::string reported = ::testing::internal::GetCapturedStderr();
    const long failures = occurrences(reported, "Server accept() error: Too many open files");
    EXPECT_GE(failures, 1) << reported;
    EXPECT_LE(failures, DescriptorExhaustion::paced(without, std::chrono::milliseconds(100))) << reported.substr(0, 400);
}

TEST(SlaveLifecycle, OutOfDescriptorsTheStartFailsWithEmfileAndSucceedsOnceTheyAreFree) {
    if (const char* why = exhaustionUnsupported()) {
        GTEST_SKIP() << why;
    }
    // Inside the scope, start must fail with errno EMFILE; once the scope frees the descriptors,
    // the same object must start, so a failed start leaves it restartable.
    ModbusSlaveTcp slave(std::make_shared<CountingAdaptation>(), freePort());
    {
        DescriptorExhaustion exhaustion;
        EXPECT_EQ(slave.startModbusTcp(), -1);
        EXPECT_EQ(errno, EMFILE);
    }
    EXPECT_EQ(slave.startModbusTcp(), 0);
}

TEST(SlaveLifecycle, StopRightAfterStartEndsTheLoopHoweverLateTheThreadRuns) {
    // Each slave is stopped at once and destroyed at the end of its iteration, which must return
    // wherever its thread had got to when the stop came.
    for (int i = 0; i < 20; ++i) {
        ModbusSlaveTcp slave(std::make_shared<CountingAdaptation>(), freePort());
        ASSERT_EQ(slave.startModbusTcp(), 0);
        EXPECT_EQ(slave.stopModbusTcp(), 0);
    }
    // Never started: destruction does not wait for anything.
    ModbusSlaveTcp idle(std::make_shared<CountingAdaptation>(), freePort());
}

}  // namespace
