"""Stereo and hand-eye calibration through JSON-RPC to the real brontal_3d on
the simulated stereo head, board and robot poses scripted through
scene.json; the results against the head's truth.json, and a point cloud
recorded with the calibration made."""

import json
import math
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))

from brontal_test import Daemon, fresh_workspace, require_namespace  # noqa: E402
from poses import rotation  # noqa: E402
from rpc_client import SofClient  # noqa: E402
from test_stereo_head import SERIALS, first_frame_of, read_json, wait_for  # noqa: E402

# The board alone in front of a far wall (the head's default sphere and step
# would hide parts of it), shown in free run by ambient light alone (the
# projector is dark), its white squares well below full scale.
CLEAR_VIEW = {"planes": [{"point": [0, 0, 700], "normal": [0, 0, -1]}], "spheres": [], "boxes": [], "ambient": 60.0}


# Rigid transforms as (R row-major 3x3 lists, t) with R = Rz * Ry * Rx, degrees.
rot = rotation


def pose(p):
    return rot(p[3], p[4], p[5]), list(p[:3])


def apply(m, v):
    r, t = m
    return [sum(r[i][k] * v[k] for k in range(3)) + t[i] for i in range(3)]


def compose(a, b):
    ra, _ = a
    rb, tb = b
    r = [[sum(ra[i][k] * rb[k][j] for k in range(3)) for j in range(3)] for i in range(3)]
    return r, apply(a, tb)


def inverse(m):
    r, t = m
    rt = [[r[j][i] for j in range(3)] for i in range(3)]
    return rt, [-sum(rt[i][k] * t[k] for k in range(3)) for i in range(3)]


def pose_list(m):
    r, t = m
    return t + [math.degrees(math.atan2(r[2][1], r[2][2])), math.degrees(math.asin(max(-1.0, min(1.0, -r[2][0])))),
                math.degrees(math.atan2(r[1][0], r[0][0]))]


def board_in_view(i, spacing):
    """A board of 8 x 11 inner corners whose centre sits about 340 mm in front
    of the left camera, tilted and turned differently for every i: the pose of
    its first inner corner in the left camera's frame."""
    r = rot(20.0 * math.sin(i * 1.3), 20.0 * math.cos(i * 0.9), 8.0 * math.sin(i * 1.1))
    centre = [40 + 10.0 * math.sin(i * 2.1), 8.0 * math.cos(i * 1.7), 330.0 + 10.0 * (i % 4)]
    half = [5 * spacing, 3.5 * spacing, 0.0]
    return r, [centre[k] - sum(r[k][j] * half[j] for j in range(3)) for k in range(3)]


class Head:
    """The daemon on the simulated head, with scene changes that wait until
    both cameras have delivered frames of the new scene."""

    def __init__(self, tag, ws, sim):
        self.sim = sim
        self.generation = 1
        self.first_ids = None
        self.daemon = Daemon(mode="3D_StructLight", env={"BRONTAL_WS": ws, "BRONTAL_SIM": sim}, name=tag).start()
        self.daemon.wait_started()
        self.daemon.wait_log(r"Thread start: 3D_VISION_DETECT", timeout=60)
        self.daemon.wait_port(30200)
        self.generation = wait_for(lambda: (read_json(os.path.join(sim, "truth.json")) or {}).get("generation"),
                                   "truth.json")

    def frames(self, at_least):
        state = read_json(os.path.join(self.sim, "cameras.json"))
        if not state or any(s not in state for s in SERIALS):
            return None
        counts = [state[s]["frames"] for s in SERIALS]
        return counts if all(c >= at_least for c in counts) else None

    def show(self, scene):
        scene = dict(CLEAR_VIEW, **scene)
        tmp = os.path.join(self.sim, "scene.json.tmp")
        with open(tmp, "w") as f:
            json.dump(scene, f)
        os.replace(tmp, os.path.join(self.sim, "scene.json"))
        self.generation += 1
        g = self.generation
        truth = wait_for(lambda: (lambda t: t if t and t.get("generation") == g else None)(
            read_json(os.path.join(self.sim, "truth.json"))), f"the truth of scene {g}")
        ids = [wait_for(lambda c=c: first_frame_of(self.sim, c, g), f"camera {c}'s first frame of scene {g}")
               for c in (0, 1)]
        # Counters past the first frame of the scene: the runtime's current
        # frames of both cameras show it.
        wait_for(lambda: self.frames(max(ids) + 3), f"frames of scene {g} on both cameras")
        self.first_ids = ids
        return truth

    def trigger_view(self, test, client, method, params, index, what, attempts=20):
        """Triggers a view as the manual tells a user to: a view refused
        because no pair came within the wait (a busy machine) is repeated.
        Every view taken is checked by the head's frame numbers: both frames
        are of the scene shown last. Gives the result and, for a view not
        taken, the reason the log gives."""
        for _ in range(attempts):
            before = len(self.daemon.log())
            result = client.call(method, params)["result"]
            if result == 0:
                used = wait_for(lambda: re.search(rf"Calibration view {index}: left frame (\d+), right frame (\d+)",
                                                  self.daemon.log()[before:]), f"the frames of {what}")
                for camera, (frame, first) in enumerate(zip((int(v) for v in used.groups()), self.first_ids)):
                    test.assertGreaterEqual(frame, first, f"{what}: camera {camera} used frame {frame}, but its "
                                                          f"first frame of scene {self.generation} is {first}")
                return result, None
            said = wait_for(lambda: re.search(rf"view {index} not taken, code -?\d+: (.*)",
                                              self.daemon.log()[before:]), f"the reason {what} was not taken")
            if result == -91 and said.group(1).startswith("no image pair captured"):
                print(f"{what}: {said.group(1)}; repeating", flush=True)
                continue
            return result, said.group(1)
        test.fail(f"{what}: no pair came in {attempts} attempts")

    def stop(self):
        return self.daemon.stop(timeout=30)


