"""ipassign on a wire: datagrams from the host namespace, sent to the sensor's
eth0 address and to 255.255.255.255:30202, against the real program, with
the fakes `sudo` and `nmcli` (tests/system/fakes) standing in for the system's
commands. Runs only inside tests/system/nsrun."""

import json
import os
import socket
import subprocess
import time
import unittest

from brontal_test import BUILD_DIR
from sensor_net import SENSOR_ADDR, SensorNet, skip_reason

IPASSIGN = os.path.join(BUILD_DIR, "src", "ipassign", "ipassign")
PORT = 30202
# Generous: a loaded machine starts three Python fakes per command.
DEADLINE = 60

CONNECTION = "Wired connection 1"
DEFAULT_ADDRESS = "192.168.80.1"


def add(address):
    return ["con", "mod", CONNECTION, "+ipv4.addresses", address]


DHCP = ["con", "mod", CONNECTION, "ipv4.method", "auto"]
DOWN = ["con", "down", CONNECTION]
UP = ["con", "up", CONNECTION]


def added(address):
    """What a datagram that adds a valid address prints and runs."""
    return (["strtok:static_ip", f"static_ip:{address}", f"add static ip successful, addres: {address}"], [],
            [add(address), DOWN, UP])


SWITCHED = (["set dhcp", "set dhcp successful."], [], [DHCP, DOWN, UP])
IP_ERROR = (["strtok:static_ip", "ip error"], [], [])

MARKER = os.path.join(os.environ.get("BRONTAL_TEST_DIR", "/tmp"), "injected")

# datagram -> (stdout lines after "Received message: ...", stderr lines, nmcli argument vectors)
CASES = [
    (b"dhcp", (["strtok:dhcp"] + SWITCHED[0], [], SWITCHED[2])),
    (b"static_ip;192.168.1.20", added("192.168.1.20")),
    (b"foo;;dhcp", (["strtok:foo", "strtok:dhcp"] + SWITCHED[0], [], SWITCHED[2])),
    (b";;;dhcp;;", (["strtok:dhcp"] + SWITCHED[0], [], SWITCHED[2])),
    (b"dhcp;static_ip;10.0.0.2", (["strtok:dhcp"] + SWITCHED[0], [], SWITCHED[2])),
    (b"static_ip;10.0.0.2;dhcp", added("10.0.0.2")),
    (b"static_ip", IP_ERROR),
    (b"static_ip;", IP_ERROR),
    (b"static_ip;192.168.01.2", IP_ERROR),
    (b"static_ip;256.1.1.1", IP_ERROR),
    (b"static_ip;1.2.3", IP_ERROR),
    (b"static_ip;1.2.3.4.5", IP_ERROR),
    (b"static_ip;1..2.3", IP_ERROR),
    (b"static_ip;1.2.3.12345678901", IP_ERROR),
    (b"static_ip;1.2.3.4..", IP_ERROR),
    (b"static_ip;0.0.0.0", added("0.0.0.0")),
    (b"static_ip;1.2.3.4.", added("1.2.3.4.")),
    (b"static_ip;255.255.255.255", added("255.255.255.255")),
    (b"DHCP", (["strtok:DHCP"], [], [])),
    (b" dhcp", (["strtok: dhcp"], [], [])),
    (b"static_ip ;1.2.3.4", (["strtok:static_ip ", "strtok:1.2.3.4"], [], [])),
    (b"", ([], [], [])),
    (b"foo;bar", (["strtok:foo", "strtok:bar"], [], [])),
    # The text ends at its first zero byte.
    (b"dhcp\0static_ip;1.2.3.4", (["strtok:dhcp"] + SWITCHED[0], [], SWITCHED[2])),
    # Shell syntax never reaches a shell: an address with it is no address,
    # and a skipped token is only printed.
    (f"static_ip;1.2.3.4$(touch {MARKER})".encode(), IP_ERROR),
    (f"static_ip;1.2.3.4`touch {MARKER}`".encode(), IP_ERROR),
    (f'static_ip;1.2.3.4" && touch "{MARKER}'.encode(), IP_ERROR),
    (f"static_ip;1.2.3.4'; touch '{MARKER}".encode(), IP_ERROR),
    (f"static_ip;1.2.3.4\ntouch {MARKER}".encode(), IP_ERROR),
    (f"static_ip;1.2.3.4 && touch {MARKER}".encode(), IP_ERROR),
    (b"static_ip; 1.2.3.4", IP_ERROR),
    (b"static_ip;1.2.3.4 ", IP_ERROR),
    (f"static_ip;1.2.3.4;touch {MARKER}".encode(), added("1.2.3.4")),
    (f"$(touch {MARKER});dhcp".encode(), ([f"strtok:$(touch {MARKER})", "strtok:dhcp"] + SWITCHED[0], [],
                                            SWITCHED[2])),
]


