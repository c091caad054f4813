"""The MJPEG HTTP server against real peers: raw sockets, curl, ffprobe and
headless Chromium, with frames handed over by the feeder as a runtime does."""

import os
import socket
import subprocess
import time
import unittest

from brontal_test import Daemon, fresh_workspace, require_namespace
from stream_peers import (FEEDER, Feeder, StreamReader, ask, connect, decode, gradient_gray, jpeg_from_raw,
                          mean_abs_diff, path, probe_stream, read_all, run_step)

# Chromium's own wait for the page, and the bound of the whole program
# (start-up and screenshot included).
CHROMIUM_PAGE_WAIT = 20
CHROMIUM_BOUND = 60

STD_HEADER = (b"Connection: close\r\n"
              b"Server: Brontal-Video/0.2\r\n"
              b"Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, max-age=0\r\n"
              b"Pragma: no-cache\r\n"
              b"Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n")

ERROR_TEXTS = {404: (b"404 Not Found", b"404: Not Found!"), 400: (b"400 Bad Request", b"400: Not Found!"),
               500: (b"500 Internal Server Error", b"500: Internal Server Error!"),
               501: (b"501 Not Implemented", b"501: Not Implemented!")}

JSON = b"HTTP/1.0 200 OK\r\nContent-type: application/x-javascript\r\n" + STD_HEADER + b"\r\n"
TEXT = b"HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n" + STD_HEADER + b"\r\n"


def error_reply(code, message):
    status, body = ERROR_TEXTS[code]
    return (b"HTTP/1.0 " + status + b"\r\nContent-type: text/plain\r\n" + STD_HEADER + b"\r\n" + body + b"\r\n" +
            message.encode())


