"""A Modbus TCP client of the daemon's register map and the register encodings."""

import time

from pymodbus.client import ModbusTcpClient

UNIT = 255


def s16(v):
    return v - 65536 if v >= 32768 else v


def pair(low, high):
    n = high * 65536 + low
    return n - (1 << 32) if n >= (1 << 31) else n


def pose_registers(pose):
    regs = []
    for i, v in enumerate(pose):
        n = round(v * (100 if i < 3 else 1000)) & 0xFFFFFFFF
        regs += [n & 0xFFFF, n >> 16]
    return regs


class ModbusClient:
    def __init__(self):
        self.c = ModbusTcpClient("127.0.0.1", port=502, timeout=5)
        if not self.c.connect():
            raise AssertionError("cannot connect to port 502")

    def read(self, address, count):
        rr = self.c.read_holding_registers(address, count, slave=UNIT)
        if rr.isError():
            raise AssertionError(f"read {address}+{count}: {rr}")
        return rr.registers

    def write(self, address, values):
        if not isinstance(values, list):
            values = [values]
        rr = self.c.write_registers(address, values, slave=UNIT)
        if rr.isError():
            raise AssertionError(f"write {address}: {rr}")

    def poll_until(self, address, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            value = self.read(address, 1)[0]
            if predicate(value):
                return value
            time.sleep(0.05)
        raise AssertionError(f"register {address} stayed at {value}")

    def close(self):
        self.c.close()
