"""Hand-eye calibration of the real daemon over its Modbus registers, on the
simulated head with rendered frames: a robot carries the sensor over a fillet
joint fixed in its base frame, the test moves the robot by rewriting the
simulation's scene and compares the result with the scene's own transform."""

import json
import math
import os
import subprocess
import time
import unittest

from brontal_test import BUILD_DIR, Daemon, fresh_workspace, require_namespace
from modbus_client import ModbusClient, pair, pose_registers, s16

# Poses are {x, y, z, rx, ry, rz} in millimetres and degrees with
# R = Rz(rz) * Ry(ry) * Rx(rx), as the simulation and the calibrator read them.

# The sensor's frame in the tool frame: what the calibration has to find.
HANDEYE = [12.5, -48.0, 95.0, 2.0, -1.5, 88.0]
# The fillet joint in the robot's base: its root through the origin of this
# pose runs along its Y axis. The taught feature point is that origin.
JOINT = [612.35, 48.2, 21.5, 0.0, 0.0, 30.0]
# Where the default head sees its joint: the sensor's nominal view of JOINT.
DEFAULT_VIEW = [0.0, 0.0, 150.0, 180.0, 0.0, 0.0]
# Views round the nominal one: a small tilt of the sensor and where, on the
# laser plane (x across the stripe, z forward), the taught point is seen.
# Spread over the plane, so the four sightings fix every rotation.
CALIBRATION_VIEWS = [
    ((3.0, -2.0, 4.0), (-9.0, 138.0)),
    ((-2.5, 3.0, -5.0), (8.0, 142.0)),
    ((2.0, 2.5, 6.0), (-7.0, 162.0)),
    ((-3.0, -2.0, -3.0), (9.0, 158.0)),
]
FIFTH_VIEW = ((1.5, -1.0, -7.0), (4.0, 148.0))


# --- rigid transforms as (R, t): R a 3x3 list of rows, t a 3-list -----------

def rot(axis, deg):
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return {0: [[1, 0, 0], [0, c, -s], [0, s, c]],
            1: [[c, 0, s], [0, 1, 0], [-s, 0, c]],
            2: [[c, -s, 0], [s, c, 0], [0, 0, 1]]}[axis]


def matmul(a, b):
    return [[sum(a[r][k] * b[k][c] for k in range(3)) for c in range(3)] for r in range(3)]


def apply(R, v):
    return [sum(R[r][k] * v[k] for k in range(3)) for r in range(3)]


def transpose(R):
    return [[R[c][r] for c in range(3)] for r in range(3)]


def from_pose(p):
    return matmul(matmul(rot(2, p[5]), rot(1, p[4])), rot(0, p[3])), list(p[:3])


def to_pose(T):
    R, t = T
    ry = -math.asin(max(-1.0, min(1.0, R[2][0])))
    rz = math.atan2(R[1][0], R[0][0])
    rx = math.atan2(R[2][1], R[2][2])
    return list(t) + [math.degrees(rx), math.degrees(ry), math.degrees(rz)]


def compose(a, b):
    return matmul(a[0], b[0]), [x + y for x, y in zip(apply(a[0], b[1]), a[1])]


def inverse(T):
    Rt = transpose(T[0])
    return Rt, [-x for x in apply(Rt, T[1])]


def point(T, p):
    return [x + y for x, y in zip(apply(T[0], p), T[1])]


def from_column_major(values):
    return [[values[r + 4 * c] for c in range(3)] for r in range(3)], [values[12 + r] for r in range(3)]


def rotation_between_deg(a, b):
    d = matmul(transpose(a), b)
    return math.degrees(math.acos(max(-1.0, min(1.0, (d[0][0] + d[1][1] + d[2][2] - 1) / 2))))


def distance(a, b):
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))


def register_pose(pose):
    """The pose as the registers carry it: hundredths of a millimetre and
    thousandths of a degree, so the simulated robot stands exactly where the
    sensor is told it stands."""
    return [round(v, 2 if i < 3 else 3) for i, v in enumerate(pose)]


def register_values(regs, factors):
    return [pair(regs[2 * i], regs[2 * i + 1]) / f for i, f in enumerate(factors)]


