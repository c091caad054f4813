"""The structured-light daemon with no description gets the simulated stereo
head: both cameras stream, truth.json describes the pair, a scene.json
rewritten while it runs reaches both cameras, and sim_factory_calibration
writes the head's true stereo calibration where none is."""

import json
import os
import subprocess
import time
import unittest

from brontal_test import BUILD_DIR, Daemon, fresh_workspace, require_namespace

FACTORY = os.path.join(BUILD_DIR, "platform", "sim", "tools", "sim_factory_calibration")
SERIALS = ("SR000001", "SR000002")


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None


def wait_for(predicate, what, timeout=60.0):
    """Polls until predicate() gives a value; the deadline is a watchdog."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"never saw: {what}")


def first_frame_of(sim, camera, generation):
    """Frame number of a camera's first frame of a scene, from events.log."""
    try:
        with open(os.path.join(sim, "events.log")) as f:
            for line in f:
                words = line.split()
                if len(words) == 8 and words[1:3] == ["render", "camera"] and words[3] == str(camera) and words[-1] == str(generation):
                    return int(words[5]) + 1  # frame ids count from 1
    except FileNotFoundError:
        pass
    return None


class StereoHeadDaemon(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_default_head_streams_both_cameras_and_follows_scene_json(self):
        ws = fresh_workspace("stereo_head")
        sim = os.path.join(os.path.dirname(ws), "sim")
        os.makedirs(sim, exist_ok=True)  # no description: the default head
        with Daemon(mode="3D_StructLight", env={"BRONTAL_WS": ws, "BRONTAL_SIM": sim}) as d:
            d.wait_started()
            d.wait_log(r"Thread start: 3D_VISION_DETECT", timeout=60)
            cameras = os.path.join(sim, "cameras.json")

            def streaming(at_least):
                state = read_json(cameras)
                if not state or any(s not in state for s in SERIALS):
                    return None
                frames = [state[s]["frames"] for s in SERIALS]
                return frames if all(state[s]["grabbing"] and f >= at_least for s, f in zip(SERIALS, frames)) else None

            first = wait_for(lambda: streaming(1), "both cameras streaming")
            wait_for(lambda: streaming(max(first) + 3), "both cameras' counters moving on")

            truth = wait_for(lambda: read_json(os.path.join(sim, "truth.json")), "truth.json")
            self.assertEqual(truth["generation"], 1)
            self.assertEqual(len(truth["rotation"]), 9)
            self.assertEqual(len(truth["translation"]), 3)
            self.assertEqual((truth["left"]["width"], truth["left"]["height"]), (1280, 1024))
            self.assertEqual(truth["board_corners"], [])
            pixels = os.path.join(sim, truth["left_pixels"]["file"])
            self.assertEqual(os.path.getsize(pixels), 16 + 1280 * 1024 * 13)
            log = d.log()
            self.assertIn("ReverseX:true", log, "the right camera is set mirrored")

            # A board moves in: the truth follows, then each camera names its
            # first frame of the new scene, and its counter passes it.
            scene = {"board": {"pose": [-50, -35, 330, 0, 0, 5], "rows": 8, "cols": 11, "spacing": 10}}
            with open(os.path.join(sim, "scene.json.tmp"), "w") as f:
                json.dump(scene, f)
            os.replace(os.path.join(sim, "scene.json.tmp"), os.path.join(sim, "scene.json"))
            moved = wait_for(lambda: (lambda t: t if t and t.get("generation") == 2 else None)(
                read_json(os.path.join(sim, "truth.json"))), "the truth of the new scene")
            self.assertEqual(len(moved["board_corners"]), 88)
            for a, b in zip(moved["board_corners"][0], [-50, -35, 330]):
                self.assertAlmostEqual(a, b, places=6)
            ids = [wait_for(lambda c=c: first_frame_of(sim, c, 2), f"camera {c}'s first frame of the board")
                   for c in (0, 1)]
            wait_for(lambda: streaming(max(ids) + 1), "frames of the new scene on both cameras")
            self.assertEqual(d.stop(timeout=15), 0)

    def test_factory_calibration_writes_the_true_stereo_pair_and_keeps_a_made_one(self):
        ws = fresh_workspace("stereo_factory")
        sim = os.path.join(os.path.dirname(ws), "sim")
        os.makedirs(sim, exist_ok=True)
        subprocess.run([FACTORY, ws], check=True)
        path = os.path.join(ws, "config", "stereo_camera_internl.json")
        written = read_json(path)
        self.assertIsNotNone(written)
        # The daemon's head publishes its truth: the file must say the same.
        with Daemon(mode="3D_StructLight", env={"BRONTAL_WS": ws, "BRONTAL_SIM": sim}) as d:
            d.wait_started()
            truth = wait_for(lambda: read_json(os.path.join(sim, "truth.json")), "truth.json")
            self.assertEqual(d.stop(timeout=15), 0)
        text = json.dumps(written)
        for values in (truth["left"]["intrinsics"], truth["right"]["intrinsics"], truth["left"]["distortion"],
                       truth["right"]["distortion"], truth["rotation"], truth["translation"]):
            found = [v for v in _lists(written) if len(v) == len(values) and
                     all(abs(a - b) < 1e-9 for a, b in zip(v, values))]
            self.assertTrue(found, f"{values} in {text[:400]}")
        self.assertEqual((written.get("width"), written.get("height")), (1280, 1024))

        # A calibration made on the sensor is never replaced.
        with open(path, "w") as f:
            f.write('{"made": "on the sensor"}')
        subprocess.run([FACTORY, ws], check=True)
        with open(path) as f:
            self.assertEqual(f.read(), '{"made": "on the sensor"}')


def _lists(doc):
    """Every list of numbers anywhere in a JSON document."""
    if isinstance(doc, list):
        if doc and all(isinstance(v, (int, float)) for v in doc):
            yield doc
        for v in doc:
            yield from _lists(v)
    elif isinstance(doc, dict):
        for v in doc.values():
            yield from _lists(v)


if __name__ == "__main__":
    unittest.main()
