"""The HTTP upload endpoint of the real daemon, with curl as the client."""

import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from brontal_test import Daemon, fresh_workspace, require_namespace
from file_transfer_peers import TEMP_NAME

DOWNLOADS = "/root/Downloads"
URL = "http://127.0.0.1:30204/upload"


def curl(*form, args=()):
    """Posts the form fields; returns (status, body)."""
    with tempfile.NamedTemporaryFile() as body:
        args = ["curl", "-s", "-o", body.name, "-w", "%{http_code}", "--max-time", "30", *args]
        for field in form:
            args += ["-F", field]
        status = subprocess.run(args + [URL], capture_output=True, text=True, timeout=60).stdout
        with open(body.name, "rb") as f:
            return int(status), f.read().decode()


def local_file(content, tag="upload"):
    path = os.path.join(os.environ["BRONTAL_TEST_DIR"], f"{tag}.src")
    with open(path, "wb") as f:
        f.write(content)
    return path


def stored(name):
    with open(os.path.join(DOWNLOADS, name), "rb") as f:
        return f.read()


class Upload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_namespace(cls)
        cls.daemon = Daemon(env={"BRONTAL_WS": fresh_workspace("upload")}).start()
        cls.daemon.wait_started()
        cls.daemon.wait_port(30204)

    @classmethod
    def tearDownClass(cls):
        assert cls.daemon.stop() == 0

    def test_exact_bytes_replace_and_an_empty_file(self):
        content = bytes(range(256)) * 40 + b"\r\n\x00"
        self.assertEqual(curl(f"file=@{local_file(content)};filename=pack.run"),
                         (200, "File uploaded successfully!"))
        self.assertEqual(stored("pack.run"), content)
        self.assertEqual(curl(f"file=@{local_file(b'second')};filename=pack.run")[0], 200)
        self.assertEqual(stored("pack.run"), b"second")
        self.assertEqual(curl(f"file=@{local_file(b'')};filename=zero.bin")[0], 200)
        self.assertEqual(stored("zero.bin"), b"")

    def test_no_file_field(self):
        self.assertEqual(curl("data=x"), (400, "No file uploaded."))
        self.daemon.wait_for(lambda: "// 请求错误" in self.daemon.stdout(), what="the request error line")

    def test_hostile_names_never_land_outside(self):
        # Targets of a failed check would lie in the runner's private /root and /run.
        cases = [
            ("../../run/escaped", "escaped"),
            ("/run/absolute", "absolute"),
            ("../up", "up"),
            ("a\\\\b", None),
            ("..", None),
            ("", None),
        ]
        for name, plain in cases:
            with self.subTest(name=name):
                status, _ = curl(f"file=@{local_file(b'hostile')};filename=\"{name}\"")
                if plain is None:
                    self.assertIn(status, (200, 500))
                else:
                    self.assertEqual(status, 200)
                    self.assertEqual(stored(plain), b"hostile")
        for outside in ("/run/escaped", "/run/absolute", "/root/up"):
            self.assertFalse(os.path.exists(outside), outside)
        for entry in os.listdir(DOWNLOADS):
            self.assertTrue(os.path.isfile(os.path.join(DOWNLOADS, entry)), entry)
            self.assertFalse(TEMP_NAME.fullmatch(entry), entry)

    def test_uploads_of_one_name_never_interleave(self):
        size = 4 << 20
        sources = [local_file(bytes([ord("A") + i]) * size, f"big{i}") for i in range(2)]
        for round_ in range(4):
            with self.subTest(round=round_):
                results = []
                threads = [threading.Thread(target=lambda s=s: results.append(curl(f"file=@{s};filename=same.bin")))
                           for s in sources]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual([r[0] for r in results], [200, 200])
                content = stored("same.bin")
                self.assertIn(content, (b"A" * size, b"B" * size))

    def test_a_body_larger_than_the_free_space_is_413_and_keeps_the_old_file(self):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", DOWNLOADS], check=True)
        try:
            self.assertEqual(curl(f"file=@{local_file(b'old')};filename=full.bin")[0], 200)
            huge = f"file=@{local_file(b'x' * (1 << 20), 'huge')};filename=full.bin"
            # Refused by its declared length, and in chunks once the space ran out.
            for headers in ([], ["-H", "Transfer-Encoding: chunked"]):
                with self.subTest(headers=headers):
                    self.assertEqual(curl(huge, args=headers), (413, "Not enough space to store the file."))
                    self.assertEqual(stored("full.bin"), b"old")
                    self.assertEqual(os.listdir(DOWNLOADS), ["full.bin"])
            self.assertEqual(curl(f"file=@{local_file(b'y' * (100 << 10))};filename=full.bin")[0], 200)
            self.assertEqual(stored("full.bin"), b"y" * (100 << 10))
        finally:
            subprocess.run(["umount", DOWNLOADS], check=True)

    def test_a_body_that_arrives_in_pieces_or_stalls_briefly_is_stored(self):
        """A slow or roaming link splits a body anywhere and may stall it for
        a few seconds, less than the time bound's window (10 s)."""
        content = bytes(range(256)) * 64
        boundary = "pieces"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pieces.bin\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n").encode() + content + \
            f"\r\n--{boundary}--\r\n".encode()
        head = (f"POST /upload HTTP/1.1\r\nHost: sensor\r\nContent-Type: multipart/form-data; boundary={boundary}"
                f"\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        # (the body's pieces before the rest, the stall after them in seconds)
        cases = [([1], 0.0), ([4096], 7.0)]
        for pieces, stall in cases:
            with self.subTest(pieces=pieces, stall=stall):
                with socket.create_connection(("127.0.0.1", 30204), timeout=30) as peer:
                    peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    peer.sendall(head)
                    at = 0
                    for size in pieces:
                        # Alone on the wire, most likely read alone (on a
                        # loaded machine perhaps not: the case then passes).
                        time.sleep(0.2)
                        peer.sendall(body[at:at + size])
                        at += size
                    time.sleep(0.2)
                    time.sleep(stall)
                    peer.sendall(body[at:])
                    answer = b""
                    while b"\r\n\r\n" not in answer:
                        chunk = peer.recv(4096)
                        if not chunk:
                            break
                        answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
                self.assertEqual(stored("pieces.bin"), content)
                os.remove(os.path.join(DOWNLOADS, "pieces.bin"))

    def test_a_missing_directory_is_a_failure(self):
        os.rename(DOWNLOADS, DOWNLOADS + ".away")
        try:
            self.assertEqual(curl(f"file=@{local_file(b'x')};filename=x.bin"), (500, "Failed to save file."))
            self.daemon.wait_for(lambda: "Failed to save file\n" in self.daemon.stdout(), what="the failure line")
        finally:
            os.rename(DOWNLOADS + ".away", DOWNLOADS)


class PortTaken(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_the_daemon_serves_on_and_logs_why_uploads_fail(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", 30204))
        blocker.listen()
        try:
            with Daemon(env={"BRONTAL_WS": fresh_workspace("http-taken")}, name="http-taken") as d:
                d.wait_started()
                d.wait_log(r"Http upload server startup\.")
                d.wait_log(r"ERROR.*Http upload server cannot listen on port 30204: Address already in use")
                for port in (30205, 30200, 30201):
                    d.wait_port(port)
                self.assertEqual(d.stop(), 0)
        finally:
            blocker.close()


def upload_temporaries():
    return {name for name in os.listdir(DOWNLOADS) if TEMP_NAME.fullmatch(name)}


class UploadKilledMidway(unittest.TestCase):
    # After the other cases: PortTaken binds the port itself, in a fresh
    # namespace.
    def setUp(self):
        require_namespace(self)

    def test_the_next_start_removes_the_unfinished_upload(self):
        """A kill while an upload arrives leaves its temporary file and no
        stored file; the next start removes the temporary file."""
        ws = fresh_workspace("upload-kill")
        before = upload_temporaries()
        boundary = "killedmidupload"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.run\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n").encode() + bytes(4 << 20) + \
            f"\r\n--{boundary}--\r\n".encode()
        head = (f"POST /upload HTTP/1.1\r\nHost: sensor\r\nContent-Type: multipart/form-data; boundary={boundary}"
                f"\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        with Daemon(env={"BRONTAL_WS": ws}, name="upload-kill") as d:
            d.wait_started()
            d.wait_port(30204)
            with socket.create_connection(("127.0.0.1", 30204), timeout=30) as peer:
                peer.sendall(head + body[:len(body) // 2])
                d.wait_for(lambda: upload_temporaries() - before, timeout=60, what="the upload's temporary file")
                self.assertEqual(d.stop(sig=signal.SIGKILL), -signal.SIGKILL)
        left = upload_temporaries() - before
        # Whatever this test finds, the other cases start without it.
        self.addCleanup(lambda: [os.remove(os.path.join(DOWNLOADS, n)) for n in upload_temporaries() - before])
        self.assertEqual(len(left), 1, left)
        self.assertFalse(os.path.exists(os.path.join(DOWNLOADS, "cut.run")))

        with Daemon(env={"BRONTAL_WS": ws}, name="upload-kill-again") as again:
            again.wait_started()
            again.wait_port(30204)
            self.assertEqual(upload_temporaries() & left, set())
            self.assertIn("Removed the unfinished save " + os.path.join(DOWNLOADS, left.pop()), again.log())
            self.assertEqual(again.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
