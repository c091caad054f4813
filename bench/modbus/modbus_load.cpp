// Load driver: one client on loopback reads holding registers 200 to 502
// (three requests of at most 125 registers) as fast as the slave answers,
// each answered after a full update of the line-laser map.
//   modbus_load [seconds] [port]
#include <modbus/modbus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fake_vision_linelaser.h"
#include "modbus_slave.h"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int port = argc > 2 ? std::atoi(argv[2]) : 15020;
    auto api = std::make_shared<FakeVisionLineLaser>();
    ModbusSlaveTcp slave(api, port);
    if (slave.startModbusTcp() != 0) {
        std::fprintf(stderr, "cannot listen on %d\n", port);
        return 1;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, 255);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    uint16_t regs[125];
    long requests = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        for (int first = 200; first <= 502; first += 125) {
            const int count = first + 125 > 503 ? 503 - first : 125;
            if (modbus_read_registers(ctx, first, count, regs) != count) {
                std::fprintf(stderr, "read failed\n");
                return 1;
            }
            ++requests;
        }
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("%ld requests in %.2f s: %.0f requests/s, %ld map updates\n", requests, elapsed,
                requests / elapsed, static_cast<long>(api->state.count("getLaserTime")));
    modbus_close(ctx);
    modbus_free(ctx);
    slave.stopModbusTcp();
    return 0;
}