POSE_FACTORS = (100, 100, 100, 1000, 1000, 1000)


class HandEyeOverModbus(unittest.TestCase):
    def setUp(self):
        require_namespace(self)
        self.ws = fresh_workspace("handeye")
        # The simulated head keeps its default camera and laser, whose true
        # calibration the factory tool writes: targets come out in millimetres.
        subprocess.run([os.path.join(BUILD_DIR, "platform", "sim", "tools", "sim_factory_calibration"), self.ws],
                       check=True)
        with open(os.path.join(self.ws, "config", "light_plane.json")) as f:
            self.plane = json.load(f)["lineStructurePlane"]
        self.sim = os.path.join(os.path.dirname(self.ws), "sim")
        os.makedirs(self.sim, exist_ok=True)
        with open(os.path.join(self.sim, "description.json"), "w") as f:
            json.dump({}, f)
        self.taught = JOINT[:3]

    def tcp_for(self, view):
        """The robot pose at which the sensor, tilted by view[0] from its
        nominal view of the joint, sees the taught point at view[1] on the
        laser plane, so the stripe crosses the seam exactly there."""
        tilt, (x, z) = view
        a, b, c, d = self.plane
        seen = [x, -(a * x + c * z + d) / b, z]
        nominal = compose(from_pose(JOINT), inverse(from_pose(DEFAULT_VIEW)))
        taught_nominal = point(inverse(nominal), self.taught)
        R = matmul(matmul(rot(2, tilt[2]), rot(1, tilt[1])), rot(0, tilt[0]))
        t = [p - q for p, q in zip(taught_nominal, apply(R, seen))]
        sensor = compose(nominal, (R, t))
        return register_pose(to_pose(compose(sensor, inverse(from_pose(HANDEYE))))), seen

    def place_robot(self, tcp):
        scene = {"robot": {"tcp": tcp, "handeye": HANDEYE},
                 "joint": {"type": "fillet", "frame": "base", "pose": JOINT}}
        path = os.path.join(self.sim, "scene.json")
        with open(path + ".tmp", "w") as f:
            json.dump(scene, f)
        os.replace(path + ".tmp", path)

    def move_robot(self, tcp, seen):
        """Places the robot at tcp and waits until the renderer draws it (its
        ground truth then shows the taught point where this view expects it)."""
        self.place_robot(tcp)
        truth_path = os.path.join(self.sim, "truth.json")

        def drawn():
            try:
                with open(truth_path) as f:
                    truth = json.load(f)
            except (FileNotFoundError, ValueError):
                return None
            if "target" in truth and distance(truth["target"], seen) < 0.05:
                return truth
            return None

        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            truth = drawn()
            if truth is not None:
                # The camera renders and delivers one frame at a time, so
                # every frame stamped from here on shows the new pose.
                return truth
            time.sleep(0.05)
        raise AssertionError(f"the renderer never drew the robot at {tcp}")

    def start_daemon(self, name):
        d = Daemon("LineLaser", env={"BRONTAL_WS": self.ws, "BRONTAL_SIM": self.sim}, name=name).start()
        self.addCleanup(d.__exit__, None, None, None)
        d.wait_port(502)
        c = ModbusClient()
        self.addCleanup(c.close)
        return d, c

    @staticmethod
    def command(c, address, value):
        """Writes an input register; the daemon acts on it while it updates
        for the next request, so one read follows and returns once it has."""
        c.write(address, value)
        c.read(0, 1)

    def laser_on(self, c):
        c.write(200, 1)
        c.poll_until(200, lambda v: v == 1)
        c.poll_until(201, lambda v: v == 1, timeout=20)

    def target_in_base(self, c, tcp, seen):
        """Registers 310 to 321 with the robot at tcp, once registers 300 to
        302 show the target of this view: the taught point as the sensor
        finds it there, in base coordinates."""
        c.write(330, pose_registers(tcp))
        deadline = time.monotonic() + 10
        sensor = None
        while time.monotonic() < deadline:
            sensor = [s16(v) / 100.0 for v in c.read(300, 3)]
            if distance(sensor, seen) < 0.1:
                return register_values(c.read(310, 6), (100, 100, 100))
            time.sleep(0.05)
        raise AssertionError(f"the sensor target {sensor} never reached {seen}")

    def test_rendered_poses_recover_the_scene_transform_and_survive_a_restart(self):
        views = [self.tcp_for(v) for v in CALIBRATION_VIEWS]
        fifth_tcp, fifth_seen = self.tcp_for(FIFTH_VIEW)
        # The robot stands at the first pose before the daemon starts.
        self.place_robot(views[0][0])

        d, c = self.start_daemon("first")
        self.laser_on(c)

        # Teach the feature point (index 1 takes the pose's position).
        c.write(330, pose_registers(self.taught + [0.0, 0.0, 0.0]))
        self.command(c, 204, 1)
        d.wait_log(r"Handeye Calibration index:1 feature point:")

        # With the laser off the sensor still holds the target it found
        # before; a pose must not be paired with it, and an exec short of a
        # point computes and stores nothing.
        c.write(200, 0)
        c.poll_until(201, lambda v: v == 0)
        c.write(330, pose_registers(views[0][0]))
        self.command(c, 204, 2)
        d.wait_log(r"Handeye Calibration index:2:empty")
        self.command(c, 205, 1)
        c.poll_until(206, lambda v: v == 65535)
        self.assertFalse(os.path.exists(os.path.join(self.ws, "config", "handeye.json")))
        # A new collection, laser on again: the feature point is taught anew.
        self.command(c, 204, 0)
        self.assertEqual(c.read(206, 1), [0])
        self.laser_on(c)
        c.write(330, pose_registers(self.taught + [0.0, 0.0, 0.0]))
        self.command(c, 204, 1)
        for index, (tcp, seen) in enumerate(views, start=2):
            truth = self.move_robot(tcp, seen)
            c.write(330, pose_registers(tcp))
            self.command(c, 204, index)
            d.wait_log(rf"Handeye Calibration index:{index} robot pose:")
        collection = d.log().split("Clear hand eye calibrate origin data.")[-1]
        self.assertNotIn(":empty", collection)

        self.command(c, 205, 1)
        c.poll_until(206, lambda v: v == 1)
        self.assertEqual(c.read(205, 1), [0])
        # RMS residual of the four sightings, hundredths of a millimetre.
        self.assertLess(c.read(207, 1)[0], 5)

        # The result against the transform the renderer put the sensor at.
        true_R, true_t = from_column_major(truth["handeye"])
        with open(os.path.join(self.ws, "config", "handeye.json")) as f:
            stored = json.load(f)["HandEye"]
        self.assertEqual(len(stored), 16)
        R, t = from_column_major(stored)
        self.assertLess(distance(t, true_t), 0.1, f"{t} vs {true_t}")
        self.assertLess(rotation_between_deg(R, true_R), 0.05)
        # Registers 350 to 361 carry the same transform as a pose.
        result = register_values(c.read(350, 12), POSE_FACTORS)
        stored_pose = to_pose((R, t))
        for k in range(6):
            self.assertAlmostEqual(result[k], stored_pose[k], delta=0.011, msg=f"component {k}")

        # A fifth pose: the target seen there lands on the taught point.
        self.move_robot(fifth_tcp, fifth_seen)
        self.assertLess(distance(self.target_in_base(c, fifth_tcp, fifth_seen), self.taught), 0.2)
        self.assertEqual(d.stop(timeout=10), 0)

        # A restart reads the stored transform back: same result registers,
        # a fresh status, and the fifth pose still lands on the taught point.
        d, c = self.start_daemon("second")
        self.laser_on(c)
        self.assertNotIn("手眼标定参数不存在", d.log())
        self.assertEqual(c.read(206, 1), [0])
        again = register_values(c.read(350, 12), POSE_FACTORS)
        for k in range(6):
            self.assertAlmostEqual(again[k], result[k], delta=0.0011, msg=f"component {k}")
        self.assertLess(distance(self.target_in_base(c, fifth_tcp, fifth_seen), self.taught), 0.2)
        self.assertEqual(d.stop(timeout=10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
