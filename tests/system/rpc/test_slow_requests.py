"""Requests that begin and then crawl or stop cannot lock clients out of the
real daemon. From four loopback addresses, each up to its share, a server is
filled with connections that sent the first bytes of a request and then one
byte every few seconds, or nothing more. A client from a fifth address is
served once those are past their time bound (a header within 10 s, a body at
1 KiB/s over 10 s), and large requests sent slowly but steadily meanwhile
(12 MB at 0.5 MB/s each) are served whole.

Each server is a row of SERVERS: how a connection opens, the request a slow
peer begins (and how many of its bytes it sends at once), how a fresh
client's answer ends (or a probe of its own), and a large request with how
its answer ends. A server added there is attacked and checked the same
way."""

import resource
import socket
import struct
import threading
import time
import unittest

from accept_queue import wait_for_room
from brontal_test import Daemon, fresh_workspace, require_namespace
from test_connection_flood import MODBUS_READ, READY, STATUS, WEBSOCKET_UPGRADE, websocket_frame
from test_idle_flood import HTTP_REQUEST, http_answered

from rpc_client import sof

DAEMON_DESCRIPTORS = 1024   # each server then holds 128 connections, 32 from one address
ATTACKERS = [f"127.0.0.{i}" for i in range(11, 15)]
FIFTH = "127.0.0.15"        # the fresh client
STEADY = "127.0.0.16"       # the large request
PER_ATTACKER = 40           # connections each attacker tries: more than its share
TRICKLE_EVERY = 4.0         # seconds between the bytes of a crawling request
LARGE = 12 * 1000 * 1000
LARGE_RATE = 500 * 1000     # bytes a second
# Generous: the bounds, then a loaded machine.
SERVED_DEADLINE = 90


def websocket_large_frame(text):
    """One masked text frame of any length (zero mask)."""
    data = text.encode()
    return bytes([0x81, 0x80 | 127]) + struct.pack(">Q", len(data)) + b"\0\0\0\0" + data


def padded_status(size):
    """The status request padded with spaces to `size` bytes."""
    return STATUS + " " * (size - len(STATUS))


class Server:
    """How one port is attacked and checked."""

    def __init__(self, port, request, answered, opening=b"", begun=1, large=None, large_answered=None, probe=None):
        self.port = port
        self.opening = opening      # sent on connecting; a WebSocket waits for the handshake's answer
        self.request = request      # a whole small request
        self.answered = answered    # when the answer to it is whole
        self.begun = begun          # bytes of the request a slow peer sends at once
        self.large = large          # a large request, sent at LARGE_RATE (None: not for this server)
        self.large_answered = large_answered or answered
        # Whether a fresh client from an address is served: by default it
        # sends the request and waits for the whole answer. A server that
        # answers in another way (a stored file) gives its own.
        self.probe = probe or (lambda source: served_once(self, source))


WS_FRAME = websocket_frame(STATUS)

SERVERS = [
    Server(30200, sof(STATUS), lambda got: READY in got,
           large=lambda: sof(padded_status(LARGE))),
    # The slow peer's frame header is whole, with its mask and a byte of
    # payload: the message has begun.
    Server(30201, WS_FRAME, lambda got: READY in got, opening=WEBSOCKET_UPGRADE, begun=7,
           large=lambda: websocket_large_frame(padded_status(LARGE))),
    Server(30204, HTTP_REQUEST, http_answered),
    # Read holding register 200: an answer or an exception reply.
    Server(502, MODBUS_READ, lambda got: len(got) >= 9 and got[7] in (0x03, 0x83)),
]


def connect(server, source, timeout=10.0):
    """A connection from `source`, opened as the server expects; None when
    the daemon closed it first."""
    wait_for_room(server.port)
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=timeout, source_address=(source, 0))
    try:
        if server.opening:
            sock.sendall(server.opening)
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = sock.recv(4096)
                if not chunk:
                    sock.close()
                    return None
                got += chunk
    except OSError:
        sock.close()
        return None
    return sock


def answer(sock, answered):
    got = b""
    while not answered(got):
        chunk = sock.recv(65536)
        if not chunk:
            return None
        got += chunk
    return got


def served_once(server, source):
    """A fresh connection from `source` is answered."""
    try:
        sock = connect(server, source)
    except OSError:
        return False
    if sock is None:
        return False
    try:
        sock.sendall(server.request)
        return answer(sock, server.answered) is not None
    except OSError:
        return False
    finally:
        sock.close()


