"""Every joint kind through the real daemon on the simulated head: its whole
pipeline (centre extraction, the optional stages, the laser plane, the
detection) on the head's own camera, for a compact table of the poses and
conditions the seam table tries on its small camera, so that a joint the
table finds cannot be refused here. One daemon serves the whole table; each
case rewrites scene.json and is held to the root that the simulation writes
into truth.json for it."""

import json
import math
import os
import time
import unittest

from brontal_test import Daemon, fresh_workspace, require_namespace
from rpc_client import SofClient
import test_line_laser_daemon as line_laser

# How far off the scene's root a target may lie.
TOLERANCE = 0.1  # mm
# A target this near a root is that scene's detection: the cases' roots lie
# millimetres apart, so a frame still queued from the case before is never
# taken for the current one's.
SAME_ROOT = 0.3  # mm

FILLET = {"type": "fillet", "angle": 90}
VGROOVE = {"type": "vgroove", "angle": 60, "depth": 6}
LAP = {"type": "lap", "thickness": 3}


def butt(gap, high_low=0.0):
    return {"type": "butt", "gap": gap, "high_low": high_low}


# (name, method, joint, pose [x, y, z, rx, ry, rz], scene keys, stages):
# stand-offs 130 to 170 mm, tilts about the seam (ry) up to 20 degrees either
# way, and the seam table's conditions (noise, spatter behind the spatter
# filter, smoothing, a previous pass, root gaps, high-low). Every case has
# a root of its own.
CASES = [
    ("fillet", "Fillet", FILLET, [-12, 0, 132, 180, 15, 8], {"noise": 0.5}, {}),
    ("fillet noisy", "Fillet", FILLET, [6, 0, 168, 180, -20, 0], {"noise": 5.0}, {}),
    ("fillet spatter", "Fillet", FILLET, [2, 0, 150, 180, 20, 0], {"noise": 2.0, "spatter": 60}, {"fl": True}),
    ("vgroove", "VGroove", VGROOVE, [-16, 0, 140, 180, -12, 0], {"noise": 0.5}, {}),
    ("vgroove smoothed", "VGroove", VGROOVE, [-5, 0, 163, 180, 15, 0], {"noise": 5.0}, {"smooth": True}),
    ("vgroove gap", "VGroove", dict(VGROOVE, gap=1.6, root_face=1.5), [3, 0, 145, 180, 5, 0], {"noise": 2.0},
     {}),
    ("lap", "Lap", LAP, [0, 0, 150, 180, 0, 0], {}, {}),
    ("lap tilt+10", "Lap", LAP, [3, 0, 150, 180, 10, 0], {}, {}),
    ("lap tilt-10", "Lap", LAP, [-4, 0, 147, 180, -10, 0], {}, {}),
    ("lap tilt+16", "Lap", LAP, [5, 0, 154, 180, 16, 0], {}, {}),
    ("lap tilt-20", "Lap", LAP, [-6, 0, 145, 180, -20, 0], {}, {}),
    ("butt", "Butt", butt(1.5), [5, 0, 152, 180, 0, 0], {"noise": 0.5}, {}),
    ("butt tilt+6", "Butt", butt(1), [0.5, 0, 150, 180, 6, 0], {}, {}),
    ("butt tilt-6", "Butt", butt(1), [1, 0, 149, 180, -6, 0], {}, {}),
    ("butt tilt+8 gap 2", "Butt", butt(2), [-2, 0, 151, 180, 8, 0], {}, {}),
    ("butt tilt+12", "Butt", butt(1), [0, 0, 155, 180, 12, 0], {"noise": 5.0}, {}),
    ("butt turned", "Butt", butt(1.5), [16, 0, 139, 180, 10, -10], {}, {}),
    ("butt tilt+20 gap 3", "Butt", butt(3), [-3, 0, 158, 180, 20, 0], {}, {}),
    ("butt tilt-20 gap 0.5", "Butt", butt(0.5), [4, 0, 170, 180, -20, 0], {"noise": 2.0}, {}),
    ("butt high-low", "Butt", butt(1.2, 1.5), [-8, 0, 130, 180, -12, 0], {"noise": 2.0}, {}),
    ("butt high-low tilt+17", "Butt", butt(0.8, 1.0), [9, 0, 142, 180, 17, 0], {"noise": 2.0}, {}),
    ("butt high-low tilt+14 near", "Butt", butt(1, 0.8), [11, 0, 130, 180, 14, 0], {}, {}),
    ("butt high-low tilt-14 gap 0.5", "Butt", butt(0.5, 0.8), [-10, 0, 150, 180, -14, 0], {}, {}),
    ("butt spatter", "Butt", butt(2), [-4, 0, 152, 180, -15, 0], {"noise": 2.0, "spatter": 60}, {"fl": True}),
]