class MjpegServer(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def frames(self, count, width=64, height=48):
        """Distinct JPEG files made by ffmpeg."""
        return [jpeg_from_raw(gradient_gray(width, height, seed=i), width, height, "gray", f"f{i}-{self.id()}.jpg")
                for i in range(count)]

    def test_every_request_kind_answers_its_status_and_text(self):
        cases = [
            ("GET /stream/?action=snapshot_1 HTTP/1.0", error_reply(404, "Invalid input plugin number")),
            ("GET /stream/?action=stream_2 HTTP/1.0", error_reply(404, "Invalid input plugin number")),
            ("GET /?action=snapshot HTTP/1.0", error_reply(501, "no www-folder configured")),
            ("GET /index.html HTTP/1.0", error_reply(501, "no www-folder configured")),
            ("GET /run.cgi?a=1 HTTP/1.0", error_reply(501, "no www-folder configured")),
            ("GET /output.json HTTP/1.0", error_reply(404, "Invalid output plugin number")),
            ("GET /input_1.json HTTP/1.0", error_reply(404, "Invalid input plugin number")),
            ("GET /input.json HTTP/1.0", JSON + b'{\n"controls": [\n\n],\n"formats": [\n\n]\n}\n'),
            ("GET /program.json HTTP/1.0",
             JSON + b'{\n"inputs":[\n{\n"id": "0",\n"name": "",\n"plugin": "",\n"args": ""\n}\n],\n'
                    b'"outputs":[\n]}\n'),
            ("GET /?action=command&id=5&dest=0 HTTP/1.0", TEXT + b"5: 0"),
            ("GET /?action=command&id=7&dest=7 HTTP/1.0", TEXT + b"7: 0"),
            ("GET /?action=command&dest=0 HTTP/1.0",
             error_reply(400, 'no GET variable "id=..." found, it is required to specify which command id to '
                              'execute')),
            ("GET /?action=command HTTP/1.0", error_reply(400, "Parameter-string of command does not look valid.")),
            ("GET /?action=command&id=%zz HTTP/1.0",
             error_reply(500, "could not properly unescape command parameter string")),
            ("GET /?action=take HTTP/1.0",
             error_reply(404, "FILE output plugin not loaded, taking snapshot not possible")),
            ("PUT /stream HTTP/1.0", error_reply(400, "Malformed HTTP request")),
        ]
        with Feeder() as feeder:
            for line, expected in cases:
                with self.subTest(line=line):
                    self.assertEqual(ask(line), expected)
            self.assertIn("Illegal command destination: 7\n", feeder.stderr())
            self.assertIn("could not properly unescape command parameter string\n", feeder.stderr())
            self.assertIn("FILE CHANGE TEST output plugin not loaded\n", feeder.stderr())
            for line in (" o: HTTP TCP port........: 8080", " o: username:password....: disabled",
                         " o: commands.............: enabled", " o: www-folder-path......: disabled"):
                self.assertIn(line + "\n", feeder.stderr())

    def test_a_long_request_line_is_cut_and_a_silent_client_is_dropped(self):
        with Feeder():
            # Cut after 1023 characters: the rest is a header line, the
            # request itself a file request.
            line = "GET /" + "a" * 1100 + " HTTP/1.0"
            self.assertEqual(ask(line), error_reply(501, "no www-folder configured"))
            # Nothing sent: the server closes after its 5 s wait, replying nothing.
            s = socket.create_connection(("127.0.0.1", 8080))
            self.assertEqual(read_all(s, timeout=15), b"")

    def test_snapshot_with_curl_is_the_fed_frame_and_waits_for_it(self):
        width, height = 160, 120
        raw = gradient_gray(width, height, seed=3)
        with open(path("snap.raw"), "wb") as f:
            f.write(raw)
        exact = self.frames(2)
        with Feeder() as feeder:
            # A frame handed over before anyone asks is not the snapshot.
            feeder.feed_jpeg(exact[0])
            out = path("snap.jpg")
            curl = subprocess.Popen(["curl", "--http1.0", "-s", "-S", "-D", path("snap.head"), "-o", out,
                                     "http://127.0.0.1:8080/stream/?action=snapshot"])
            feeder.wait_waiting(1)
            time.sleep(0.3)
            self.assertIsNone(curl.poll(), "the snapshot must wait for the next frame")
            # Encoded by the feeder at quality 90, outside the slot's lock.
            feeder.command(f"raw 0 {width} {height} 1 {path('snap.raw')}")
            self.assertEqual(curl.wait(timeout=10), 0)
            with open(path("snap.head"), "rb") as f:
                head = f.read()
            self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\n" + STD_HEADER +
                                            b"Content-type: image/jpeg\r\nX-Timestamp: 0.000000\r\n\r\n"), head)
            self.assertLess(mean_abs_diff(decode(out, "gray"), raw), 2.0)

            # Byte for byte, on either port's snapshot of slot 0.
            for port_request in ("GET /stream/?action=snapshot HTTP/1.0", "GET /stream/?action=snapshot_0 HTTP/1.0"):
                s = connect(port_request.encode() + b"\r\n\r\n")
                feeder.wait_waiting(1)
                feeder.feed_jpeg(exact[1])
                body = read_all(s).split(b"\r\n\r\n", 1)[1]
                with open(exact[1], "rb") as f:
                    self.assertEqual(body, f.read())

    def test_each_port_streams_its_own_slot_and_snapshots_slot_0(self):
        a, b, c = self.frames(3)
        with Feeder(streams=2) as feeder:
            on_8081 = StreamReader(port=8081)
            feeder.wait_waiting(1, slot=1)
            feeder.feed_jpeg(b, slot=1)
            with open(b, "rb") as f:
                self.assertEqual(on_8081.part()[1], f.read())
            on_8081.close()

            snap = connect(b"GET /stream/?action=snapshot HTTP/1.0\r\n\r\n", port=8081)
            feeder.wait_waiting(1, slot=0)
            feeder.feed_jpeg(c, slot=0)
            with open(c, "rb") as f:
                self.assertEqual(read_all(snap).split(b"\r\n\r\n", 1)[1], f.read())
            self.assertEqual(ask("GET /stream/?action=snapshot_1 HTTP/1.0", port=8081),
                             error_reply(404, "Invalid input plugin number"))

    def test_two_clients_get_every_frame_and_a_leaving_client_ends_only_its_own_thread(self):
        files = self.frames(4, width=320, height=240)
        jpegs = [open(f, "rb").read() for f in files]
        with Feeder() as feeder:
            first = StreamReader()
            second = StreamReader("POST /stream HTTP/1.1")
            self.assertTrue(second.header.startswith(b"HTTP/1.0 200 OK\r\n"))
            self.assertIn(b"Content-Type: multipart/x-mixed-replace;boundary=boundarydonotcross\r\n\r\n",
                          first.header)
            for f, jpeg in zip(files[:3], jpegs):
                feeder.wait_waiting(2)
                feeder.feed_jpeg(f)
                for client in (first, second):
                    header, body = client.part()
                    self.assertEqual(header, f"Content-Type: image/jpeg\r\nContent-Length: {len(jpeg)}\r\n"
                                             "X-Timestamp: 0.000000\r\n\r\n")
                    self.assertEqual(body, jpeg)

            # The first client leaves mid-stream; its thread ends at the next
            # frame and the other goes on.
            feeder.wait_waiting(2)
            first.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            first.close()
            for _ in range(3):
                feeder.wait_waiting(2 if _ == 0 else 1)
                feeder.feed_jpeg(files[3])
                self.assertEqual(second.part()[1], jpegs[3])
            feeder.wait_waiting(1)
            second.close()
            # Still accepting.
            self.assertTrue(ask("GET /input.json HTTP/1.0").startswith(JSON))

    def test_ffprobe_reads_the_stream_frame_by_frame(self):
        width, height = 320, 240
        files = [jpeg_from_raw(gradient_gray(width, height, seed=i), width, height, "gray", f"probe{i}.jpg")
                 for i in range(3)]
        with Feeder() as feeder:
            feeder.command("play 0 25 " + " ".join(files))
            self.assertEqual(probe_stream(6), [f"{width},{height}"] * 6)

    def test_chromium_shows_the_stream_in_an_img(self):
        width, height = 320, 240
        colours = [(220, 30, 30), (30, 200, 40), (40, 60, 220), (240, 230, 40)]

        def colour_at(x, y):
            return colours[(x >= width // 2) + 2 * (y >= height // 2)]

        raw = bytes(v for y in range(height) for x in range(width) for v in colour_at(x, y))
        frame = jpeg_from_raw(raw, width, height, "rgb24", "quadrants.jpg")
        page = path("page.html")
        with open(page, "w") as f:
            f.write('<html><body style="margin:0;background:#000">'
                    '<img src="http://127.0.0.1:8080/stream/?action=stream" style="display:block">'
                    '</body></html>')
        shot = path("shot.png")
        with Feeder() as feeder:
            feeder.command(f"play 0 20 {frame}")
            # The stream never ends, so the page may never finish loading:
            # chromium stops it and takes the screenshot after a wait of its
            # own, well before the process's bound.
            _, _, err = run_step("chromium taking the screenshot",
                                 ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                  f"--timeout={CHROMIUM_PAGE_WAIT * 1000}", f"--window-size={width},{height}",
                                  f"--screenshot={shot}", "file://" + page],
                                 CHROMIUM_BOUND, env=dict(os.environ, HOME=path("")))
            self.assertTrue(os.path.exists(shot), "chromium wrote no screenshot\n" + err[-3000:])
        pixels = decode(shot, "rgb24")
        self.assertEqual(len(pixels), width * height * 3)
        # The middle of each quadrant, away from the edges JPEG blurs.
        for qx in (width // 4, 3 * width // 4):
            for qy in (height // 4, 3 * height // 4):
                for dx, dy in ((-20, -20), (0, 0), (20, 20)):
                    x, y = qx + dx, qy + dy
                    got = pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]
                    for g, e in zip(got, colour_at(x, y)):
                        self.assertLess(abs(g - e), 16, (x, y, tuple(got), colour_at(x, y)))

    def test_a_port_already_bound_ends_the_process_with_status_1(self):
        blockers = []
        for family, address in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
            try:
                s = socket.socket(family, socket.SOCK_STREAM)
                # Earlier tests leave connections in TIME_WAIT on the port.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((address, 8080))
                s.listen()
                blockers.append(s)
            except OSError:
                pass
        self.assertTrue(blockers)
        err = path("bound.stderr")
        with open(err, "wb") as f:
            proc = subprocess.Popen([FEEDER], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=f)
            try:
                # Standard input stays open: only the failed bind may end it.
                rc = proc.wait(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stdin.close()
                for s in blockers:
                    s.close()
        with open(err) as f:
            text = f.read()
        self.assertEqual(rc, 1, text)
        self.assertIn(" o: server_thread(): bind(8080) failed\n", text)


class DaemonStream(unittest.TestCase):
    """The line-laser daemon on its simulated camera streams on port 8080."""

    def setUp(self):
        require_namespace(self)

    def test_snapshot_and_stream_of_the_camera(self):
        with Daemon("LineLaser", env={"BRONTAL_WS": fresh_workspace("daemon-stream")}) as d:
            d.wait_started()
            d.wait_port(8080)
            snap = path("camera.jpg")
            run_step("curl taking a snapshot", ["curl", "--http1.0", "-s", "-S", "--max-time", "20", "-o", snap,
                                                "http://127.0.0.1:8080/stream/?action=snapshot"], 30)
            _, size, _ = run_step("ffprobe reading the snapshot's size",
                                  ["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                   snap], 30)
            width, height = (int(v) for v in size.decode().split(","))
            self.assertGreater(width * height, 0)
            self.assertEqual(probe_stream(3), [f"{width},{height}"] * 3)
            self.assertIn(" o: HTTP TCP port........: 8080\n", d.stderr())
            self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
