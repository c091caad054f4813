"""Many idle connections against the real daemon with a descriptor table of
1,024 entries: each server closes the connections beyond its limit (and
beyond one address's share of it) at once, keeps serving those it holds,
and every other port keeps answering.

To flood another server, add its port to FLOODS (how to open one idle
connection and how to ask it something on that connection); PROBES holds a
fresh request for every port."""

import os
import resource
import selectors
import socket
import struct
import threading
import time
import unittest

import websocket

from accept_queue import wait_for_room
from brontal_test import Daemon, fresh_workspace, require_namespace
from rpc_client import JOB, SofClient, sof

HELD = 1000                # idle connections per flooded port
# The flood comes from these loopback addresses in turn: each holds only its
# share of a server's connections, so it takes several to fill a server to
# its limit. The probes and the clients of the test come from 127.0.0.1.
FLOOD_SOURCES = [f"127.0.0.{i}" for i in range(10, 20)]
DAEMON_DESCRIPTORS = 1024  # the table that 1,000 idle connections once filled
DOWNLOADS = "/root/Downloads"
STATUS = '{"jsonrpc":"2.0","id":1,"method":"SensorControl.getDeviceStatus"}'
READY = b'"result":"Ready"'


def websocket_frame(text):
    """One masked text frame, as a client sends it (zero mask)."""
    data = text.encode()
    assert len(data) < 126
    return bytes([0x81, 0x80 | len(data)]) + b"\0\0\0\0" + data


WEBSOCKET_UPGRADE = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:30201\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


MODBUS_READ = struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 200, 1)


class Flood:
    """How one port is flooded: the bytes that open an idle connection, the
    request sent on each held connection afterwards, and how its answer ends."""

    def __init__(self, opening, request, answered, server):
        self.opening = opening
        self.request = request
        self.answered = answered
        self.server = server  # as the daemon's warning names it


FLOODS = {
    30200: Flood(b"", sof(STATUS), lambda got: READY in got, "JSON-RPC server"),
    # The handshake is made, so a held connection outlives the library's
    # 5 s open-handshake time-out.
    30201: Flood(WEBSOCKET_UPGRADE, websocket_frame(STATUS), lambda got: READY in got,
                 "JSON-RPC WebSocket server"),
    # Read holding register 200: an answer or an exception reply.
    502: Flood(b"", MODBUS_READ, lambda got: len(got) >= 9 and got[7] in (0x03, 0x83), "Modbus slave"),
}


def probe_jsonrpc_tcp():
    with SofClient(30200) as c:
        return c.call("SensorControl.getDeviceStatus")["result"] == "Ready"


def probe_jsonrpc_websocket():
    ws = websocket.create_connection("ws://127.0.0.1:30201/", timeout=10)
    try:
        ws.send(STATUS)
        return READY in ws.recv().encode()
    finally:
        ws.close()