class Attack:
    """The four attackers' connections on one server: each sent the first
    bytes of a request; every other one then crawls, a byte every few
    seconds, the others send nothing more."""

    def __init__(self, server):
        self.server = server
        self.crawling = []   # (socket, bytes of the request sent)
        self.stopped = []
        for source in ATTACKERS:
            for i in range(PER_ATTACKER):
                try:
                    sock = connect(server, source)
                    if sock is None:
                        continue
                    sock.sendall(server.request[:server.begun])
                except OSError:
                    continue  # refused: the address is at its share
                (self.crawling.append([sock, server.begun]) if i % 2 else self.stopped.append(sock))
        self.halt = threading.Event()
        self.thread = threading.Thread(target=self._crawl, daemon=True)
        self.thread.start()

    def _crawl(self):
        while not self.halt.wait(TRICKLE_EVERY):
            for entry in self.crawling:
                sock, sent = entry
                if sock is None or sent >= len(self.server.request) - 1:
                    continue  # never the last byte: the request stays unfinished
                try:
                    sock.sendall(self.server.request[sent:sent + 1])
                    entry[1] = sent + 1
                except OSError:
                    entry[0] = None  # closed by the daemon

    def held(self):
        return len(self.crawling) + len(self.stopped)

    def stop(self):
        self.halt.set()
        self.thread.join(timeout=30)
        for sock, _ in self.crawling:
            if sock is not None:
                sock.close()
        for sock in self.stopped:
            sock.close()


class Steady(threading.Thread):
    """Large requests one after another on one connection from its own
    address, each sent at LARGE_RATE and answered, until stop(): the
    connection is in use all along, so its slot is never the one that the
    fresh client gets."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.sock = connect(server, STEADY, timeout=60.0)
        self.served = 0
        self.failure = None if self.sock is not None else "refused"
        self.halt = threading.Event()

    def run(self):
        data = self.server.large()
        chunk = 64 * 1024
        while self.failure is None and not self.halt.is_set():
            started = time.monotonic()
            try:
                for at in range(0, len(data), chunk):
                    due = started + at / LARGE_RATE
                    if due > time.monotonic():
                        time.sleep(due - time.monotonic())
                    self.sock.sendall(data[at:at + chunk])
                if answer(self.sock, self.server.large_answered) is None:
                    self.failure = f"closed by the daemon after {self.served} served"
                else:
                    self.served += 1
            except OSError as e:
                self.failure = f"failed after {self.served} served: {e!r}"

    def stop(self):
        """After the request in progress; the outcome."""
        self.halt.set()
        self.join(timeout=LARGE / LARGE_RATE + SERVED_DEADLINE)
        if self.sock is not None:
            self.sock.close()
        if self.failure is None and self.served == 0:
            return "none served"
        return self.failure or "served"


class SlowRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_namespace(cls)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        cls.daemon = Daemon("LineLaser", env={"BRONTAL_WS": fresh_workspace("slow-requests")}, name="slow-requests",
                            descriptors=DAEMON_DESCRIPTORS).start()
        cls.daemon.wait_started()
        for server in SERVERS:
            cls.daemon.wait_port(server.port, timeout=30)

    @classmethod
    def tearDownClass(cls):
        status = cls.daemon.stop(timeout=30)
        assert status == 0, cls.daemon.stderr()

    def test_slow_requests_do_not_lock_out_a_fresh_client(self):
        results = {}

        def attack(server):
            floor_from = time.monotonic()
            if not server.probe(FIFTH):
                results[server.port] = "not served before the attack"
                return
            floor = time.monotonic() - floor_from
            steady = Steady(server) if server.large else None
            if steady is not None:
                steady.start()
            slow = Attack(server)
            try:
                filled = time.monotonic()
                deadline = filled + SERVED_DEADLINE
                while not server.probe(FIFTH):
                    if time.monotonic() > deadline:
                        results[server.port] = (f"a client from {FIFTH} was not served within {SERVED_DEADLINE} s "
                                                f"of {slow.held()} slow requests")
                        return
                    time.sleep(0.2)
                took = time.monotonic() - filled
                print(f"port {server.port}: {slow.held()} slow requests begun; a client from {FIFTH} served "
                      f"{took:.1f} s after, {floor:.4f} s without them", flush=True)
                outcome = steady.stop() if steady is not None else "served"
                steady = None
                results[server.port] = "ok" if outcome == "served" else f"large requests sent steadily: {outcome}"
            finally:
                slow.stop()
                if steady is not None:
                    steady.stop()

        threads = [threading.Thread(target=attack, args=(server,), daemon=True) for server in SERVERS]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=LARGE / LARGE_RATE + 3 * SERVED_DEADLINE)
        for server in SERVERS:
            with self.subTest(port=server.port):
                self.assertEqual(results.get(server.port), "ok")


if __name__ == "__main__":
    unittest.main(verbosity=2)
