"""Files asked for with SensorControl.dowloadFiles reach the host that asked,
over the real daemon's file-transfer port.

Each host is a loopback address of its own (127.0.0.2, 127.0.0.3), with a
JSON-RPC connection kept open (over TCP or WebSocket) and a file-transfer
connection that it opens just before it asks. Every file is unique to its
round and host, so a file at the wrong host is seen by its name."""

import json
import os
import socket
import threading
import unittest

import websocket

from brontal_test import Daemon, fresh_workspace, require_namespace
from file_transfer_peers import DOWNLOADS
from rpc_client import SofClient

ROUNDS = 200
A, B = "127.0.0.2", "127.0.0.3"
# Generous for a loaded machine; a file that went elsewhere never comes.
WAIT = 20.0


class Host:
    """One host: its address and its JSON-RPC connection."""

    def __init__(self, source, transport):
        self.source = source
        self.transport = transport
        if transport == "tcp":
            self.rpc = SofClient(30200, timeout=WAIT, source=source)
        else:
            sock = socket.create_connection(("127.0.0.1", 30201), timeout=WAIT, source_address=(source, 0))
            self.rpc = websocket.create_connection("ws://127.0.0.1:30201/", socket=sock, timeout=WAIT)

    def ask(self, path):
        request = {"jsonrpc": "2.0", "id": 1, "method": "SensorControl.dowloadFiles", "params": {"name": path}}
        if self.transport == "tcp":
            return json.loads(self.rpc.call_text(json.dumps(request)))["result"]
        self.rpc.send(json.dumps(request))
        return json.loads(self.rpc.recv())["result"]

    def connect(self):
        return socket.create_connection(("127.0.0.1", 30205), timeout=WAIT, source_address=(self.source, 0))

    def close(self):
        self.rpc.close()


def receive(ft):
    """(name, content) of the next download on `ft`; the error instead of a
    name when nothing whole came within the wait."""
    data = b""
    try:
        while b"\n\n" not in data:
            chunk = ft.recv(65536)
            if not chunk:
                return f"closed after {data!r}", None
            data += chunk
        header, _, content = data.partition(b"\n\n")
        name, size = header.decode().split("\n")
        while len(content) < int(size):
            chunk = ft.recv(65536)
            if not chunk:
                return f"{name} cut off after {len(content)} of {size} bytes", None
            content += chunk
        return name, content
    except socket.timeout:
        return f"nothing whole within {WAIT} s (got {data[:60]!r})", None


def make_file(label, round_, host):
    name = f"{label}-{round_}-{host.source}.bin"
    content = f"{name} for {host.source} in round {round_}\n".encode() * (1 + round_ % 7)
    with open(os.path.join(DOWNLOADS, name), "wb") as f:
        f.write(content)
    return name, content


def fetch(host, name, barrier=None):
    """The host connects to the file-transfer port and at once asks for
    `name`; what it received."""
    if barrier is not None:
        barrier.wait()
    with host.connect() as ft:
        assert host.ask(name) == 0
        return receive(ft)


class DownloadsReachTheirAsker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_namespace(cls)
        cls.daemon = Daemon(env={"BRONTAL_WS": fresh_workspace("file-downloads")}, name="file-downloads").start()
        cls.daemon.wait_started()
        for port in (30200, 30201, 30205):
            cls.daemon.wait_port(port)

    @classmethod
    def tearDownClass(cls):
        assert cls.daemon.stop() == 0

    def test_every_file_reaches_its_asker_and_no_other_peer(self):
        def at_once(label, round_, hosts):
            a = hosts[0]
            name, content = make_file(label, round_, a)
            return {a.source: (fetch(a, name), (name, content))}

        def beside_an_idle_older_client(label, round_, hosts):
            b = hosts[1]
            name, content = make_file(label, round_, b)
            return {b.source: (fetch(b, name), (name, content))}

        def two_at_once(label, round_, hosts):
            wanted = {h.source: make_file(label, round_, h) for h in hosts}
            barrier = threading.Barrier(len(hosts))
            got = {}

            def one(host):
                got[host.source] = fetch(host, wanted[host.source][0], barrier)
            threads = [threading.Thread(target=one, args=(h,)) for h in hosts]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return {source: (got[source], wanted[source]) for source in wanted}

        # (label, how one round goes, the hosts and their transports, an idle
        # older client beside them)
        cases = [
            ("at-once", at_once, [(A, "tcp")], None),
            ("beside-idle", beside_an_idle_older_client, [(A, "tcp"), (B, "ws")], A),
            ("two-at-once", two_at_once, [(A, "tcp"), (B, "ws")], None),
        ]
        for label, round_of, transports, idle_source in cases:
            with self.subTest(label):
                hosts = [Host(source, transport) for source, transport in transports]
                idle = hosts[0].connect() if idle_source else None
                try:
                    for round_ in range(ROUNDS):
                        for source, (got, wanted) in round_of(label, round_, hosts).items():
                            # The first failure tells; the rest would only repeat it.
                            self.assertEqual(got, wanted, f"round {round_}, host {source}")
                    if idle is not None:
                        # Nothing came to the idle client: the file it asks for
                        # now is the first thing it receives.
                        name, content = make_file(label, ROUNDS, hosts[0])
                        self.assertEqual(hosts[0].ask(name), 0)
                        self.assertEqual(receive(idle), (name, content))
                finally:
                    if idle is not None:
                        idle.close()
                    for h in hosts:
                        h.close()

    def test_a_file_that_goes_nowhere_is_logged(self):
        host = Host(A, "tcp")
        try:
            with host.connect() as ft:
                # The connection is open: the file is missing.
                self.assertEqual(host.ask("no-such-file.bin"), 0)
                self.daemon.wait_log(r"ERROR Brontal .*Download of no-such-file\.bin not sent: the file cannot be "
                                     r"opened")
                # The call after it is served on the same connection.
                name, content = make_file("nowhere", 0, host)
                self.assertEqual(host.ask(name), 0)
                self.assertEqual(receive(ft), (name, content))
            # Every file-transfer connection has closed: nobody to send to.
            self.assertEqual(host.ask(name), 0)
            self.daemon.wait_log(rf"ERROR Brontal .*Download of {name} not sent: no file-transfer connection is open")
        finally:
            host.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
