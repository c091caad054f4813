"""Helpers for system tests: start the real daemon inside the namespace runner
(tests/system/nsrun) and talk to it, with a watchdog on every wait."""

import os
import re
import resource
import signal as signals
import socket
import subprocess
import time
import unittest

BUILD_DIR = os.environ.get("BRONTAL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
DAEMONS = {
    "LineLaser": os.path.join(BUILD_DIR, "src", "main", "brontal"),
    "3D_StructLight": os.path.join(BUILD_DIR, "src", "main", "brontal_3d"),
    "bad": os.path.join(BUILD_DIR, "src", "main", "brontal_badtype"),
}


def in_namespace():
    return "BRONTAL_TEST_DIR" in os.environ


def require_namespace(test_case):
    if not in_namespace():
        raise unittest.SkipTest("run through tests/system/nsrun")


class Daemon:
    """One daemon process; its standard output and error go to files."""

    def __init__(self, mode="LineLaser", env=None, name="daemon", descriptors=None):
        self.binary = DAEMONS[mode]
        # A descriptor table of this size from the first instruction on
        # (soft and hard limit), so the servers size their limits by it.
        self.descriptors = descriptors
        self.workdir = os.environ.get("BRONTAL_TEST_DIR", "/tmp")
        self.stdout_path = os.path.join(self.workdir, f"{name}.stdout")
        self.stderr_path = os.path.join(self.workdir, f"{name}.stderr")
        self.env = dict(os.environ)
        if env:
            for key, value in env.items():
                if value is None:
                    self.env.pop(key, None)
                else:
                    self.env[key] = value
        self.proc = None

    def start(self):
        # Only what this run writes counts: the log may hold earlier runs.
        self._log_offset = len(self.log(since_start=False)) if self.workspace else 0
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        limit = None
        if self.descriptors is not None:
            n = self.descriptors
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
        self.proc = subprocess.Popen([self.binary], stdout=self._out, stderr=self._err, env=self.env,
                                     cwd=self.workdir, preexec_fn=limit)
        return self

    @property
    def workspace(self):
        return self.env.get("BRONTAL_WS")

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self, since_start=True):
        path = os.path.join(self.workspace, "log", "brontal.log")
        try:
            with open(path, "rb") as f:
                if since_start:
                    f.seek(getattr(self, "_log_offset", 0))
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_for(self, predicate, timeout=10.0, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            if self.proc is not None and self.proc.poll() is not None and not predicate():
                raise AssertionError(f"daemon exited ({self.proc.returncode}) while waiting for {what}\n"
                                     f"--- stdout\n{self.stdout()}\n--- stderr\n{self.stderr()}")
            time.sleep(0.02)
        raise AssertionError(f"timed out after {timeout}s waiting for {what}\n--- stdout\n{self.stdout()}\n"
                             f"--- stderr\n{self.stderr()}")

    def wait_log(self, pattern, timeout=10.0):
        rx = re.compile(pattern)
        self.wait_for(lambda: rx.search(self.log()) is not None, timeout, f"log /{pattern}/")

    def wait_started(self, timeout=15.0):
        self.wait_log(r"Brontal device is : ", timeout)

    def wait_port(self, port, timeout=15.0):
        def open_():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    return True
            except OSError:
                return False
        self.wait_for(open_, timeout, f"port {port}")

    def signal(self, sig=signals.SIGTERM):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=15.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"daemon did not exit within {timeout}s\n--- stdout\n{self.stdout()}")
        finally:
            self._out.close()
            self._err.close()

    def stop(self, sig=signals.SIGTERM, timeout=15.0):
        self.signal(sig)
        return self.wait_exit(timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        return False


def fresh_workspace(tag):
    """A new, not yet existing work-space path inside the test directory."""
    base = os.environ.get("BRONTAL_TEST_DIR", "/tmp")
    path = os.path.join(base, tag, "ws")
    return path


def sim_calls(sim, category="mraa"):
    """(monotonic time, call text) of every simulated-board call logged so far
    in the BRONTAL_SIM directory's event log."""
    try:
        with open(os.path.join(sim, "events.log")) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        stamp, kind, text = line.split(" ", 2)
        if kind == category:
            out.append((float(stamp), text))
    return out


def gpio_writes(sim, pin):
    """(time, level) of every write to one GPIO pin of the simulated board."""
    prefix = f"mraa_gpio_write {pin} "
    return [(t, int(text[len(prefix):].split()[0])) for t, text in sim_calls(sim) if text.startswith(prefix)]
