"""Files asked for with SensorControl.dowloadFiles reach the host that asked,
over the real daemon's file-transfer port.

Each host is an address of its own (192.0.2.2, 192.0.2.3, added to the
namespace's loopback device; the loopback addresses themselves are all one
host), with a JSON-RPC connection kept open (over TCP or WebSocket) and a
file-transfer connection that it opens just before it asks. Every file is
unique to its round and host, so a file at the wrong host is seen by its
name."""

import json
import os
import socket
import subprocess
import threading
import unittest

import websocket

from brontal_test import Daemon, fresh_workspace, require_namespace
from file_transfer_peers import DOWNLOADS
from rpc_client import SofClient

ROUNDS = 200
A, B = "192.0.2.2", "192.0.2.3"
# Generous for a loaded machine; a file that went elsewhere never comes.
WAIT = 20.0


class Host:
    """One host: its address and its JSON-RPC connection."""

    def __init__(self, source, transport, server="127.0.0.1"):
        self.source = source
        self.transport = transport
        if transport == "tcp":
            self.rpc = SofClient(30200, timeout=WAIT, source=source)
        else:
            family = socket.AF_INET6 if ":" in server else socket.AF_INET
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.settimeout(WAIT)
            sock.bind((source, 0))
            sock.connect((server, 30201))
            host = f"[{server}]" if ":" in server else server
            self.rpc = websocket.create_connection(f"ws://{host}:30201/", socket=sock, timeout=WAIT)

    def ask(self, path):
        request = {"jsonrpc": "2.0", "id": 1, "method": "SensorControl.dowloadFiles", "params": {"name": path}}
        if self.transport == "tcp":
            return json.loads(self.rpc.call_text(json.dumps(request)))["result"]
        self.rpc.send(json.dumps(request))
        return json.loads(self.rpc.recv())["result"]

    def connect(self, source=None):
        return socket.create_connection(("127.0.0.1", 30205), timeout=WAIT,
                                        source_address=(source or self.source, 0))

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


def make_file(label, round_, host, size=None):
    name = f"{label}-{round_}-{host.source}.bin"
    content = f"{name} for {host.source} in round {round_}\n".encode() * (1 + round_ % 7)
    if size is not None:
        content = (content * (size // len(content) + 1))[:size]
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
        for address in (A, B):
            subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True)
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
            # Its file-transfer connection has closed: the daemon cannot tell
            # that from a connection that only receives, and tries; the
            # write fails on the closed connection and the log says so.
            name, content = make_file("nowhere", 1, host, size=4 << 20)
            self.assertEqual(host.ask(name), 0)
            self.daemon.wait_log(rf"ERROR Brontal .*Download of {name} to {A} cut off")
            # With no connection of the host left, nothing is sent.
            name, content = make_file("nowhere", 2, host)
            self.assertEqual(host.ask(name), 0)
            self.daemon.wait_log(rf"ERROR Brontal .*Download of {name} not sent: no file-transfer connection is open "
                                 rf"from {A}")
        finally:
            host.close()

    def test_a_file_goes_to_no_other_host(self):
        """A host without a file-transfer connection of its own gets nothing,
        and nor does anyone else: the log names the caller."""
        asker, holder = Host(B, "tcp"), Host(A, "ws")
        try:
            with holder.connect() as ft:
                cases = [("none", None), ("closed just before", B)]
                for label, closed_source in cases:
                    with self.subTest(label):
                        if closed_source is not None:
                            holder.connect(closed_source).close()
                        name, _ = make_file("stranger-" + label.replace(" ", "-"), 0, asker)
                        self.assertEqual(asker.ask(name), 0)
                        if closed_source is None:
                            self.daemon.wait_log(rf"ERROR Brontal .*Download of {name} not sent: no "
                                                 rf"file-transfer connection is open from {B}")
                # The holder's own file is the first thing its connection receives.
                name, content = make_file("holder", 0, holder)
                self.assertEqual(holder.ask(name), 0)
                self.assertEqual(receive(ft), (name, content))
        finally:
            asker.close()
            holder.close()

    def test_loopback_addresses_are_one_host(self):
        """A caller over [::1] receives on its file-transfer connection from
        127.0.0.1."""
        host = Host("::1", "ws", server="::1")
        try:
            with host.connect("127.0.0.1") as ft:
                name, content = make_file("loopback", 0, host)
                self.assertEqual(host.ask(name), 0)
                self.assertEqual(receive(ft), (name, content))
        finally:
            host.close()

    def test_a_half_closed_connection_still_receives(self):
        host = Host(A, "tcp")
        try:
            with host.connect() as ft:
                ft.shutdown(socket.SHUT_WR)
                for round_ in range(3):
                    name, content = make_file("half-closed", round_, host)
                    self.assertEqual(host.ask(name), 0)
                    self.assertEqual(receive(ft), (name, content))
        finally:
            host.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
