"""Helpers for the MJPEG stream tests: the frame feeder process, raw HTTP
requests and image files made and decoded by ffmpeg."""

import os
import itertools
import select
import signal
import socket
import subprocess
import time

from brontal_test import BUILD_DIR

FEEDER = os.path.join(BUILD_DIR, "src", "video_stream", "tools", "stream_feeder")
WORKDIR = os.environ.get("BRONTAL_TEST_DIR", "/tmp")
BOUNDARY = b"--boundarydonotcross\r\n"


def path(name):
    return os.path.join(WORKDIR, name)


class Feeder:
    """The feeder program: sets up the stream outputs and hands over frames
    when told to."""

    def __init__(self, streams=1, name="feeder"):
        self.stderr_path = path(f"{name}.stderr")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([FEEDER, "--streams", str(streams)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self._err, cwd=WORKDIR)
        self._pending = b""
        self.other_output = []
        for i in range(streams):
            wait_port(8080 + i, self)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def command(self, line, timeout=10.0):
        """Sends one command; returns its answer. Lines the server itself
        prints on standard output are kept aside."""
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        verb = line.split()[0]
        expected = {"jpeg": "fed", "raw": "fed", "waiting": "waiting", "play": "playing", "stop": "stopped"}[verb]
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self._pending:
                text, self._pending = self._pending.split(b"\n", 1)
                text = text.decode()
                if text.startswith(expected + " ") or text.startswith("error"):
                    if text.startswith("error"):
                        raise AssertionError(f"feeder: {text}")
                    return text
                self.other_output.append(text)
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.proc.stdout], [], [], remaining)[0]:
                raise AssertionError(f"feeder gave no answer to {line!r}\n{self.stderr()}")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError(f"feeder ended ({self.proc.wait()})\n{self.stderr()}")
            self._pending += chunk

    def waiting(self, slot=0):
        return int(self.command(f"waiting {slot}").split()[2])

    def wait_waiting(self, count, slot=0, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.waiting(slot) == count:
                return
            time.sleep(0.01)
        raise AssertionError(f"slot {slot}: never {count} waiting readers (now {self.waiting(slot)})")

    def feed_jpeg(self, jpeg_path, slot=0):
        return self.command(f"jpeg {slot} {jpeg_path}")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self._err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def wait_port(port, feeder=None, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
                # An unfinished request line times out on the server side;
                # close at once so nothing waits for it.
                s.shutdown(socket.SHUT_RDWR)
                return
        except OSError:
            if feeder is not None and feeder.proc.poll() is not None:
                raise AssertionError(f"feeder ended ({feeder.proc.returncode})\n{feeder.stderr()}")
            time.sleep(0.02)
    raise AssertionError(f"port {port} never opened")


def connect(request, port=8080):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request)
    return s


def read_all(s, timeout=10.0):
    s.settimeout(timeout)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


def ask(request_line, port=8080):
    """One request with an empty header; the whole reply until close."""
    return read_all(connect(request_line.encode() + b"\r\n\r\n", port))


class StreamReader:
    """A raw-socket client of the multipart stream that parses its parts."""

    def __init__(self, request_line="GET /stream/?action=stream HTTP/1.0", port=8080):
        self.sock = connect(request_line.encode() + b"\r\n\r\n", port)
        self.sock.settimeout(10)
        self.buffer = b""
        self.header = self._until(b"\r\n\r\n")
        first = self._exactly(len(BOUNDARY))
        assert first == BOUNDARY, first

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("stream closed")
        self.buffer += chunk

    def _until(self, marker):
        while marker not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(marker, 1)
        return head + marker

    def _exactly(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def part(self):
        """(part header, JPEG bytes) of the next part."""
        header = self._until(b"\r\n\r\n").decode()
        length = int(header.split("Content-Length: ")[1].split("\r\n")[0])
        body = self._exactly(length)
        tail = self._exactly(len(b"\r\n") + len(BOUNDARY))
        assert tail == b"\r\n" + BOUNDARY, tail
        return header, body

    def close(self):
        self.sock.close()


# The bounds of the external programs keep the longest case well inside
# the file's share of ctest's time-out, so that a hang fails its own step,
# named, and the other cases still run.
FFMPEG_BOUND = 30
FFPROBE_BOUND = 45

_runs = itertools.count()


def run_step(step, argv, timeout, stdin=None, env=None, check=True):
    """Runs one external program of a case; returns (exit status, standard
    output, standard error). The program runs in a process group of its own
    with its output in files: past `timeout` seconds the whole group is
    killed (a browser leaves helper processes behind) and the case fails
    naming the step and what the program wrote on standard error; with
    `check`, so does a non-zero exit status."""
    base = path(f"step{next(_runs)}")
    with open(base + ".in", "wb") as f:
        f.write(stdin or b"")
    with open(base + ".in", "rb") as fin, open(base + ".out", "wb") as fout, open(base + ".err", "wb") as ferr:
        proc = subprocess.Popen(argv, stdin=fin, stdout=fout, stderr=ferr, env=env, start_new_session=True)
        try:
            rc = proc.wait(timeout=timeout)
            timed_out = False
        except subprocess.TimeoutExpired:
            timed_out = True
        # Helpers the program left behind go with it either way.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if timed_out:
            rc = proc.wait()
    with open(base + ".out", "rb") as f:
        out = f.read()
    with open(base + ".err", "rb") as f:
        err = f.read().decode("utf-8", "replace")
    if timed_out:
        raise AssertionError(f"{step}: {argv[0]} did not end within {timeout} s\n{err[-3000:]}")
    if check and rc != 0:
        raise AssertionError(f"{step}: {argv[0]} failed with status {rc}\n{err[-3000:]}")
    return rc, out, err


def ffmpeg(*args, stdin=None, step="ffmpeg"):
    return run_step(step, ["ffmpeg", "-v", "error", "-y", *args], FFMPEG_BOUND, stdin=stdin)[1]


def jpeg_from_raw(raw, width, height, pix_fmt, name):
    """Encodes raw pixels to a JPEG file with ffmpeg (a second encoder beside
    the feeder's own)."""
    out = path(name)
    ffmpeg("-f", "rawvideo", "-pix_fmt", pix_fmt, "-s", f"{width}x{height}", "-i", "-",
           "-frames:v", "1", "-q:v", "2", out, stdin=raw, step=f"encoding {name}")
    return out


def decode(image_path_or_bytes, pix_fmt):
    """Decodes a JPEG or PNG (file path or bytes) to raw pixels."""
    if isinstance(image_path_or_bytes, bytes):
        return ffmpeg("-i", "-", "-f", "rawvideo", "-pix_fmt", pix_fmt, "-", stdin=image_path_or_bytes,
                      step="decoding an image")
    return ffmpeg("-i", image_path_or_bytes, "-f", "rawvideo", "-pix_fmt", pix_fmt, "-",
                  step=f"decoding {os.path.basename(image_path_or_bytes)}")


def mean_abs_diff(a, b):
    assert len(a) == len(b), (len(a), len(b))
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def gradient_gray(width, height, seed=0):
    """A smooth gray picture with blocks, which JPEG keeps close."""
    return bytes(((x * 255 // width + y // 8 * 16 + seed * 40) % 256) for y in range(height)
                 for x in range(width))


def probe_stream(frames, port=8080):
    """ffprobe reads `frames` frames of the port's multipart stream; one
    "width,height" per frame."""
    out = run_step("ffprobe reading the stream",
                   ["ffprobe", "-v", "error", "-f", "mpjpeg", "-read_intervals", f"%+#{frames}",
                    "-show_entries", "frame=width,height", "-of", "csv=p=0",
                    f"http://127.0.0.1:{port}/stream/?action=stream"], FFPROBE_BOUND)[1]
    return out.decode().split()
