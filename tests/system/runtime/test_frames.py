"""The frames page against the daemon on the simulated head: targets of
fillets of known pose read back, over JSON-RPC and Modbus, in the sensor
frame and the robot base frame, with the axes the page states and their
angles in one range, frame after frame."""

import json
import math
import os
import time
import unittest

from brontal_test import fresh_workspace, require_namespace
from modbus_client import ModbusClient, pair, s16
from poses import rotation
from test_line_laser_daemon import detecting_daemon, factory_calibrate, sim_dir

READS = 30


def column(R, k):
    return [R[0][k], R[1][k], R[2][k]]


def dot(u, v):
    return sum(a * b for a, b in zip(u, v))


def cross(u, v):
    return [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]


def turn_between(A, B):
    """The angle (degrees) of the rotation that takes A to B."""
    trace = sum(dot(column(A, k), column(B, k)) for k in range(3))
    return math.degrees(math.acos(max(-1.0, min(1.0, (trace - 1) / 2))))


def identity_hand_eye(ws):
    """The sensor frame taken as the tool frame: a target in the base frame
    of a robot at the origin is then the sensor's target."""
    os.makedirs(os.path.join(ws, "config"), exist_ok=True)
    with open(os.path.join(ws, "config", "handeye.json"), "w") as f:
        json.dump({"HandEye": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]}, f)


class TargetFrames(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def check_axes(self, pose, where):
        """What the page states of a target's frame."""
        rx, ry, rz = pose[3:]
        for angle in (rx, rz):
            self.assertTrue(-180 < angle <= 180, f"{where}: {pose}")
        self.assertTrue(-90 <= ry <= 90, f"{where}: {pose}")
        R = rotation(rx, ry, rz)
        x, y, z = (column(R, k) for k in range(3))
        self.assertGreater(x[0], 0.9, f"{where}: x' across the seam toward growing columns: {x}")
        for a, b in zip(y, [0, -1, 0]):
            self.assertAlmostEqual(a, b, delta=1e-9, msg=f"{where}: y' = -y: {y}")
        self.assertLess(z[2], -0.9, f"{where}: z' out of the work piece, toward the sensor: {z}")
        for a, b in zip(cross(y, z), x):
            self.assertAlmostEqual(a, b, delta=1e-9, msg=f"{where}: x' = y' x z'")
        return R

    def test_fillets_of_known_pose_read_the_stated_axes_every_frame(self):
        # The default fillet, and fillets tilted about their seam either way
        # and off the axis: each joint's own frame (Y along the seam, Z out
        # of the work piece) is the scene's pose.
        scenes = (("default", None, [0, 0, 150, 180, 0, 0]),
                  ("tilted-left", [4, 0, 146, 180, -9, 0], None),
                  ("tilted-right", [-3, 0, 155, 180, 11, 0], None))
        for tag, pose, default in scenes:
            with self.subTest(tag):
                joint = pose or default
                ws = fresh_workspace(f"frames-{tag}")
                factory_calibrate(ws)
                identity_hand_eye(ws)
                sim = sim_dir(f"frames-{tag}",
                              {} if pose is None else {"scene": {"joint": {"type": "fillet", "pose": pose}}})
                with detecting_daemon(tag, ws, sim) as (d, rpc):
                    targets, base, registers = [], [], []
                    modbus = ModbusClient()
                    deadline = time.monotonic() + 60
                    while len(targets) < READS:
                        self.assertLess(time.monotonic(), deadline, f"{tag}: {len(targets)} targets read")
                        if rpc.call("VisionLineLaser.getDetectIsOk")["result"] == 1:
                            targets.append(rpc.call("VisionLineLaser.getWeldTarget")["result"])
                            base.append(rpc.call("VisionLineLaser.getWeldTargetFromRobotBase",
                                                 {"tcp_pose": [0, 0, 0, 0, 0, 0]})["result"])
                        # 201 (current) to 321 (the base-frame target) in one request.
                        r = modbus.read(201, 121)
                        if r[0] == 1:
                            registers.append([s16(v) / 100 for v in r[99:102]] +
                                             [pair(r[109 + 2 * i], r[110 + 2 * i]) / (100 if i < 3 else 1000)
                                              for i in range(6)])
                        time.sleep(0.03)
                    modbus.c.close()
                with open(os.path.join(sim, "truth.json")) as f:
                    truth = json.load(f)["target"]
                truth_frame = rotation(*joint[3:])
                for n, (t, b) in enumerate(zip(targets, base)):
                    where = f"{tag} read {n}"
                    R = self.check_axes(t, where)
                    self.assertLess(math.dist(t[:3], truth), 0.2, f"{where}: {t} vs {truth}")
                    self.assertLess(turn_between(R, truth_frame), 1.0, f"{where}: {t} vs the scene's {joint}")
                    # A fillet square to the stripe reads a half turn about x
                    # as +180 exactly, every frame; its tilt about the seam is ry.
                    self.assertEqual(t[3], 180.0, where)
                    self.assertEqual(t[5], 0.0, where)
                    self.assertAlmostEqual(t[4], joint[4], delta=1.0, msg=where)
                    # The robot at the base's origin, the sensor on its flange:
                    # the same joint in the base frame (read from a later frame).
                    B = self.check_axes(b, f"{where} (base)")
                    self.assertLess(math.dist(b[:3], truth), 0.2, f"{where} (base): {b} vs {truth}")
                    self.assertLess(turn_between(B, truth_frame), 1.0, f"{where} (base): {b} vs {joint}")
                    self.assertEqual(b[3], 180.0, f"{where} (base)")
                self.assertTrue(registers, f"{tag}: address 201 never read 1")
                for n, r in enumerate(registers):
                    where = f"{tag} registers {n}"
                    self.assertLess(math.dist(r[:3], truth), 0.3, f"{where}: {r}")
                    self.assertLess(math.dist(r[3:6], truth), 0.3, f"{where}: {r}")
                    self.assertEqual(r[6], 180.0, where)
                    self.assertAlmostEqual(r[7], joint[4], delta=1.0, msg=where)
                    self.assertEqual(r[8], 0.0, where)


if __name__ == "__main__":
    unittest.main(verbosity=2)