class StructLightCalibration(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def assertNearList(self, got, want, tol, what):
        self.assertEqual(len(got), len(want), what)
        for k, (a, b) in enumerate(zip(got, want)):
            self.assertLessEqual(abs(a - b), tol, f"{what}[{k}]: {a} vs {b}")

    def test_stereo_then_hand_eye(self):
        ws = fresh_workspace("structlight_calibration")
        sim = os.path.join(os.path.dirname(ws), "sim")
        os.makedirs(sim, exist_ok=True)

        # Stereo calibration from 15 board poses (10 mm squares).
        head = Head("stereo_calibration", ws, sim)
        try:
            with SofClient(timeout=120.0) as c:
                self.assertEqual(c.call("VisionStructLight.startBinocularCalibrate")["result"], 0)
                for i in range(15):
                    truth = head.show({"board": {"pose": pose_list(board_in_view(i, 10.0)), "rows": 8, "cols": 11,
                                                 "spacing": 10}})
                    self.assertEqual(len(truth["board_corners"]), 88)
                    self.assertEqual(head.trigger_view(self, c, "VisionStructLight.triggerBinocularCalibrateSeq", [i], i,
                                                       f"stereo view {i}"), (0, None))
                # A board whose white squares clip: refused, and the log says why.
                head.show({"board": {"pose": pose_list(board_in_view(3, 10.0)), "rows": 8, "cols": 11,
                                     "spacing": 10}, "ambient": 150.0})
                result, reason = head.trigger_view(self, c, "VisionStructLight.triggerBinocularCalibrateSeq", [99], 99,
                                                   "a clipped stereo view")
                self.assertEqual(result, -91)
                self.assertRegex(reason, r"^the board is over-exposed: \d+\.\d % \(left\) and \d+\.\d % \(right\) of its "
                                         r"pixels at full scale")
                self.assertEqual(c.call("VisionStructLight.execBinocularCalibrate")["result"], 0)
        finally:
            self.assertEqual(head.stop(), 0)
        for i in range(15):
            self.assertTrue(os.path.exists(os.path.join(ws, "save_left", f"{i}.bmp")))
            self.assertTrue(os.path.exists(os.path.join(ws, "save_right", f"{i}.bmp")))
        made = read_json(os.path.join(ws, "config", "stereo_camera_internl.json"))
        self.assertEqual((made["width"], made["height"]), (truth["left"]["width"], truth["left"]["height"]))
        for key, side in (("cameraMatrixL", "left"), ("cameraMatrixR", "right")):
            want = truth[side]["intrinsics"]
            self.assertNearList(made[key], want, 0.01 * want[0], key)
        self.assertNearList(made["steroRotation"], truth["rotation"], 0.003, "rotation")
        self.assertNearList(made["steroTranslation"], truth["translation"], 1.0, "translation")
        self.assertEqual(len(made["disparity_to_depth_mapping"]), 16)

        # Hand-eye: the board (5 mm squares) lies in the robot's base; four
        # TCP touches of its corners, then ten tool poses that show it. The
        # restarted daemon finds the corners with the calibration just made.
        handeye = [15.0, -30.0, 120.0, 2.0, -1.5, 91.0]
        x = pose(handeye)
        base_board = pose([650.0, -120.0, 15.0, 0.0, 0.0, 25.0])
        corner = lambda col, row: apply(base_board, [col * 5.0, row * 5.0, 0.0])  # noqa: E731
        # A head of its own: the first head's event lines name scenes of the
        # same numbers.
        sim = os.path.join(os.path.dirname(ws), "sim_hand_eye")
        os.makedirs(sim, exist_ok=True)
        head = Head("hand_eye_calibration", ws, sim)
        try:
            with SofClient(timeout=120.0) as c:
                self.assertEqual(c.call("VisionStructLight.startHandEyeCalibrate")["result"], 0)
                for i, (col, row) in enumerate(((0, 0), (10, 0), (0, 7), (10, 7))):
                    reply = c.call("VisionStructLight.triggerHandeyeCalibrateSeq", [i, corner(col, row) + [0, 0, 0]])
                    self.assertEqual(reply["result"], 0)
                for i in range(10):
                    # base_board = tcp * handeye * board_in_view
                    tcp = compose(compose(base_board, inverse(board_in_view(i, 5.0))), inverse(x))
                    truth = head.show({"robot": {"tcp": pose_list(tcp), "handeye": handeye},
                                       "board": {"pose": pose_list(base_board), "rows": 8, "cols": 11, "spacing": 5,
                                                 "frame": "base"}})
                    self.assertEqual(head.trigger_view(self, c, "VisionStructLight.triggerHandeyeCalibrateSeq",
                                                       [5 + i, pose_list(tcp)], 5 + i, f"hand-eye view {5 + i}"),
                                     (0, None))
                self.assertEqual(c.call("VisionStructLight.execHandEyeCalibrate")["result"], 0)

                # The restarted daemon reconstructs with the calibration just
                # made: a shot of a wall 400 mm away gives a cloud on it.
                head.show({"planes": [{"point": [0, 0, 400], "normal": [0, 0, -1]}], "ambient": 10.0})
                self.assertEqual(c.call("VisionStructLight.recordPointCloud")["result"], 0)
                head.daemon.wait_log("保存成功", timeout=120)
                clouds = [os.path.join(root, name) for root, _, names in os.walk(os.path.join(ws, "data"))
                          for name in names if name.startswith("point_cloud")]
                self.assertEqual(len(clouds), 1, clouds)
                # The log names the file written.
                day, name = os.path.split(clouds[0])
                head.daemon.wait_log(r"Point cloud file written: \S*/" + re.escape(os.path.basename(day) + "/" + name),
                                     timeout=30)
                with open(clouds[0]) as f:
                    depths = sorted(float(line.split()[2]) for line in f)
                self.assertGreater(len(depths), 10000)
                self.assertLess(abs(depths[len(depths) // 2] - 400.0), 1.0)
                inliers = sum(1 for z in depths if abs(z - 400.0) < 2.0)
                self.assertGreater(inliers, 0.95 * len(depths))
        finally:
            self.assertEqual(head.stop(), 0)
        got = read_json(os.path.join(ws, "config", "stereo_handeye.json"))["HandEye"]
        want = truth["handeye"]
        self.assertEqual(len(got), 16)
        # Rotation within 0.1 degree (0.0017 in an entry), translation within 0.2 mm.
        self.assertNearList([got[k + 4 * j] for j in range(3) for k in range(3)],
                            [want[k + 4 * j] for j in range(3) for k in range(3)], 0.0017, "rotation")
        self.assertNearList(got[12:15], want[12:15], 0.2, "translation")
        for i in range(5, 15):
            self.assertTrue(os.path.exists(os.path.join(ws, "save_handeye_left", f"{i}.bmp")))
            self.assertTrue(os.path.exists(os.path.join(ws, "save_handeye_right", f"{i}.bmp")))


if __name__ == "__main__":
    unittest.main()
