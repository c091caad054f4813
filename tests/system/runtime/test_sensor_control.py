"""System management with the daemon's own directories (private to the
namespace runner): signed packs in /root/Downloads, archives in
/root/brontal_ws, the reboot, the serial number in the real database file.
Packs are signed with the openssl command-line tool, as the README says."""

import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from brontal_test import BUILD_DIR, Daemon, fresh_workspace, require_namespace
from file_transfer_peers import send_part_of_an_upload, upload_progress, upload_temps

CLI = os.path.join(BUILD_DIR, "tests", "system", "runtime", "sensor_control_cli")
DOWNLOADS = "/root/Downloads/"


def call(op, arg=None, env=None):
    args = [CLI, op] + ([arg] if arg is not None else [])
    done = subprocess.run(args, capture_output=True, text=True, timeout=60, env=env)
    match = re.search(r"^result: (.*)$", done.stderr, re.M)
    assert match, done.stderr
    return match.group(1), done.stdout


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)


class Packs(unittest.TestCase):
    def setUp(self):
        require_namespace(self)
        self.test_dir = os.environ["BRONTAL_TEST_DIR"]
        self.ws = os.environ["BRONTAL_WS"]
        self.marker = os.path.join(self.test_dir, "pack.marker")
        self.key = os.path.join(self.test_dir, "signing.pem")
        if not os.path.exists(self.key):
            openssl("genpkey", "-algorithm", "ed25519", "-out", self.key)
        os.makedirs(os.path.join(self.ws, "config"), exist_ok=True)
        self.public_key = os.path.join(self.ws, "config", "pack_public_key.pem")
        openssl("pkey", "-in", self.key, "-pubout", "-out", self.public_key)

    def pack(self, name, status, signed=True, key=None):
        path = DOWNLOADS + name
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\necho \"$1\" >> '{self.marker}'\nexit {status}\n")
        if signed:
            openssl("pkeyutl", "-sign", "-inkey", key or self.key, "-rawin", "-in", path, "-out", path + ".sig")
        return path

    def ran(self):
        if not os.path.exists(self.marker):
            return ""
        with open(self.marker) as f:
            content = f.read()
        os.remove(self.marker)
        return content

    def test_signed_unsigned_and_hostile_names(self):
        other = os.path.join(self.test_dir, "other.pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", other)
        self.pack("ok.run", 0)
        self.pack("three.run", 3)
        self.pack("unsigned.run", 0, signed=False)
        self.pack("foreign.run", 0, key=other)
        self.pack("a;touch pwned.run", 0)
        cases = [
            ("ok.run", "0", "install\n"),
            ("three.run", "-1", "install\n"),
            ("missing.run", "-1", ""),
            ("unsigned.run", "-1", ""),
            ("foreign.run", "-1", ""),
            ("a;touch pwned.run", "0", "install\n"),
            ("$(touch pwned).run", "-1", ""),
            ("../root/Downloads/ok.run", "-1", ""),
        ]
        for name, result, marker in cases:
            with self.subTest(name=name):
                self.assertEqual(call("installPack", name)[0], result)
                self.assertEqual(self.ran(), marker)
        self.assertEqual(call("uninstallPack", "ok.run")[0], "0")
        self.assertEqual(self.ran(), "uninstall\n")
        for where in (DOWNLOADS, "/root/", self.test_dir + "/", os.getcwd() + "/"):
            self.assertFalse(os.path.exists(where + "pwned"), where)
        listed = call("getPackList")[0].rstrip(",").split(",")
        self.assertEqual(sorted(listed), sorted(["ok.run", "three.run", "unsigned.run", "foreign.run",
                                                 "a;touch pwned.run"]))

    def test_a_cut_off_upload_over_a_pack_keeps_the_signed_pack(self):
        """An upload of the same name over the daemon's file-transfer port
        that ends part-way leaves the signed pack to install."""
        path = self.pack("cut.run", 0)
        self.addCleanup(lambda: [os.remove(p) for p in (path, path + ".sig")])
        unsigned = b"#!/bin/sh\necho unsigned\n"
        with Daemon(env={"BRONTAL_WS": fresh_workspace("packs-daemon")}, name="packs-daemon") as d:
            d.wait_port(30205)
            d.wait_port(30200)
            with socket.create_connection(("127.0.0.1", 30205), timeout=10) as s:
                send_part_of_an_upload(d, s, "cut.run", 100000, unsigned + b"#" * (4983 - len(unsigned)))
            d.wait_for(lambda: upload_progress("cut.run") == -0.1, what="the end of the upload")
            self.assertEqual(d.stop(), 0)
        self.assertEqual(upload_temps(), [])
        self.assertEqual(call("installPack", "cut.run")[0], "0")
        self.assertEqual(self.ran(), "install\n")

    def test_no_trusted_key(self):
        self.pack("ok.run", 0)
        os.remove(self.public_key)
        result, out = call("installPack", "ok.run")
        self.assertEqual(result, "-1")
        self.assertIn(f"Installation failed for: {DOWNLOADS}ok.run", out)
        self.assertEqual(self.ran(), "")


class Archives(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_archives_of_each_directory(self):
        ws = os.path.join(os.environ["BRONTAL_TEST_DIR"], "a ws with 'quotes\"")
        for sub in ("log", "job", "data"):
            os.makedirs(os.path.join(ws, sub), exist_ok=True)
            with open(os.path.join(ws, sub, f"{sub}.txt"), "w") as f:
                f.write(sub)
        os.makedirs("/root/brontal_ws", exist_ok=True)
        env = dict(os.environ, BRONTAL_WS=ws)
        for sub in ("log", "job", "data"):
            with self.subTest(sub=sub):
                self.assertEqual(call("compressFiles", sub, env=env)[0], "0")
                listing = subprocess.run(["tar", "-tzf", f"/root/brontal_ws/{sub}.tar.gz"], capture_output=True,
                                         text=True, check=True).stdout.split()
                self.assertIn(f"./{sub}/{sub}.txt", listing)
        self.assertEqual(call("compressFiles", "other", env=env)[0], "0")
        self.assertFalse(os.path.exists("/root/brontal_ws/other.tar.gz"))
        shutil.rmtree("/root/brontal_ws")
        self.assertNotEqual(call("compressFiles", "job", env=env)[0], "0")


class SerialNumber(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_stored_in_the_database_file(self):
        db = os.path.join(os.environ["BRONTAL_WS"], "db", "brontal.db")
        self.assertEqual(call("getSerialNumber")[0], "")
        self.assertEqual(call("setSerialNumber", "A1")[0], "0")
        self.assertEqual(call("setSerialNumber", "B2")[0], "0")
        self.assertEqual(call("getSerialNumber")[0], "B2")
        rows = subprocess.run(["sqlite3", db, "SELECT Item, Value FROM SerialNumber"], capture_output=True,
                              text=True, check=True).stdout
        self.assertEqual(rows, "SN|B2\n")


class Reboot(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_the_reboot_follows_about_two_seconds_later(self):
        fake = shutil.which("reboot")
        # Never reach the machine's own reboot.
        self.assertTrue(fake and fake.startswith(os.path.dirname(os.path.dirname(__file__))), fake)
        marker = os.path.join(os.environ["BRONTAL_TEST_DIR"], "reboot.marker")
        result, _ = call("reboot")
        returned = time.time()
        self.assertEqual(result, "0")
        self.assertFalse(os.path.exists(marker))
        deadline = time.monotonic() + 15
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.1)
        with open(marker) as f:
            rebooted = float(f.read())
        self.assertGreater(rebooted - returned, 1.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
