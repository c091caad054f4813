"""Saves that fail are reported as failures, through the real daemon over
JSON-RPC: with the work space's disk full (a small tmpfs filled up), with
the daemon's descriptors used up (its soft limit lowered to the lowest free
descriptor number) and with the job directory read-only. Afterwards the
daemon's job table and the files agree, and once space, descriptors or
write access are back the same operations succeed. Temporary files that a
kill during a save left behind are removed at start, and a photo cut short
by the daemon's death is never found under its name."""

import errno
import glob
import os
import resource
import signal
import time
import subprocess
import unittest

from brontal_test import Daemon, require_namespace
from rpc_client import JOB, SofClient

CHANGED_JOB = {"camera": dict(JOB["camera"], exposure=7777), "alg": dict(JOB["alg"], high=9)}


def job_file(ws, number):
    return os.path.join(ws, "job", f"job{number}.conf")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def listed_jobs(client):
    """{number: record} of getJobParameters."""
    return {number: record for number, record in client.call("VisionLineLaser.getJobParameters")["result"]}


def leftovers(ws):
    return [name for sub in ("job", "config") for name in os.listdir(os.path.join(ws, sub)) if ".brontal-tmp." in name]


def fill(directory):
    """Writes one file until the file system has no page left."""
    path = os.path.join(directory, "filler")
    chunk = b"\0" * 65536
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                f.write(chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                break
    for size in (4096, 1):  # the last partial chunk
        try:
            with open(path, "ab", buffering=0) as f:
                while True:
                    f.write(b"\0" * size)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
    return path


def lowest_free_descriptor(pid):
    used = {int(name) for name in os.listdir(f"/proc/{pid}/fd")}
    n = 0
    while n in used:
        n += 1
    return n


class DescriptorsUsedUp:
    """Lowers the daemon's soft descriptor limit to its lowest free descriptor
    number, so that every open() of any of its threads fails with EMFILE until
    the limit is given back."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        self.saved = resource.prlimit(self.pid, resource.RLIMIT_NOFILE)
        # A descriptor the daemon opens for a moment while the limit is set
        # would leave a gap below it: set again until none is left.
        for _ in range(100):
            low = lowest_free_descriptor(self.pid)
            resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (low, self.saved[1]))
            if lowest_free_descriptor(self.pid) >= low:
                return self
        raise AssertionError("the daemon's descriptors kept changing")

    def __exit__(self, *exc):
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, self.saved)
        return False


class SaveFailures(unittest.TestCase):
    def setUp(self):
        require_namespace(self)
        self.base = os.path.join(os.environ["BRONTAL_TEST_DIR"], self.id().rsplit(".", 1)[-1])
        self.ws = os.path.join(self.base, "ws")
        os.makedirs(self.ws)
        self.mounts = []

    def tearDown(self):
        for path in reversed(self.mounts):
            subprocess.run(["umount", "-l", path], check=False)

    def mount(self, *args):
        subprocess.run(["mount", *args], check=True)
        self.mounts.append(args[-1])

    def start(self):
        daemon = Daemon("LineLaser", env={"BRONTAL_WS": self.ws}, name=os.path.basename(self.base)).start()
        self.addCleanup(daemon.__exit__)
        daemon.wait_started()
        daemon.wait_port(30200)
        return daemon

    def store_first(self, c):
        """Job 1 and the serial number A1, saved while saving works."""
        self.assertEqual(c.call("VisionLineLaser.addJobParameter", [1, JOB])["result"], 0)
        self.assertEqual(c.call("SensorControl.setSerialNumber", ["A1"])["result"], 0)
        return read(job_file(self.ws, 1))

    def check_failed_saves(self, daemon, c, job1):
        """The saves that must fail now: a new job, a changed job, a new serial
        number; each an Error line and a failure result, nothing half done."""
        self.assertEqual(c.call("VisionLineLaser.addJobParameter", [3, JOB])["result"], -1)
        self.assertEqual(c.call("VisionLineLaser.addJobParameter", [1, CHANGED_JOB])["result"], -1)
        self.assertEqual(c.call("SensorControl.setSerialNumber", ["B2"])["result"], -1)
        daemon.wait_log(r"ERROR.* Add Job 3 failed, \S+/job/job3\.conf not saved: ")
        daemon.wait_log(r"ERROR.* Add Job 1 failed, \S+/job/job1\.conf not saved: ")
        daemon.wait_log(r"ERROR.* setSerialNumber:B2 failed, the serial number is not stored")
        self.assertNotIn("Add Job 3 successfull", daemon.log())
        self.assertFalse(os.path.exists(job_file(self.ws, 3)))
        self.assertEqual(read(job_file(self.ws, 1)), job1)
        self.assertEqual(leftovers(self.ws), [])

    def check_after(self, c, serial):
        """Saving works again; the table held neither the failed new job nor
        the failed change."""
        jobs = listed_jobs(c)
        self.assertEqual(sorted(jobs), [1])
        self.assertEqual(jobs[1]["camera"]["exposure"], JOB["camera"]["exposure"])
        self.assertEqual(c.call("SensorControl.getSerialNumber")["result"], serial)
        self.assertEqual(c.call("VisionLineLaser.addJobParameter", [3, JOB])["result"], 0)
        self.assertEqual(c.call("SensorControl.setSerialNumber", ["C3"])["result"], 0)
        self.assertEqual(c.call("SensorControl.getSerialNumber")["result"], "C3")
        self.assertTrue(os.path.exists(job_file(self.ws, 3)))

    def test_disk_full(self):
        self.mount("-t", "tmpfs", "-o", "size=1m", "tmpfs", self.ws)
        # The log stays readable on a disk of its own.
        os.makedirs(os.path.join(self.ws, "log"))
        os.makedirs(os.path.join(self.base, "log"))
        self.mount("--bind", os.path.join(self.base, "log"), os.path.join(self.ws, "log"))
        daemon = self.start()
        with SofClient() as c:
            job1 = self.store_first(c)
            filler = fill(self.ws)
            self.check_failed_saves(daemon, c, job1)
            self.assertEqual(listed_jobs(c)[1]["camera"]["exposure"], JOB["camera"]["exposure"])
            self.assertEqual(c.call("SensorControl.getSerialNumber")["result"], "A1")
            os.remove(filler)
            self.check_after(c, "A1")
        self.assertEqual(daemon.stop(timeout=20), 0, daemon.stderr())

    def test_descriptors_used_up(self):
        daemon = self.start()
        pid = daemon.proc.pid
        with SofClient() as c:
            job1 = self.store_first(c)
            # A job stored before this run: not in the table until read.
            with open(job_file(self.ws, 5), "wb") as f:
                f.write(job1.replace(b'"id": 1', b'"id": 5'))
            with DescriptorsUsedUp(pid):
                self.check_failed_saves(daemon, c, job1)
                # Its file cannot be read now: activating job 5 would apply
                # the defaults in its place.
                self.assertEqual(c.call("VisionLineLaser.activeJobParameter", [5])["result"], -1)
                self.assertEqual(c.call("VisionLineLaser.getActiveJob")["result"], 0)
                daemon.wait_log(r"ERROR.* Active job 5 failed, \S+/job/job5\.conf could not be read")
                # The listing cannot read the directory: an error, not a
                # short list.
                reply = c.call("VisionLineLaser.getJobParameters")
                self.assertEqual(reply.get("error", {}).get("code"), -32603, reply)
                daemon.wait_log(r"ERROR.* Job directory \S+/job cannot be read: ")
                # The database file is open since the start: reading needs no
                # new descriptor.
                self.assertEqual(c.call("SensorControl.getSerialNumber")["result"], "A1")
            self.assertEqual(c.call("VisionLineLaser.activeJobParameter", [5])["result"], 0)
            self.assertEqual(c.call("VisionLineLaser.getActiveJob")["result"], 5)
            self.assertEqual(c.call("VisionLineLaser.removeJobParameter", [5])["result"], 0)
            self.check_after(c, "A1")
        self.assertEqual(daemon.stop(timeout=20), 0, daemon.stderr())

    def test_read_only_job_directory(self):
        daemon = self.start()
        job_dir = os.path.join(self.ws, "job")
        with SofClient() as c:
            job1 = self.store_first(c)
            self.assertEqual(c.call("VisionLineLaser.addJobParameter", [2, JOB])["result"], 0)
            self.mount("--bind", job_dir, job_dir)
            subprocess.run(["mount", "-o", "remount,ro,bind", job_dir], check=True)
            # Files that cannot be removed keep their jobs; removing all is no
            # success while files stay.
            self.assertEqual(c.call("VisionLineLaser.removeJobParameter", [1])["result"], -3)
            daemon.wait_log(r"ERROR.* Remove Job 1 failed, \S+/job/job1\.conf could not be removed: Read-only")
            self.assertEqual(c.call("VisionLineLaser.removeJobParameter", [0])["result"], -3)
            daemon.wait_log(r"ERROR.* Remove job2\.conf failed: Read-only file system")
            self.assertEqual(c.call("VisionLineLaser.addJobParameter", [4, JOB])["result"], -1)
            self.assertEqual(sorted(listed_jobs(c)), [1, 2])
            self.assertEqual(read(job_file(self.ws, 1)), job1)
            subprocess.run(["umount", job_dir], check=True)
            self.mounts.remove(job_dir)
            # The table still holds job 1: removing it works now.
            self.assertEqual(c.call("VisionLineLaser.removeJobParameter", [1])["result"], 0)
            self.assertFalse(os.path.exists(job_file(self.ws, 1)))
            self.assertEqual(c.call("VisionLineLaser.removeJobParameter", [0])["result"], 0)
            self.assertEqual(listed_jobs(c), {})
        self.assertEqual(daemon.stop(timeout=20), 0, daemon.stderr())

    def test_unfinished_saves_are_removed_at_start(self):
        for sub in ("job", "config"):
            os.makedirs(os.path.join(self.ws, sub))
        run = ".brontal-tmp.41-0123456789abcdef."
        left = {"job/.job3.conf" + run + "1": True, "config/.handeye.json" + run + "2": True,
                "job/job3.conf": False, "config/handeye.json": False, "job/.notes" + run + "3": False,
                "job/job4.conf.tmp.41.1": False}
        for name in left:
            with open(os.path.join(self.ws, name), "w") as f:
                f.write("{}")
        os.makedirs(os.path.join(self.ws, "config", ".light_plane.json" + run + "4"))
        daemon = self.start()
        for name, removed in left.items():
            self.assertEqual(os.path.exists(os.path.join(self.ws, name)), not removed, name)
        self.assertTrue(os.path.isdir(os.path.join(self.ws, "config", ".light_plane.json" + run + "4")))
        log = daemon.log()
        self.assertIn("Removed the unfinished save " + os.path.join(self.ws, "job/.job3.conf" + run + "1"), log)
        self.assertIn("Removed the unfinished save " + os.path.join(self.ws, "config/.handeye.json" + run + "2"), log)
        self.assertEqual(daemon.stop(timeout=20), 0, daemon.stderr())

    def test_photo_cut_by_the_daemons_death_is_never_under_its_name(self):
        """The daemon dies in the middle of a photo: its file-size limit,
        lowered while it runs, ends it (SIGXFSZ) once the photo's file
        reaches that size. Under the photo's name there is nothing; beside
        it the cut temporary file, which the next start removes."""
        daemon = self.start()
        daemon.wait_log(r"The camera .+ was successfully acquisition\.", timeout=30)
        photos = lambda: sorted(glob.glob(os.path.join(self.ws, "data", "*", "image_*.bmp")) +
                                glob.glob(os.path.join(self.ws, "data", "*", ".image_*.bmp.*")))
        with SofClient() as c:
            # A whole photo first: the camera's frames have come.
            deadline = time.monotonic() + 60
            while c.call("VisionLineLaser.takePhoto")["result"] != 0:
                if "Not enough Storage space" in daemon.log():
                    self.skipTest("the root file system has less than 10 % free: no photo is taken")
                self.assertLess(time.monotonic(), deadline, "no photo within 60 s")
                time.sleep(0.1)
            [whole] = photos()
            size = os.path.getsize(whole)
            self.assertGreater(size, 100000)
            cut = size // 2
            resource.prlimit(daemon.proc.pid, resource.RLIMIT_FSIZE, (cut, cut))
            try:
                c.call("VisionLineLaser.takePhoto")
            except (OSError, AttributeError):
                pass  # the connection ends with the daemon, unanswered
        self.assertEqual(daemon.wait_exit(timeout=30), -signal.SIGXFSZ)
        names = [os.path.basename(p) for p in photos()]
        self.assertEqual(len(names), 2, names)
        self.assertIn(os.path.basename(whole), names)
        [temporary] = [p for p in photos() if p != whole]
        self.assertRegex(os.path.basename(temporary), r"^\.image_\d+\.\d{3}\.bmp\.brontal-tmp\.\d+-[0-9a-f]{16}\.\d+$")
        self.assertEqual(os.path.getsize(temporary), cut)

        again = self.start()
        self.assertEqual(photos(), [whole])
        self.assertEqual(os.path.getsize(whole), size)
        self.assertIn("Removed the unfinished save " + temporary, again.log())
        self.assertEqual(again.stop(timeout=20), 0, again.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
