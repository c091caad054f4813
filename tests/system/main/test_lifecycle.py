"""Start-up, banner and shutdown of the real daemon."""

import os
import re
import signal
import socket
import subprocess
import time
import unittest

from brontal_test import Daemon, fresh_workspace, require_namespace

# Long enough for a machine at full load; a stop that hangs never ends.
STOP_DEADLINE = 60

# The lines a start-up logs, in the order they come in each mode.
START_UP_LINES = {
    "LineLaser": [
        r"Brontal device is : ",
        r"Http upload server startup\.",
        r"Start line laser sensor",
        r"Directory created: .*/job",
        r"The camera .* was successfully loaded\.",
        r"Thread start: ",
        r"The camera .* was successfully acquisition\.",
        r"Socket rpc server startup\.",
        r"Websocket rpc server startup\.",
        r"ModbusTCP server start listening port 502",
        r"ModbusTCP server started successfully\.",
        r"Modbus thread set cpu 0 affinity",
        r"Device init successed!",
    ],
    "3D_StructLight": [
        r"Brontal device is : ",
        r"Http upload server startup\.",
    ],
}

BANNER = [
    r"INFO Brontal - main\.cpp:\d+ ={55}$",
    r"INFO Brontal - main\.cpp:\d+ Brontal server 0\.2\.2 - [0-9a-f]{8} start\.$",
    r"INFO Brontal - main\.cpp:\d+ The current version is compiled at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d $",
    r"INFO Brontal - main\.cpp:\d+ Brontal device is : {mode}\.$",
]


