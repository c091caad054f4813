"""The line-laser runtime inside the real daemon on the simulated head: camera
start-up, the live stream on port 8080, the laser-time row, and the way down
with and without a camera."""

import contextlib
import json
import os
import socket
import sqlite3
import subprocess
import time
import unittest

from brontal_test import BUILD_DIR, Daemon, fresh_workspace, gpio_writes, require_namespace
from rpc_client import SofClient

NOT_FOUND = "The camera device was not found\uff01"


def sim_dir(tag, description):
    path = os.path.join(os.path.dirname(fresh_workspace(tag)), "sim")
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "description.json"), "w") as f:
        json.dump(description, f)
    return path


LED_PINS = {"YELLOW": 40, "GREEN": 15, "RED": 13}


def factory_calibrate(ws):
    subprocess.run([os.path.join(BUILD_DIR, "platform", "sim", "tools", "sim_factory_calibration"), ws],
                   check=True)


@contextlib.contextmanager
def detecting_daemon(tag, ws, sim, calibrated=True):
    """The daemon serving with its laser on and, when calibrated, a first
    detection made; the laser is off and the daemon stopped with status 0
    at the end."""
    with Daemon(env={"BRONTAL_WS": ws, "BRONTAL_SIM": sim}, name=tag) as d:
        d.wait_started()
        d.wait_log(r"Thread start: ")
        d.wait_port(30200)
        with SofClient() as rpc:
            assert rpc.call("VisionLineLaser.openLaser", {"enable": True})["result"] == 0
            if calibrated:
                d.wait_for(lambda: rpc.call("VisionLineLaser.getDetectIsOk")["result"] == 1, timeout=20,
                           what="a detection")
            yield d, rpc
            rpc.call("VisionLineLaser.openLaser", {"enable": False})
        assert d.stop(timeout=10) == 0


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class LineLaserDaemon(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_no_camera_serves_on_and_stops(self):
        ws = fresh_workspace("nocam")
        env = {"BRONTAL_WS": ws, "BRONTAL_SIM": sim_dir("nocam", {"cameras": []})}
        with Daemon(env=env) as d:
            d.wait_started()
            d.wait_log(NOT_FOUND)
            self.assertEqual(d.stop(timeout=10), 0)
            log = d.log()
            self.assertEqual(log.count(NOT_FOUND), 1, log)
            self.assertIn("WARNING Brontal", log[log.index(NOT_FOUND) - 200:log.index(NOT_FOUND)])
            self.assertNotIn("Thread start:", log)
            self.assertFalse(port_open(8080))
            rows = sqlite3.connect(os.path.join(ws, "db", "brontal.db")).execute(
                "SELECT Item, Total FROM LineLaser").fetchall()
            self.assertEqual(rows, [("LaserTime", "0")])

    def test_default_camera_streams_and_stops(self):
        ws = fresh_workspace("onecam")
        with Daemon(env={"BRONTAL_WS": ws, "BRONTAL_SIM": None}) as d:
            d.wait_started()
            d.wait_log(r"The camera .+ was successfully loaded\.")
            d.wait_log(r"The camera .+ was successfully acquisition\.")
            d.wait_log(r"Thread start: ")
            d.wait_port(8080)
            jpeg = subprocess.run(
                ["curl", "-s", "--http1.0", "--max-time", "10", "http://127.0.0.1:8080/stream/?action=snapshot"],
                check=True, capture_output=True).stdout
            self.assertGreater(len(jpeg), 1000)
            self.assertEqual(jpeg[:2], b"\xff\xd8")
            self.assertEqual(jpeg[-2:], b"\xff\xd9")
            self.assertEqual(d.stop(timeout=10), 0)
            log = d.log()
            self.assertIn("Thread exit: ", log)
            self.assertLess(log.index("Brontal server stop."), log.index("Thread exit: "))

    def test_detection_state_drives_the_status_leds(self):
        # Calibrated, the default scene's seam is found and GREEN blinks; a
        # fresh work space knows no laser plane, so nothing is found and RED
        # blinks. Either way YELLOW stays dark while the laser is on.
        for tag, calibrated, lit, detect_ok in (("green", True, "GREEN", 1), ("red", False, "RED", 0)):
            with self.subTest(tag):
                ws = fresh_workspace(tag)
                if calibrated:
                    factory_calibrate(ws)
                sim = sim_dir(tag, {})
                with detecting_daemon(tag, ws, sim, calibrated) as (d, rpc):
                    on = time.monotonic()
                    pin = LED_PINS[lit]
                    # Three lit phases after the switch, each followed by a dark one.
                    d.wait_for(lambda: [v for t, v in gpio_writes(sim, pin) if t > on].count(0) >= 3,
                               timeout=20, what=f"{lit} blinking")
                    self.assertEqual(rpc.call("VisionLineLaser.getDetectIsOk")["result"], detect_ok)
                    off = time.monotonic()
                seen = {colour: [v for t, v in gpio_writes(sim, p) if on < t < off] for colour, p in LED_PINS.items()}
                # Each cycle drives all three dark, then lights one.
                self.assertGreaterEqual(seen[lit].count(0), 3, seen)
                self.assertTrue(all(a != b for a, b in zip(seen[lit], seen[lit][1:])), seen)
                for colour in LED_PINS:
                    if colour != lit:
                        self.assertEqual(set(seen[colour]), {1}, f"{colour}: {seen}")

    def test_detects_the_seam_of_the_scene_it_is_given(self):
        # A fillet away from the default one (off the axis, nearer, tilted
        # about its seam): the daemon's target is that scene's root, which
        # the simulation writes beside its description.
        tag = "offset"
        ws = fresh_workspace(tag)
        factory_calibrate(ws)
        sim = sim_dir(tag, {"scene": {"joint": {"type": "fillet", "pose": [9.0, 0, 137, 180, 13, 0]}}})
        with detecting_daemon(tag, ws, sim) as (_, rpc):
            target = rpc.call("VisionLineLaser.getWeldTarget")["result"]
        with open(os.path.join(sim, "truth.json")) as f:
            truth = json.load(f)["target"]
        self.assertGreater(sum((a - b) ** 2 for a, b in zip(truth, [0, 0, 150])) ** 0.5, 5.0, truth)
        self.assertEqual(len(target), 6)
        for k in range(3):
            self.assertAlmostEqual(target[k], truth[k], delta=0.1, msg=f"axis {k}: {target} vs {truth}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
