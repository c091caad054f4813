"""Slow, short, malformed and surplus peers of the real daemon's Modbus slave:
each delays or loses only itself, and the daemon still stops in time."""

import os
import socket
import struct
import threading
import time
import unittest

from brontal_test import Daemon, fresh_workspace, require_namespace
from modbus_client import UNIT, ModbusClient
from rpc_client import SofClient

MAX_WRITE_REGISTERS = 123


def frame(tid, pdu, protocol=0, unit=UNIT):
    return struct.pack(">HHHB", tid, protocol, len(pdu) + 1, unit) + pdu


def read_pdu(address, count):
    return struct.pack(">BHH", 3, address, count)


def write_pdu(address, values):
    return (struct.pack(">BHHB", 16, address, len(values), 2 * len(values))
            + b"".join(struct.pack(">H", v) for v in values))


def wait_until(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class RawPeer:
    """A Modbus TCP peer that sends exactly the bytes a test gives it."""

    def __init__(self, timeout=20.0):
        self.sock = socket.create_connection(("127.0.0.1", 502), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        """The next reply frame; None once the daemon has closed the connection."""
        data = b""
        want = 7
        while len(data) < want:
            try:
                chunk = self.sock.recv(want - len(data))
            except ConnectionResetError:
                return None
            if not chunk:
                return None
            data += chunk
            if len(data) >= 7:
                want = 6 + struct.unpack(">H", data[4:6])[0]
        return data

    def ask(self, request):
        try:
            self.send(request)
        except (BrokenPipeError, ConnectionResetError):
            return None  # closed before the request went out
        return self.reply()

    def close(self):
        self.sock.close()


class Dribbler(threading.Thread):
    """Sends a frame one byte every `gap` seconds until hurried (the rest goes
    at once) or stopped."""

    def __init__(self, peer, data, gap):
        super().__init__(daemon=True)
        self.peer, self.data, self.gap = peer, data, gap
        self.sent = 0
        self.hurried = False
        self.wake = threading.Event()

    def run(self):
        try:
            for i in range(len(self.data)):
                if self.hurried:
                    self.peer.send(self.data[i:])
                    self.sent = len(self.data)
                    return
                if self.wake.is_set():
                    return
                self.peer.send(self.data[i:i + 1])
                self.sent = i + 1
                self.wake.wait(self.gap)
        except OSError:
            pass

    def hurry(self):
        self.hurried = True
        self.wake.set()
        self.join()

    def stop(self):
        self.wake.set()
        self.join()


def long_write(tid):
    """The longest request there is: 259 bytes, 103 s at one byte per 0.4 s."""
    return frame(tid, write_pdu(4000, list(range(MAX_WRITE_REGISTERS))))


class SlowAndMalformedPeers(unittest.TestCase):
    def setUp(self):
        require_namespace(self)
        self.d = Daemon("LineLaser", env={"BRONTAL_WS": fresh_workspace(self.id().rsplit(".", 1)[-1])}).start()
        self.addCleanup(self.d.__exit__, None, None, None)
        self.d.wait_port(502)

    def peer(self, timeout=20.0):
        p = RawPeer(timeout)
        self.addCleanup(p.close)
        return p

    def dribble(self, tid, gap=0.4):
        slow = self.peer()
        dribbler = Dribbler(slow, long_write(tid), gap)
        dribbler.start()
        self.addCleanup(dribbler.stop)
        wait_until(lambda: dribbler.sent >= 2, what="the slow peer's first bytes")
        return slow, dribbler

    def test_a_byte_by_byte_peer_delays_only_itself(self):
        slow, dribbler = self.dribble(9)
        c = ModbusClient()
        self.addCleanup(c.close)
        for _ in range(5):
            self.assertEqual(c.read(0, 1), [1])
        # All five answered while the slow request was still coming in.
        self.assertLess(dribbler.sent, len(dribbler.data))
        dribbler.hurry()
        self.assertEqual(slow.reply(), frame(9, struct.pack(">BHH", 16, 4000, MAX_WRITE_REGISTERS)))
        self.assertEqual(c.read(4000, 3), [0, 1, 2])

    def test_short_and_refused_requests_hold_only_their_peer(self):
        c = ModbusClient()
        self.addCleanup(c.close)
        request = frame(3, read_pdu(0, 13))
        for prefix in (1, 7, len(request) - 1):
            with self.subTest(prefix=prefix):
                short = self.peer()
                short.send(request[:prefix])
                for _ in range(3):
                    self.assertEqual(c.read(0, 1), [1])
                short.send(request[prefix:])
                reply = short.reply()
                self.assertIsNotNone(reply, "the short peer was closed")
                self.assertEqual(reply[7:9], bytes([3, 26]))

        # Each of these used to hold the slave a second before its answer.
        refused = [(b"\x41", 1), (read_pdu(0, 200), 3)]
        peers = [self.peer() for _ in range(30)]
        for p in peers:
            self.assertIsNotNone(p.ask(frame(1, read_pdu(0, 1))))
        normal = self.peer(timeout=10.0)
        self.assertIsNotNone(normal.ask(frame(1, read_pdu(0, 1))))
        for i, p in enumerate(peers):
            p.send(frame(i, refused[i % 2][0]))
        self.assertIsNotNone(normal.ask(frame(2, read_pdu(0, 1))))
        for i, p in enumerate(peers):
            pdu, code = refused[i % 2]
            self.assertEqual(p.reply(), frame(i, bytes([pdu[0] | 0x80, code])))

    def test_malformed_and_stalled_peers_are_closed_alone(self):
        stalled = self.peer()
        stalled.send(frame(1, read_pdu(0, 1))[:5])
        c = ModbusClient()
        self.addCleanup(c.close)
        cases = {
            "protocol 1": frame(1, read_pdu(0, 1), protocol=1),
            "length 0": struct.pack(">HHHB", 1, 0, 0, UNIT) + read_pdu(0, 1),
            "length 255": struct.pack(">HHHB", 1, 0, 255, UNIT) + read_pdu(0, 1),
            "trailing byte": frame(1, read_pdu(0, 1) + b"\0"),
            "HTTP": b"GET / HTTP/1.0\r\n\r\n",
        }
        for what, data in cases.items():
            with self.subTest(what):
                p = self.peer()
                p.send(data)
                self.assertIsNone(p.reply())
                self.assertEqual(c.read(0, 1), [1])
        # A request that stops coming in is given up after a few seconds.
        self.assertIsNone(stalled.reply())
        self.assertEqual(c.read(0, 1), [1])
        self.assertGreaterEqual(self.d.stdout().count("Connection closed on socket"), len(cases) + 1)

    def test_the_stop_returns_while_a_peer_is_mid_request(self):
        _, dribbler = self.dribble(5)
        self.assertEqual(self.d.stop(timeout=30), 0)
        self.assertLess(dribbler.sent, len(dribbler.data))
        self.assertIn("ModbusTCP server stopped successfully.", self.d.log())

    def test_exposure_register_in_tens_of_microseconds(self):
        c = ModbusClient()
        self.addCleanup(c.close)
        with SofClient() as rpc:
            for register, micros in ((10000, 100000), (65535, 655350), (500, 5000)):
                with self.subTest(micros=micros):
                    c.write(203, register)
                    c.poll_until(203, lambda v, r=register: v == r)
                    self.assertEqual(rpc.call("VisionLineLaser.getExposure")["result"], micros)
            rpc.call("VisionLineLaser.setExposure", {"exp": 100000})
            c.poll_until(203, lambda v: v == 10000)


class ConnectionLimit(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_connections_beyond_the_limit_are_closed_at_once(self):
        # A small descriptor table gives each server a small limit.
        descriptors = 128
        d = Daemon("LineLaser", env={"BRONTAL_WS": fresh_workspace("limit")})
        wrapper = os.path.join(d.workdir, "limited-daemon")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec prlimit --nofile={descriptors}:{descriptors} {d.binary}\n")
        os.chmod(wrapper, 0o755)
        d.binary = wrapper
        d.start()
        self.addCleanup(d.__exit__, None, None, None)
        d.wait_port(502)

        admitted = []
        refused = 0
        for i in range(descriptors):
            p = RawPeer()
            self.addCleanup(p.close)
            if p.ask(frame(i, read_pdu(0, 1))) is None:
                refused += 1
                if refused == 5:
                    break
            else:
                admitted.append(p)
        self.assertEqual(refused, 5, "no connection was refused")
        self.assertLess(len(admitted), descriptors // 4)
        for p in admitted:
            self.assertIsNotNone(p.ask(frame(7, read_pdu(0, 1))))
        # The other servers still have descriptors to answer with.
        with SofClient() as rpc:
            self.assertIn("result", rpc.call("VisionLineLaser.getExposure"))
        d.wait_log(r"WARNING Brontal .*Modbus slave on port 502 holds \d+ connections")
        self.assertEqual(d.log().count("Modbus slave on port 502 holds"), 1)

        # A connection that ends gives its place to the next.
        admitted.pop().close()

        def served():
            p = RawPeer()
            self.addCleanup(p.close)
            return p.ask(frame(8, read_pdu(0, 1))) is not None
        wait_until(served, what="a place for a new connection")
        self.assertEqual(d.stop(timeout=30), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