def off(target, root):
    return math.dist(target[:3], root)


# Generous for a machine at full load.
DEADLINE = 60  # s


class Head:
    """The simulated head's directory: the scene written, its truth read."""

    def __init__(self, path):
        self.path = path

    def truth(self):
        try:
            with open(os.path.join(self.path, "truth.json")) as f:
                return json.load(f)
        except (OSError, ValueError):  # not there yet, or being replaced
            return None

    def show(self, scene):
        """Writes scene.json (atomically) and returns the scene's root once
        the head renders it."""
        deadline = time.monotonic() + 60
        while self.truth() is None:  # the head renders its first frame
            assert time.monotonic() < deadline, f"the head renders nothing in {self.path}"
            time.sleep(0.05)
        before = self.truth().get("target")
        tmp = os.path.join(self.path, "scene.tmp")
        with open(tmp, "w") as f:
            json.dump(scene, f)
        os.replace(tmp, os.path.join(self.path, "scene.json"))
        deadline = time.monotonic() + 60
        while True:
            root = (self.truth() or {}).get("target")
            if root is not None and root != before:
                return root
            assert time.monotonic() < deadline, f"the head did not take the scene {scene}"
            time.sleep(0.05)


class JointsDaemon(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_every_joint_kind_through_the_pipeline(self):
        tag = "joints"
        ws = fresh_workspace(tag)
        line_laser.factory_calibrate(ws)
        sim = line_laser.sim_dir(tag, {})
        head = Head(sim)
        roots = []
        worst = {}
        with Daemon(env={"BRONTAL_WS": ws, "BRONTAL_SIM": sim}, name=tag) as d:
            d.wait_started(timeout=DEADLINE)
            d.wait_log(r"Thread start: ", timeout=DEADLINE)
            d.wait_port(30200, timeout=DEADLINE)
            with SofClient(timeout=DEADLINE) as rpc:
                def call(method, params=None):
                    return rpc.call(f"VisionLineLaser.{method}", params)["result"]

                def detection():
                    """The latest frame's target, or None where it has none.
                    The flag and the target are two calls, and the frame
                    after the flagged one may come between them: found
                    nothing, it answers a target of zeros."""
                    if call("getDetectIsOk") != 1:
                        return None
                    target = call("getWeldTarget")
                    return target if any(target) else None

                assert call("openLaser", {"enable": True}) == 0
                for name, method, joint, pose, scene, stages in CASES:
                    with self.subTest(name):
                        assert call("setWeldDetectMethod", {"method": method}) == 0
                        assert call("setFLEnable", {"enable": bool(stages.get("fl"))}) == 0
                        assert call("setSmoothEnable", {"enable": bool(stages.get("smooth"))}) == 0
                        root = head.show(dict(scene, joint=dict(joint, pose=pose)))
                        roots.append(root)
                        # The first detection of this scene's root; from there
                        # on every frame is of this scene (the detection takes
                        # the frames in order).
                        seen = []

                        def found():
                            target = detection()
                            if target is None:
                                return False
                            seen.append(target)
                            return off(target, root) < SAME_ROOT

                        d.wait_for(found, timeout=DEADLINE,
                                   what=f"{name}: {method} at {pose}, root {root}, last targets {seen[-3:]}")
                        errors = [off(seen[-1], root)]
                        for _ in range(4):
                            got = []
                            d.wait_for(lambda: got.append(detection()) or got[-1] is not None, timeout=DEADLINE,
                                       what=f"{name} again")
                            errors.append(off(got[-1], root))
                        kind = joint["type"]
                        worst[kind] = max(worst.get(kind, 0.0), max(errors))
                        self.assertLess(max(errors), TOLERANCE, f"{name}: {errors} mm off {root}")
                call("openLaser", {"enable": False})
            self.assertEqual(d.stop(timeout=DEADLINE), 0)
        for kind, error in sorted(worst.items()):
            print(f"{kind}: worst target error through the daemon {error:.4f} mm")
        # Every case has a root of its own.
        self.assertEqual(len({tuple(round(v, 2) for v in r) for r in roots}), len(CASES), roots)


if __name__ == "__main__":
    unittest.main(verbosity=2)
