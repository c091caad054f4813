"""The file-transfer port of the real daemon, with a raw socket as the client."""

import os
import re
import select
import socket
import subprocess
import unittest

from accept_queue import wait_for_room
from brontal_test import Daemon, fresh_workspace, require_namespace
from file_transfer_peers import DOWNLOADS, send_header, send_part_of_an_upload, upload_progress, upload_temps

PORT = 30205


def connect(source="127.0.0.1"):
    return socket.create_connection(("127.0.0.1", PORT), timeout=10, source_address=(source, 0))


# Loopback addresses of the connections that fill the server.
FLOOD_SOURCES = [f"127.0.0.{i}" for i in range(10, 20)]


def stored(name):
    try:
        with open(os.path.join(DOWNLOADS, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


# Left behind by daemons killed during uploads (among them the small pids a
# daemon in a namespace gets at every start); the other names are not its
# own, whatever they look like.
STALE = (".a.run.brontal-tmp.1-0123456789abcdef.1", "sub-stale/.b.bin.brontal-tmp.99-0123456789abcdef.7",
         ".c.bin.brontal-tmp.2-fedcba9876543210.1")
NOT_STALE = ("keep.part", "a.run.tmp.1.1", "scan.tmp.2024.06", "cell7/weld-log.tmp.20240611.1",
             ".a.run.brontal-tmp.1-0123456789abcdef.x")


class FileTransfer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_namespace(cls)
        for name in STALE + NOT_STALE:
            os.makedirs(os.path.dirname(os.path.join(DOWNLOADS, name)), exist_ok=True)
            with open(os.path.join(DOWNLOADS, name), "wb") as f:
                f.write(b"left")
        cls.daemon = Daemon(env={"BRONTAL_WS": fresh_workspace("file-transfer")}).start()
        cls.daemon.wait_started()
        cls.daemon.wait_port(PORT)
        cls.daemon.wait_port(30200)

    @classmethod
    def tearDownClass(cls):
        assert cls.daemon.stop() == 0

    def wait_stored(self, name, content):
        self.daemon.wait_for(lambda: stored(name) == content, what=f"{name} stored")

    def test_one_segment(self):
        with connect() as s:
            s.sendall(b"one.bin 5\n\nHELLO")
            self.daemon.wait_for(lambda: os.path.exists(os.path.join(DOWNLOADS, "one.bin")), what="one.bin")
        # The close ends the upload and closes the file.
        self.wait_stored("one.bin", b"HELLO")
        self.assertIn("processRead write 5 bytes.\nprocessRead write 0 bytes.\n", self.daemon.stdout())
        self.daemon.wait_for(lambda: "handleError in operator() due to asio.misc:2 End of file" in
                             self.daemon.stderr(), what="the end-of-stream line")

    def test_header_apart_from_content(self):
        content = os.urandom(100000)
        with connect() as s:
            s.sendall(b"split.bin\n100000\n\n")
            for at in range(0, len(content), 30000):
                s.sendall(content[at:at + 30000])
            self.wait_stored("split.bin", content)

    def test_leftovers_of_a_kill_are_removed_at_start(self):
        for name in STALE:
            self.assertFalse(os.path.exists(os.path.join(DOWNLOADS, name)), name)
        for name in NOT_STALE:
            self.assertEqual(stored(name), b"left", name)

    def test_only_a_complete_upload_replaces_the_file(self):
        old = os.urandom(100000)
        new = os.urandom(100000)
        # (label, old file, bytes sent after the header, the file afterwards)
        cases = [
            ("cut off over an old file", old, new[:4983], old),
            ("cut off with nothing before", None, new[:4983], None),
            ("complete over an old file", old, new, new),
        ]
        for label, before, sent, after in cases:
            with self.subTest(label):
                path = os.path.join(DOWNLOADS, "kept.bin")
                if os.path.exists(path):
                    os.remove(path)
                if before is not None:
                    with open(path, "wb") as f:
                        f.write(before)
                with connect() as s:
                    if after == new:
                        s.sendall(b"kept.bin 100000\n\n" + sent)
                        self.wait_stored("kept.bin", new)
                    else:
                        send_part_of_an_upload(self.daemon, s, "kept.bin", 100000, sent)
                self.daemon.wait_for(lambda: upload_progress("kept.bin") == -0.1, what="the end of the upload")
                self.assertEqual(stored("kept.bin"), after)
                self.assertEqual(upload_temps(), [])
        self.assertIn("Upload of kept.bin cut off after 4983 of 100000 bytes: not stored", self.daemon.stderr())

    def test_a_full_disk_keeps_the_old_file(self):
        small = os.path.join(DOWNLOADS, "small")
        os.makedirs(small, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", small], check=True)
        self.addCleanup(subprocess.run, ["umount", small], check=True)
        old = os.urandom(100000)
        with open(os.path.join(small, "x.bin"), "wb") as f:
            f.write(old)
        new = os.urandom(50000)
        with connect() as s:
            send_header(self.daemon, s, b"small/x.bin 400000\n\n")
            s.sendall(os.urandom(400000))
            # The disk has no room for it: the rest of its bytes are read
            # away, and the connection takes the next upload.
            self.daemon.wait_for(lambda: "Failed to store small/x.bin: No space left on device" in
                                 self.daemon.stderr(), what="the failed write")
            self.daemon.wait_for(lambda: upload_progress("small/x.bin") == -0.1, what="the end of the upload")
            self.assertEqual(stored("small/x.bin"), old)
            self.assertEqual(upload_temps(), [])
            # With the space given back, the next upload is stored.
            s.sendall(b"small/x.bin 50000\n\n" + new)
            self.wait_stored("small/x.bin", new)

    def test_takeover_by_a_second_connection(self):
        with connect() as first:
            send_header(self.daemon, first, b"first.bin 10\n\n01234")
            with connect() as second:
                first.sendall(b"56789")
                self.wait_stored("first.bin", b"0123456789")
                second.sendall(b"second.bin 2\n\nok")
            self.wait_stored("second.bin", b"ok")

    def test_hostile_names_stay_inside(self):
        os.makedirs(os.path.join(DOWNLOADS, "sub"), exist_ok=True)
        for name in (b"../escaped.bin", b"/root/absolute.bin", b"sub/../../escaped2.bin", b"sub/x.bin"):
            with self.subTest(name=name):
                with connect() as s:
                    s.sendall(name + b" 3\n\nabc")
        self.wait_stored("sub/x.bin", b"abc")
        for outside in ("/root/escaped.bin", "/root/absolute.bin", "/root/escaped2.bin"):
            self.assertFalse(os.path.exists(outside), outside)
        self.daemon.wait_for(lambda: "78: Failed to create: ../escaped.bin" in self.daemon.stderr(),
                             what="the refusal")

    def hold(self, count, sources):
        """`count` idle connections, from `sources` in turn."""
        held = []
        for i in range(count):
            wait_for_room(PORT)
            held.append(connect(sources[i % len(sources)]))
        return held

    def closed_by_daemon(self, held, expected):
        """Waits until `expected` of the held connections are closed by the
        daemon; returns them."""
        closed = set()

        def gather():
            readable, _, _ = select.select([c for c in held if c not in closed], [], [], 0.2)
            for c in readable:
                try:
                    if c.recv(1) == b"":
                        closed.add(c)
                except ConnectionResetError:
                    closed.add(c)
            return len(closed) >= expected
        self.daemon.wait_for(gather, what=f"{expected} connections closed")
        return closed

    def test_connections_beyond_the_limit_are_closed_at_once(self):
        # The limit lies well below the descriptor limit and at most a few
        # hundred: of 400 idle connections from ten addresses (each within
        # its share), those beyond it are closed at once.
        held = self.hold(400, FLOOD_SOURCES)
        try:
            warning = re.compile(r"WARNING Brontal .*The file-transfer server on port 30205 holds (\d+) connections, "
                                 r"its limit: new connections are closed")
            self.daemon.wait_for(lambda: warning.search(self.daemon.log()), what="the warning")
            limit = int(warning.search(self.daemon.log()).group(1))
            self.assertLess(limit, 400)
            closed = self.closed_by_daemon(held, 400 - limit)
            self.assertEqual(len(closed), 400 - limit)
            self.assertEqual(len(warning.findall(self.daemon.log())), 1, "one warning for the burst")
            # The other servers still answer.
            self.daemon.wait_port(30200)
            ended = self.daemon.stderr().count("End of file")
        finally:
            for c in held:
                c.close()
        # Every held session ends when its client goes, and gives its place back.
        self.daemon.wait_for(lambda: self.daemon.stderr().count("End of file") >= ended + limit,
                             what="the held sessions ended")
        with connect() as s:
            s.sendall(b"after-limit.bin 2\n\nok")
            self.wait_stored("after-limit.bin", b"ok")

    def test_one_address_holds_only_its_share(self):
        # 100 idle connections from one address: a quarter of the limit is
        # kept, the rest closed at once, and another address uploads at once.
        held = self.hold(100, ["127.0.0.2"])
        try:
            warning = re.compile(r"WARNING Brontal .*The file-transfer server on port 30205 holds (\d+) connections "
                                 r"from 127\.0\.0\.2, the most one address may hold: its new connections are closed")
            self.daemon.wait_for(lambda: warning.search(self.daemon.log()), what="the warning")
            share = int(warning.search(self.daemon.log()).group(1))
            self.assertLess(share, 100)
            self.closed_by_daemon(held, 100 - share)
            with connect("127.0.0.3") as s:
                s.sendall(b"beside-share.bin 2\n\nok")
                self.wait_stored("beside-share.bin", b"ok")
        finally:
            for c in held:
                c.close()

    def test_a_header_flood_is_cut_off(self):
        with connect() as flood:
            flood.sendall(b"a" * 8192)
            self.daemon.wait_for(lambda: "due to asio.misc:" in self.daemon.stderr(), what="the header error")
            with connect() as s:
                s.sendall(b"after.bin 2\n\nok")
            self.wait_stored("after.bin", b"ok")


def listening(port):
    return bool(subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout.strip())


def waiting_connections():
    """Connections in the listen queue of the file-transfer port."""
    out = subprocess.run(["ss", "-Hltn", f"sport = :{PORT}"], capture_output=True, text=True).stdout.split()
    return int(out[1]) if len(out) > 1 else 0


# Every port the daemon serves once its start-up is over; the stream server
# (8080) comes with the runtime, the JSON-RPC and Modbus servers after it.
SERVED_PORTS = (30204, PORT, 8080, 30200, 30201, 502)


def clamp_descriptors(pid, spare=4):
    """Lets the daemon open only `spare` more descriptors than it holds now."""
    limit = max(int(fd) for fd in os.listdir(f"/proc/{pid}/fd")) + spare
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={limit}:"], check=True)


def release_descriptors(pid):
    subprocess.run(["prlimit", f"--pid={pid}", "--nofile=1024:"], check=True)


class OutOfDescriptors(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def flood(self, d):
        clients = [connect() for _ in range(32)]
        # Out of descriptors, the daemon leaves connections in the listen queue.
        d.wait_for(lambda: waiting_connections() >= 16, what="connections left unaccepted")
        return clients

    def assert_serves_again(self, d, name):
        for port in SERVED_PORTS:
            d.wait_port(port)
        with connect() as s:
            s.sendall(name.encode() + b" 2\n\nok")
        d.wait_for(lambda: stored(name) == b"ok", what="an upload after the limit")

    def test_accepting_resumes_once_descriptors_are_free(self):
        with Daemon(env={"BRONTAL_WS": fresh_workspace("ft-emfile")}, name="ft-emfile") as d:
            d.wait_started()
            # Clamp the descriptors only once start-up is over.
            for port in SERVED_PORTS:
                d.wait_port(port)
            clamp_descriptors(d.proc.pid)
            clients = self.flood(d)
            # Every server keeps running while no descriptor is left.
            for port in SERVED_PORTS:
                socket.create_connection(("127.0.0.1", port), timeout=10).close()
            for c in clients:
                c.close()
            release_descriptors(d.proc.pid)
            self.assert_serves_again(d, "recovered.bin")
            # Failed accepts are retried after a pause, not in a loop that
            # writes one report after the other.
            self.assertLess(len(d.stderr()), 200000)
            self.assertEqual(d.stop(), 0)

    def test_a_flood_during_start_up_holds_back_the_later_servers(self):
        with Daemon(env={"BRONTAL_WS": fresh_workspace("ft-emfile-start")}, name="ft-emfile-start") as d:
            # As soon as the file server listens, before the runtime and the
            # JSON-RPC servers are up (the runtime may also have been quicker).
            d.wait_for(lambda: listening(PORT), timeout=15, what="port 30205")
            clamp_descriptors(d.proc.pid)
            clients = self.flood(d)
            # A later server waits for descriptors, or start-up was over.
            waiting = re.compile(r"Cannot start the .* yet: .*Too many open files; trying again")
            d.wait_for(lambda: waiting.search(d.stderr()) or listening(502), what="start-up waiting or over")
            for c in clients:
                c.close()
            release_descriptors(d.proc.pid)
            self.assert_serves_again(d, "after-start.bin")
            self.assertEqual(d.stop(), 0)


class PortTaken(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_an_orderly_stop_with_a_message_and_a_non_zero_status(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", PORT))
        blocker.listen()
        try:
            with Daemon(env={"BRONTAL_WS": fresh_workspace("ft-taken")}, name="ft-taken") as d:
                status = d.wait_exit(timeout=10)
                self.assertNotIn(status, (0, -6), d.stderr())  # not 0 and not std::terminate's abort
                self.assertIn("Cannot start the file-transfer server on port 30205", d.stderr())
                self.assertIn("Brontal server stop.", d.log())
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