def probe_http_upload():
    with socket.create_connection(("127.0.0.1", 30204), timeout=10) as s:
        s.sendall(b"GET /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        return s.recv(64).startswith(b"HTTP/1.1 ")


def probe_file_transfer():
    name = f"flood-probe-{time.monotonic_ns()}.bin"
    with socket.create_connection(("127.0.0.1", 30205), timeout=10) as s:
        s.sendall(f"{name} 2\n\nOK".encode())
    path = os.path.join(DOWNLOADS, name)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                if f.read() == b"OK":
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return False


def probe_modbus():
    # Read one holding register (200): an answer or an exception reply.
    with socket.create_connection(("127.0.0.1", 502), timeout=10) as s:
        s.sendall(MODBUS_READ)
        reply = s.recv(256)
        return len(reply) >= 8 and reply[7] in (0x03, 0x83)


PROBES = {30200: probe_jsonrpc_tcp, 30201: probe_jsonrpc_websocket, 30204: probe_http_upload,
          30205: probe_file_transfer, 502: probe_modbus}


def hold_idle_connections(port, count=HELD):
    """Opens up to `count` connections to `port` and sends each the port's
    opening; returns the sockets (the caller closes them). Each connect waits
    until the daemon has taken the ones before from its accept queue. A
    connect that fails or hangs is not retried: out of descriptors the daemon
    stops accepting and its listen queue fills."""
    held = []
    failures = 0
    while len(held) < count and failures < 5:
        s = socket.socket()
        s.settimeout(10)
        try:
            s.bind((FLOOD_SOURCES[len(held) % len(FLOOD_SOURCES)], 0))
            wait_for_room(port)
            s.connect(("127.0.0.1", port))
            opening = FLOODS[port].opening if port in FLOODS else b""
            if opening:
                s.sendall(opening)
        except OSError:
            s.close()
            failures += 1
            continue
        held.append(s)
    return held


def close_all(sockets):
    for s in sockets:
        s.close()


def sort_held(port, held, timeout=60.0):
    """Asks every held connection the port's request: returns (answered,
    closed by the daemon, neither before the deadline)."""
    flood = FLOODS[port]
    sel = selectors.DefaultSelector()
    got = {}
    for s in held:
        s.setblocking(False)
        try:
            s.send(flood.request)
        except OSError:
            pass  # already closed by the daemon: the read tells
        got[s] = b""
        sel.register(s, selectors.EVENT_READ)
    answered = closed = 0
    deadline = time.monotonic() + timeout
    while got and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if chunk:
                got[s] += chunk
                if not flood.answered(got[s]):
                    continue
                answered += 1
            else:
                closed += 1
            sel.unregister(s)
            del got[s]
    sel.close()
    for s in held:
        s.setblocking(True)
    return answered, closed, len(got)


def answers_soon(port, timeout=30.0):
    """A fresh request on `port` is answered; the daemon gives held slots back
    a little after their connections close."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if PROBES[port]():
                return True
        except (OSError, websocket.WebSocketException):
            pass
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)


class ConnectionFlood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_namespace(cls)
        # This process holds every flood's connections at once.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = (len(FLOODS) + 1) * HELD + 256
        if hard != resource.RLIM_INFINITY and hard < need:
            raise unittest.SkipTest(f"the hard descriptor limit {hard} is below the {need} this test holds")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
        cls.daemon = Daemon("LineLaser", env={"BRONTAL_WS": fresh_workspace("flood")}, name="flood",
                            descriptors=DAEMON_DESCRIPTORS).start()
        cls.daemon.wait_started()
        for port in PROBES:
            cls.daemon.wait_port(port, timeout=30)

    @classmethod
    def tearDownClass(cls):
        status = cls.daemon.stop(timeout=30)
        assert status == 0, cls.daemon.stderr()

    def check_flood(self, port, held):
        """The connections beyond the limit were closed, those within answer,
        and the daemon warned once for the burst, not per connection."""
        answered, closed, neither = sort_held(port, held)
        self.assertEqual(neither, 0, f"{neither} connections to {port} neither answered nor closed")
        self.assertGreaterEqual(answered, 1)
        self.assertGreaterEqual(closed, HELD // 2, f"only {closed} of {HELD} connections to {port} refused")
        warnings = self.daemon.log().count(f"The {FLOODS[port].server} on port {port} holds ")
        self.assertGreaterEqual(warnings, 1)
        self.assertLess(warnings, closed // 10)

    def test_a_flood_on_one_port_leaves_every_other_port_answering(self):
        for port in FLOODS:
            with self.subTest(flooded=port):
                held = hold_idle_connections(port)
                try:
                    self.assertEqual(len(held), HELD)
                    for other in PROBES:
                        if other != port:
                            self.assertTrue(PROBES[other](), f"port {other} while {port} is flooded")
                    self.check_flood(port, held)
                finally:
                    close_all(held)
                self.assertTrue(answers_soon(port), f"port {port} after its flood ended")

    def test_idle_connections_on_the_upload_port(self):
        # The upload server gives an idle connection's worker up when others
        # wait for one, so held connections may end: only refusals beyond
        # the limit, the other ports and a fresh upload are checked.
        held = hold_idle_connections(30204)
        try:
            self.assertEqual(len(held), HELD)
            for other in PROBES:
                if other != 30204:
                    self.assertTrue(PROBES[other](), f"port {other} while 30204 is flooded")
            self.assertTrue(answers_soon(30204), "30204 while its idle connections are held")
            self.daemon.wait_log(r"The HTTP upload server on port 30204 holds \d+ connections", timeout=30)
        finally:
            close_all(held)

    def test_floods_on_every_port_at_once(self):
        held = {}
        # A client connected before the floods: with every server at its
        # limit, the reserve of descriptors still lets its saves reach the
        # job file and the database.
        client = SofClient(30200, timeout=30)
        # It asks something every second while the floods come: a full
        # server may close a connection idle for long for a new one, never
        # one in use.
        in_use = threading.Event()
        asked = []

        def keep_in_use():
            while not in_use.wait(1.0):
                try:
                    asked.append(client.call("SensorControl.getDeviceStatus")["result"])
                except Exception as e:  # noqa: BLE001 - a closed connection is the finding
                    asked.append(repr(e))
                    return

        user = threading.Thread(target=keep_in_use, daemon=True)
        try:
            self.assertEqual(client.call("SensorControl.getDeviceStatus")["result"], "Ready")
            user.start()
            for port in FLOODS:
                held[port] = hold_idle_connections(port)
            held[30204] = hold_idle_connections(30204)
            in_use.set()
            user.join(timeout=60)
            self.assertFalse(user.is_alive())
            self.assertTrue(all(result == "Ready" for result in asked), asked)
            for port in FLOODS:
                self.assertEqual(len(held[port]), HELD, port)
            for other in PROBES:
                if other not in held:
                    self.assertTrue(PROBES[other](), f"port {other} while {sorted(held)} are flooded")
            self.assertEqual(client.call("VisionLineLaser.addJobParameter", [7, JOB])["result"], 0)
            self.assertTrue(os.path.exists(os.path.join(self.daemon.workspace, "job", "job7.conf")))
            self.assertEqual(client.call("SensorControl.setSerialNumber", ["FLOOD7"])["result"], 0)
            self.assertEqual(client.call("SensorControl.getSerialNumber")["result"], "FLOOD7")
            for port in FLOODS:
                self.check_flood(port, held[port])
        finally:
            in_use.set()
            client.close()
            for sockets in held.values():
                close_all(sockets)
        for port in FLOODS:
            self.assertTrue(answers_soon(port), f"port {port} after the floods ended")


if __name__ == "__main__":
    unittest.main()