class Lifecycle(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_each_signal_stops_with_status_0_and_the_stop_lines_in_order(self):
        for mode in ("LineLaser", "3D_StructLight"):
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                with self.subTest(mode=mode, sig=sig.name):
                    ws = fresh_workspace(f"sig-{mode}-{sig.name}")
                    with Daemon(mode, env={"BRONTAL_WS": ws}) as d:
                        d.wait_started()
                        self.assertEqual(d.stop(sig, timeout=STOP_DEADLINE), 0)
                        log = d.log()
                        received = log.find(f"Brontal Received exit signal: {int(sig)}\n")
                        stopped = log.find("Brontal server stop.\n")
                        self.assertGreaterEqual(received, 0, log)
                        self.assertGreater(stopped, received, log)

    def test_banner(self):
        for mode in ("LineLaser", "3D_StructLight"):
            with self.subTest(mode=mode):
                ws = fresh_workspace(f"banner-{mode}")
                with Daemon(mode, env={"BRONTAL_WS": ws}) as d:
                    d.wait_started()
                    d.stop()
                    lines = d.log().splitlines()
                    first = next(i for i, l in enumerate(lines) if re.search(r"={55}$", l))
                    for offset, pattern in enumerate(BANNER):
                        self.assertRegex(lines[first + offset], pattern.replace("{mode}", mode))
                    self.assertRegex(lines[first],
                                     r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[\d+\] INFO Brontal - ")
                    out = d.stdout()
                    for sub in ("config", "log", "db"):
                        self.assertIn(f'Directory created: "{ws}/{sub}/"', out)

    def test_second_start_creates_nothing(self):
        ws = fresh_workspace("restart")
        for run in range(2):
            with Daemon(env={"BRONTAL_WS": ws}, name=f"run{run}") as d:
                d.wait_started()
                self.assertEqual(d.stop(), 0)
                self.assertEqual("Directory created" in d.stdout(), run == 0)

    def test_signal_during_start_up_never_hangs(self):
        for i in range(20):
            with self.subTest(round=i):
                ws = fresh_workspace(f"early-{i}")
                with Daemon(env={"BRONTAL_WS": ws}, name=f"early{i}") as d:
                    time.sleep(i * 0.05 / 19)
                    d.signal(signal.SIGTERM)
                    # Killed by the signal before the handler exists, or an orderly 0.
                    self.assertIn(d.wait_exit(timeout=10), (0, -signal.SIGTERM))

    def test_signal_after_each_start_up_line_stops_in_order(self):
        # Whatever the start-up has reached when the signal comes (a server
        # not yet running its loop, the camera drawing its first frame, the
        # detection thread just started), the stop ends with status 0.
        signals = (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGHUP)
        for mode, lines in START_UP_LINES.items():
            for i, line in enumerate(lines):
                sig = signals[i % len(signals)]
                with self.subTest(mode=mode, after=line, sig=sig.name):
                    ws = fresh_workspace(f"after-{mode}-{i}")
                    with Daemon(mode, env={"BRONTAL_WS": ws}, name=f"after-{mode}-{i}") as d:
                        d.wait_log(line, timeout=60)
                        self.assertEqual(d.stop(sig, timeout=STOP_DEADLINE), 0, d.log())
                        log = d.log()
                        received = log.find(f"Brontal Received exit signal: {int(sig)}\n")
                        self.assertGreaterEqual(received, 0, log)
                        self.assertGreater(log.find("Brontal server stop.\n"), received, log)

    def test_relative_workspace_is_made_absolute(self):
        base = os.path.dirname(fresh_workspace("rel"))
        os.makedirs(base, exist_ok=True)
        d = Daemon(env={"BRONTAL_WS": "rel/ws"})
        d.workdir = base
        with d:
            d.env["BRONTAL_WS"] = os.path.join(base, "rel", "ws")
            d.wait_started()
            self.assertEqual(d.stop(), 0)
        self.assertTrue(os.path.isfile(os.path.join(base, "rel", "ws", "log", "brontal.log")))

    def test_home_workspace(self):
        home = os.path.dirname(fresh_workspace("home"))
        with Daemon(env={"BRONTAL_WS": None, "HOME": home}) as d:
            d.env["BRONTAL_WS"] = os.path.join(home, "brontal_ws")
            d.wait_started()
            self.assertEqual(d.stop(), 0)

    def test_threads_are_told_apart_by_name(self):
        # Names longer than the system's 15 characters are cut, not refused.
        servers = {"BRONTAL", "Http upload Ser", "RPC Server", "Websocket Serve", "MODBUS_SLAVE"}
        # The line-laser log names the thread as the system shows it.
        for mode, detect, logged in (("LineLaser", "LINE_LASER_VISION_DETECT", "LINE_LASER_VISI"),
                                     ("3D_StructLight", "3D_VISION_DETECT", "3D_VISION_DETECT")):
            with self.subTest(mode=mode):
                ws = fresh_workspace(f"threads-{mode}")
                with Daemon(mode, env={"BRONTAL_WS": ws}) as d:
                    d.wait_log(rf"Thread start: {logged}\n")
                    d.wait_log(r"Websocket rpc server startup\.")
                    d.wait_log(r"Modbus thread set cpu 0 affinity")
                    want = servers | {detect[:15]}

                    def names():
                        task = f"/proc/{d.proc.pid}/task"
                        found = set()
                        for tid in os.listdir(task):
                            try:
                                with open(os.path.join(task, tid, "comm")) as f:
                                    found.add(f.read().strip())
                            except FileNotFoundError:
                                pass  # a thread that ended meanwhile
                        return found

                    d.wait_for(lambda: want <= names(), timeout=30, what=f"threads {sorted(want)}")
                    self.assertEqual(d.stop(timeout=STOP_DEADLINE), 0)

    def test_start_up_failures_reach_the_log_file(self):
        # What stopped the start is in the log file, not only on standard error.
        for port, server in ((30200, "JSON-RPC server"), (30201, "JSON-RPC WebSocket server"),
                             (30205, "file-transfer server")):
            with self.subTest(port=port):
                ws = fresh_workspace(f"taken-{port}")
                taken = socket.socket(socket.AF_INET6 if port == 30201 else socket.AF_INET)
                try:
                    taken.bind(("::" if port == 30201 else "0.0.0.0", port))
                    taken.listen()
                    with Daemon(env={"BRONTAL_WS": ws}, name=f"taken-{port}") as d:
                        self.assertNotEqual(d.wait_exit(timeout=STOP_DEADLINE), 0)
                        line = f"Cannot start the {server} on port {port}: "
                        self.assertIn(line, d.stderr())
                        self.assertRegex(d.log(), rf"ERROR Brontal - .*{re.escape(line)}.*in use")
                        # The stop says the start failed, not that a signal came.
                        self.assertIn("Brontal start failed: stopping what was started.", d.log())
                        self.assertNotIn("Received exit signal", d.log())
                        # What started is logged before the stop.
                        started = d.log().find("Http upload server startup.")
                        self.assertGreaterEqual(started, 0, d.log())
                        self.assertLess(started, d.log().find("Brontal server stop."), d.log())
                finally:
                    taken.close()

    def test_an_unwritable_work_space_is_in_the_log_file(self):
        # The work space is read-only but for its log directory.
        ws = fresh_workspace("readonly")
        os.makedirs(os.path.join(ws, "log"))
        mounts = [["mount", "--bind", ws, ws], ["mount", "-o", "remount,ro,bind", ws],
                  ["mount", "-t", "tmpfs", "tmpfs", os.path.join(ws, "log")]]
        for command in mounts:
            subprocess.run(command, check=True)
        try:
            with Daemon(env={"BRONTAL_WS": ws}, name="readonly") as d:
                d.wait_started()
                for sub in ("config", "db"):
                    line = f'Failed to create directory: "{ws}/{sub}/"'
                    self.assertIn(line, d.stderr())
                    self.assertRegex(d.log(), rf"ERROR Brontal - .*{re.escape(line)}")
                self.assertEqual(d.stop(timeout=STOP_DEADLINE), 0)
        finally:
            subprocess.run(["umount", os.path.join(ws, "log")], check=False)
            subprocess.run(["umount", ws], check=False)

    def test_bad_device_type_exits_255(self):
        ws = fresh_workspace("bad")
        with Daemon("bad", env={"BRONTAL_WS": ws}) as d:
            self.assertEqual(d.wait_exit(timeout=10), 255)
            self.assertIn("Device type Laser2D error!", d.log())
            self.assertNotIn("Brontal server stop.", d.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
