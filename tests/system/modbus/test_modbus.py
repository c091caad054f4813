"""The Modbus TCP slave of the real daemon, driven by real Modbus clients."""

import os
import socket
import subprocess
import time
import unittest

from brontal_test import BUILD_DIR, Daemon, fresh_workspace, require_namespace
from modbus_client import UNIT, ModbusClient, s16

class ModbusSlave(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def start_daemon(self, tag):
        # The simulated head's factory calibration: targets in millimetres.
        ws = fresh_workspace(tag)
        subprocess.run([os.path.join(BUILD_DIR, "platform", "sim", "tools", "sim_factory_calibration"), ws],
                       check=True)
        d = Daemon("LineLaser", env={"BRONTAL_WS": ws}).start()
        self.addCleanup(d.__exit__, None, None, None)
        d.wait_port(502)
        return d

    def test_register_map(self):
        d = self.start_daemon("map")
        c = ModbusClient()
        self.addCleanup(c.close)

        info = c.read(0, 13)
        self.assertEqual(info[0], 1)
        self.assertEqual(info[12], 1)
        self.assertEqual(info[1:10], [0] * 9)
        self.assertIn("New connection from 127.0.0.1:", d.stdout())

        # Laser switch: acted upon at the next request, then read back.
        self.assertEqual(c.read(200, 1)[0], 0)
        c.write(200, 1)
        c.poll_until(200, lambda v: v == 1)
        # Detection with the laser on finds the default scene's seam, 150 mm
        # straight ahead of the sensor, in hundredths of a millimetre.
        c.poll_until(201, lambda v: v == 1, timeout=20)
        target = [s16(v) / 100.0 for v in c.read(300, 3)]
        self.assertAlmostEqual(target[0], 0.0, delta=0.1)
        self.assertAlmostEqual(target[1], 0.0, delta=0.1)
        self.assertAlmostEqual(target[2], 150.0, delta=0.1)

        # The request after the switch-off's write switches the laser off; its
        # own reply already says the target is no longer current, and the
        # target stays while the laser is off.
        c.write(200, 0)
        self.assertEqual(c.read(200, 2), [0, 0])
        for _ in range(3):
            kept = [s16(v) / 100.0 for v in c.read(300, 3)]
            self.assertAlmostEqual(kept[2], target[2], delta=0.1)
        c.write(200, 1)
        c.poll_until(201, lambda v: v == 1, timeout=20)

        # Job and exposure read back the runtime's state in one unit.
        c.write(202, 3)
        c.poll_until(202, lambda v: v == 3)
        c.write(203, 5000)
        c.poll_until(203, lambda v: v == 5000)

        # Laser on-time in hours, minutes, seconds.
        hms = c.read(500, 3)
        self.assertLess(hms[1], 60)
        self.assertLess(hms[2], 60)

        c.write(200, 0)
        c.poll_until(200, lambda v: v == 0)
        c.poll_until(201, lambda v: v == 0)  # laser off clears the flag

        # Addresses outside the mapping get an exception reply; the slave serves on.
        rr = c.c.read_holding_registers(4999, 2, slave=UNIT)
        self.assertTrue(rr.isError())
        self.assertEqual(c.read(0, 1), [1])

        # mbpoll as a second, independent client (one-shot, zero-based).
        out = subprocess.run(["mbpoll", "-m", "tcp", "-a", str(UNIT), "-0", "-r", "0", "-c", "1", "-1",
                              "127.0.0.1"], capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertRegex(out.stdout, r"\[0\]:\s+1\b")

        start = time.monotonic()
        self.assertEqual(d.stop(timeout=10), 0)
        log = d.log()
        self.assertIn("ModbusTCP server stopped successfully.", log)
        self.assertLess(time.monotonic() - start, 10)

    def test_busy_port_leaves_the_daemon_serving(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", 502))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        d = Daemon("LineLaser", env={"BRONTAL_WS": fresh_workspace("busy")}).start()
        self.addCleanup(d.__exit__, None, None, None)
        d.wait_log(r"ModbusTCP server unable to listen TCP connection")
        d.wait_port(30200)
        self.assertIsNone(d.proc.poll())
        self.assertEqual(d.stop(timeout=10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