def received(payload):
    """The "Received message" lines of a datagram's text, as a reader of
    standard output splits them."""
    text = payload.split(b"\0", 1)[0][:1023].decode()
    return ("Received message: " + text).split("\n")


class Ipassign:
    """One ipassign process with its own output files and fake logs."""

    count = 0

    def __init__(self, env=None):
        Ipassign.count += 1
        base = os.path.join(os.environ["BRONTAL_TEST_DIR"], f"ipassign{Ipassign.count}")
        os.makedirs(base)
        self.paths = {name: os.path.join(base, name) for name in ("stdout", "stderr", "nmcli.log", "sudo.log")}
        self.env = dict(os.environ, FAKE_NMCLI_LOG=self.paths["nmcli.log"], FAKE_SUDO_LOG=self.paths["sudo.log"])
        self.env.update(env or {})
        self.proc = None
        self.syncs = 0

    def start(self):
        self._out = open(self.paths["stdout"], "wb")
        self._err = open(self.paths["stderr"], "wb")
        self.proc = subprocess.Popen([IPASSIGN], stdout=self._out, stderr=self._err, env=self.env)
        return self

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._out.close()
        self._err.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def _read(self, name):
        try:
            with open(self.paths[name], "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def lines(self, name):
        text = self._read(name)
        return text.split("\n")[:-1] if text else []

    def nmcli(self):
        return [json.loads(line) for line in self.lines("nmcli.log")]

    def argvs(self):
        return [call["argv"] for call in self.nmcli()]

    def sudo_parents(self):
        return self.lines("sudo.log")

    def describe(self):
        return (f"--- stdout\n{self._read('stdout')}\n--- stderr\n{self._read('stderr')}\n"
                f"--- nmcli\n{self._read('nmcli.log')}")

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + DEADLINE
        while not predicate():
            if self.proc.poll() is not None and not predicate():
                raise AssertionError(f"ipassign exited ({self.proc.returncode}) while waiting for {what}\n"
                                     + self.describe())
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {DEADLINE}s waiting for {what}\n" + self.describe())
            time.sleep(0.02)

    def _seen(self, line, after=0):
        return line in self.lines("stdout")[after:]

    def wait_serving(self, sender):
        """Repeats a no-op datagram until one is handled (datagrams sent
        before the port is bound are lost), then sends one more and waits
        for it, so no repeat is still queued."""
        deadline = time.monotonic() + DEADLINE
        while not self._seen("Received message: hello"):
            if self.proc.poll() is not None:
                raise AssertionError(f"ipassign exited ({self.proc.returncode}) before serving\n" + self.describe())
            if time.monotonic() > deadline:
                raise AssertionError("ipassign never handled a datagram\n" + self.describe())
            sender.sendto(b"hello", (SENSOR_ADDR, PORT))
            time.sleep(0.1)
        self.sync(sender)

    def sync(self, sender):
        """Sends a no-op datagram and waits until it is handled: everything
        sent before it has been handled to its end. Returns the index of its
        line in standard output."""
        self.syncs += 1
        token = f"Received message: sync-{self.syncs}"
        sender.sendto(token.split(": ", 1)[1].encode(), (SENSOR_ADDR, PORT))
        self.wait_for(lambda: self._seen(token), token)
        return self.lines("stdout").index(token)

    def exchange(self, sender, payload, destination):
        """Sends one datagram; what it printed on each stream and the nmcli
        argument vectors it ran."""
        out0, err0, calls0 = len(self.lines("stdout")), len(self.lines("stderr")), len(self.nmcli())
        sender.sendto(payload, (destination, PORT))
        end = self.sync(sender)
        return self.lines("stdout")[out0:end], self.lines("stderr")[err0:], self.nmcli()[calls0:]


class IpassignTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.net = SensorNet().__enter__()
        cls.sender = cls.net.host_socket()
        cls.sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)

    @classmethod
    def tearDownClass(cls):
        cls.sender.close()
        cls.net.__exit__(None, None, None)

    def assert_default_applied(self, tool, stdout, stderr):
        self.assertEqual(tool.argvs()[:3], [add(DEFAULT_ADDRESS), DOWN, UP])
        self.assertEqual(tool.lines("stdout")[:len(stdout)], stdout)
        self.assertEqual(tool.lines("stderr")[:len(stderr)], stderr)

    def test_every_datagram_case_to_the_address_or_to_broadcast(self):
        with Ipassign() as tool:
            tool.wait_for(lambda: len(tool.nmcli()) >= 3, "the default address")
            tool.wait_serving(self.sender)
            self.assert_default_applied(tool, [f"add static ip successful, addres: {DEFAULT_ADDRESS}"], [])
            # The cases take turns: to eth0's address, then to every host.
            for i, (payload, (stdout, stderr, argvs)) in enumerate(CASES):
                destination = (SENSOR_ADDR, "255.255.255.255")[i % 2]
                with self.subTest(destination=destination, datagram=payload):
                    out, err, calls = tool.exchange(self.sender, payload, destination)
                    self.assertEqual(out, received(payload) + stdout)
                    self.assertEqual(err, stderr)
                    self.assertEqual([call["argv"] for call in calls], argvs)
                    # The service's socket stays its own.
                    self.assertEqual([call["sockets"] for call in calls], [[]] * len(calls))
            # Every command came straight from ipassign, with no shell between.
            parents = tool.sudo_parents()
            self.assertEqual(len(parents), len(tool.nmcli()))
            self.assertEqual(set(parents), {"ipassign"})
        self.assertFalse(os.path.exists(MARKER), "a probe reached a shell")

    def test_a_long_datagram_is_handled_as_its_first_1023_bytes(self):
        # Byte 1024 would turn the last token into "dhcpX".
        head = b"a" * 1018 + b";dhcp"
        payload = head + b"X" * (1500 - len(head))
        self.assertEqual(len(head), 1023)
        with Ipassign() as tool:
            tool.wait_serving(self.sender)
            out, err, calls = tool.exchange(self.sender, payload, SENSOR_ADDR)
        self.assertEqual(out, ["Received message: " + head.decode(), "strtok:" + "a" * 1018, "strtok:dhcp"]
                         + SWITCHED[0])
        self.assertEqual([call["argv"] for call in calls], [DHCP, DOWN, UP])

    def test_failing_commands_are_reported_and_the_connection_still_restarts(self):
        # A non-zero status, death by a signal, and a command that cannot be
        # started all count as failure.
        for env in ({"FAKE_NMCLI_EXIT_MOD": "3"}, {"FAKE_NMCLI_EXIT_MOD": "signal"}):
            with self.subTest(env=env), Ipassign(env) as tool:
                tool.wait_serving(self.sender)
                self.assert_default_applied(tool, [], ["add static ip failed !"])
                out, err, calls = tool.exchange(self.sender, b"dhcp", SENSOR_ADDR)
                self.assertEqual(out, ["Received message: dhcp", "strtok:dhcp", "set dhcp"])
                self.assertEqual(err, ["set dhcp failed!"])
                self.assertEqual([call["argv"] for call in calls], [DHCP, DOWN, UP])
                out, err, calls = tool.exchange(self.sender, b"static_ip;10.9.8.7", SENSOR_ADDR)
                self.assertEqual(out, ["Received message: static_ip;10.9.8.7", "strtok:static_ip",
                                       "static_ip:10.9.8.7"])
                self.assertEqual(err, ["add static ip failed !"])
                self.assertEqual([call["argv"] for call in calls], [add("10.9.8.7"), DOWN, UP])
        # Failures of the restart are not reported.
        with Ipassign({"FAKE_NMCLI_EXIT_DOWN": "1", "FAKE_NMCLI_EXIT_UP": "signal"}) as tool:
            tool.wait_serving(self.sender)
            out, err, calls = tool.exchange(self.sender, b"dhcp", SENSOR_ADDR)
            self.assertEqual(out[-1], "set dhcp successful.")
            self.assertEqual(err, [])
            self.assertEqual([call["argv"] for call in calls], [DHCP, DOWN, UP])
            self.assertEqual(tool.lines("stderr"), [])
        with Ipassign({"PATH": os.path.join(os.environ["BRONTAL_TEST_DIR"], "nothing-here")}) as tool:
            tool.wait_serving(self.sender)
            self.assertEqual(tool.lines("stderr"), ["add static ip failed !"])
            out, err, calls = tool.exchange(self.sender, b"dhcp", SENSOR_ADDR)
            self.assertEqual(err, ["set dhcp failed!"])
            self.assertEqual(calls, [])

    def test_a_taken_port_fails_after_the_default_address(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", PORT))
            tool = Ipassign().start()
            try:
                status = tool.proc.wait(timeout=DEADLINE)
            finally:
                tool.stop()
        self.assertEqual(status, 255, tool.describe())
        self.assertEqual(tool.lines("stderr"), ["Bind failed"])
        self.assertEqual(tool.lines("stdout"), [f"add static ip successful, addres: {DEFAULT_ADDRESS}"])
        self.assertEqual(tool.argvs(), [add(DEFAULT_ADDRESS), DOWN, UP])


if __name__ == "__main__":
    unittest.main(verbosity=2)
