"""The "Lap" method through the real daemon on the simulated head: a 3 mm lap
whose edge face the sensor does not see, its seam square to the stripe, seen
straight on and tilted about its seam. The target is the scene's root, which
the simulation writes beside its description."""

import json
import os
import unittest

from brontal_test import Daemon, fresh_workspace, require_namespace
from rpc_client import SofClient
import test_line_laser_daemon as line_laser

# Tilt about the seam (ry) with the seam along the sensor's y axis; each pose
# a little apart, so no two share a root.
POSES = {
    "straight": [0.0, 0, 150, 180, 0, 0],
    "tilt+10": [3.0, 0, 150, 180, 10, 0],
    "tilt-10": [-4.0, 0, 147, 180, -10, 0],
    "tilt+20": [5.0, 0, 154, 180, 20, 0],
    "tilt-20": [-6.0, 0, 145, 180, -20, 0],
}


def lap_target(tag, pose):
    """The daemon's target and the scene's root for a lap at `pose`."""
    ws = fresh_workspace(tag)
    line_laser.factory_calibrate(ws)
    sim = line_laser.sim_dir(tag, {"scene": {"joint": {"type": "lap", "thickness": 3, "pose": pose}}})
    with Daemon(env={"BRONTAL_WS": ws, "BRONTAL_SIM": sim}, name=tag) as d:
        d.wait_started()
        d.wait_log(r"Thread start: ")
        d.wait_port(30200)
        with SofClient() as rpc:
            # The method before the laser: every frame with a stripe is
            # detected as a lap, so the first detection is the lap's.
            assert rpc.call("VisionLineLaser.setWeldDetectMethod", {"method": "Lap"})["result"] == 0
            assert rpc.call("VisionLineLaser.openLaser", {"enable": True})["result"] == 0
            d.wait_for(lambda: rpc.call("VisionLineLaser.getDetectIsOk")["result"] == 1, timeout=30,
                       what=f"a lap detected at {pose}")
            target = rpc.call("VisionLineLaser.getWeldTarget")["result"]
            rpc.call("VisionLineLaser.openLaser", {"enable": False})
        assert d.stop(timeout=10) == 0
    with open(os.path.join(sim, "truth.json")) as f:
        truth = json.load(f)["target"]
    return target, truth


class LapDaemon(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_lap_root_with_the_seam_square_to_the_stripe(self):
        truths = []
        for tag, pose in POSES.items():
            with self.subTest(tag):
                target, truth = lap_target(f"lap-{tag}", pose)
                truths.append(truth)
                self.assertEqual(len(target), 6)
                off = sum((a - b) ** 2 for a, b in zip(target[:3], truth)) ** 0.5
                self.assertLess(off, 0.1, f"target {target}, root {truth}")
        # Every pose has a root of its own.
        self.assertEqual(len({tuple(round(v, 2) for v in t) for t in truths}), len(POSES), truths)


if __name__ == "__main__":
    unittest.main(verbosity=2)
