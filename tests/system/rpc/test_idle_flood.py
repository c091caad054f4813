"""A stray peer holding hundreds of idle connections on every port cannot
keep a controller out of the real daemon: another address finds room at
once (one address holds only a share of a server's connections), the same
address gets in once the held connections have been idle a while (a new
connection closes the one idle longest), and a client that asks something
every second is never closed.

Loopback holds many addresses: 127.0.0.1 is the stray peer (and the
controller that shares its address), 127.0.0.2 another controller."""

import re
import socket
import threading
import time
import unittest

from accept_queue import wait_for_room
from brontal_test import Daemon, fresh_workspace, require_namespace
from test_connection_flood import FLOODS, MODBUS_READ, READY, STATUS, WEBSOCKET_UPGRADE, websocket_frame

from rpc_client import sof

HELD = 300                # idle connections per port from the stray peer
STRAY = "127.0.0.1"
OTHER = "127.0.0.2"
IDLE_BEFORE_EVICTION = 10  # seconds a held connection must be idle before it may be closed
PORTS = (30200, 30201, 30204, 502)
# Generous: the idle time, then a loaded machine.
SERVED_DEADLINE = 90


def http_answered(got):
    head, sep, body = got.partition(b"\r\n\r\n")
    if not sep:
        return False
    length = re.search(rb"(?i)content-length: *(\d+)", head)
    return len(body) >= (int(length.group(1)) if length else 0)


HTTP_REQUEST = b"GET /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

# Per port: the opening of a connection, one request, when its answer is whole.
ASK = {
    30200: (b"", sof(STATUS), lambda got: READY in got),
    30201: (WEBSOCKET_UPGRADE, websocket_frame(STATUS), lambda got: READY in got),
    30204: (b"", HTTP_REQUEST, http_answered),
    502: (b"", MODBUS_READ, lambda got: len(got) >= 9 and got[7] in (0x03, 0x83)),
}


class Peer:
    """One connection from a chosen loopback address, made once the daemon
    has taken the ones before from its accept queue."""

    def __init__(self, port, source, timeout=10.0):
        self.port = port
        wait_for_room(port)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
        self.opening, self.request, self.answered = ASK[port]
        if self.opening:
            self.sock.sendall(self.opening)

    def ask(self):
        """Sends the port's request; the whole answer, or None when the
        daemon closed the connection first."""
        self.sock.sendall(self.request)
        got = b""
        while not self.answered(got):
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            got += chunk
        return got

    def close(self):
        self.sock.close()


def served_once(port, source):
    """A fresh connection from `source` is answered."""
    try:
        peer = Peer(port, source)
    except OSError:
        return False
    try:
        return peer.ask() is not None
    except OSError:
        return False
    finally:
        peer.close()


def hold(port, count):
    """`count` connections from the stray peer, each sent the port's opening
    only; those the daemon refuses are closed by it, which is fine here."""
    held = []
    for _ in range(count):
        try:
            held.append(Peer(port, STRAY))
        except OSError:
            pass
    return held


class Steady(threading.Thread):
    """A controller that asks something every second on one connection until
    told to stop; records every answer that did not come. The upload server
    ends a keep-alive connection after a few requests and says so
    ("Connection: close"): then it connects again, which is no failure."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.peer = Peer(port, STRAY)
        self.asked = 0
        self.failures = []
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                got = self.peer.ask()
            except OSError as e:
                got = None
                self.failures.append(f"request {self.asked}: {e!r}")
            self.asked += 1
            if got is None:
                self.failures.append(f"request {self.asked}: the daemon closed the connection")
                return
            if self.port == 30204 and b"connection: close" in got.lower():
                self.peer.close()
                self.peer = Peer(self.port, STRAY)
            self.halt.wait(1.0)

    def stop(self):
        self.halt.set()
        self.join(timeout=30)
        self.peer.close()


class IdleFlood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_namespace(cls)
        cls.daemon = Daemon("LineLaser", env={"BRONTAL_WS": fresh_workspace("idle-flood")}, name="idle-flood").start()
        cls.daemon.wait_started()
        for port in PORTS:
            cls.daemon.wait_port(port, timeout=30)

    @classmethod
    def tearDownClass(cls):
        status = cls.daemon.stop(timeout=30)
        assert status == 0, cls.daemon.stderr()

    def test_a_controller_gets_in_past_idle_connections_of_a_stray_peer(self):
        # The floor of the figure printed below: a new client's answer
        # before any connection is held.
        floor = {}
        for port in PORTS:
            came = time.monotonic()
            self.assertTrue(served_once(port, STRAY), f"port {port} before the flood")
            floor[port] = time.monotonic() - came
        steady = {port: Steady(port) for port in PORTS}
        for client in steady.values():
            client.start()
        held = {}
        try:
            started = time.monotonic()
            for port in PORTS:
                held[port] = hold(port, HELD)
            flooded = time.monotonic()
            # Another address finds room at once: the stray peer holds its share.
            for port in PORTS:
                self.assertTrue(served_once(port, OTHER), f"port {port} from {OTHER}")
            for port in (30200, 30201, 502):
                self.daemon.wait_log(rf"on port {port} holds \d+ connections from {STRAY}, the most one address may "
                                     r"hold: its new connections are closed", timeout=30)
            # The stray peer's own address gets in once its connections have
            # been idle long enough: each new connection closes one of them.
            # The controller comes when they are (the time is the event
            # waited for here); how long it then waits is printed.
            idle_from = flooded + IDLE_BEFORE_EVICTION + 1
            while time.monotonic() < idle_from:
                time.sleep(idle_from - time.monotonic())
            for port in PORTS:
                came = time.monotonic()
                deadline = came + SERVED_DEADLINE
                while not served_once(port, STRAY):
                    self.assertLess(time.monotonic(), deadline, f"port {port} from {STRAY}")
                    time.sleep(0.1)
                took = time.monotonic() - came
                print(f"port {port}: a new client from {STRAY} served {took:.4f} s after it came, "
                      f"{took / floor[port]:.1f} x the {floor[port]:.4f} s without the flood "
                      f"({HELD} idle connections held since {came - started:.1f} s)", flush=True)
            for port in (30200, 30201, 502):
                self.daemon.wait_log(rf"on port {port} holds \d+ connections from {STRAY}, the most one address may "
                                     r"hold: each new one closes its connection idle longest", timeout=30)
        finally:
            for client in steady.values():
                client.stop()
            for sockets in held.values():
                for peer in sockets:
                    peer.close()
        for port, client in steady.items():
            self.assertEqual(client.failures, [], f"the steady client on port {port}")
            self.assertGreaterEqual(client.asked, IDLE_BEFORE_EVICTION, f"the steady client on port {port}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
