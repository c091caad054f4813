"""Recorded shots through JSON-RPC to the real brontal_3d on the simulated
stereo head with its true calibration: recordings a second apart give one
whole file each, named in the log; recordings asked back to back are each
reconstructed and saved rather than cutting each other short."""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))

from brontal_test import Daemon, fresh_workspace, require_namespace  # noqa: E402
from rpc_client import SofClient  # noqa: E402
from test_stereo_head import FACTORY  # noqa: E402

WRITTEN = re.compile(r"Point cloud file written: (\S+) \((\d+) points\)")
RECONSTRUCTING = "开始重建"


class StructLightRecordings(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def written(self, daemon):
        return WRITTEN.findall(daemon.log())

    def assertWhole(self, path, points):
        with open(path, "rb") as f:
            text = f.read()
        self.assertTrue(text.endswith(b"\n"), path)
        lines = text.split(b"\n")[:-1]
        self.assertEqual(len(lines), points, path)
        self.assertTrue(all(len(line.split()) == 3 for line in lines), path)

    def test_each_recording_gives_its_own_whole_file(self):
        ws = fresh_workspace("structlight_recordings")
        sim = os.path.join(os.path.dirname(ws), "sim")
        os.makedirs(sim, exist_ok=True)
        subprocess.run([FACTORY, ws], check=True)
        d = Daemon(mode="3D_StructLight", env={"BRONTAL_WS": ws, "BRONTAL_SIM": sim}, name="recordings").start()
        try:
            d.wait_started()
            d.wait_log(r"Thread start: 3D_VISION_DETECT", timeout=60)
            d.wait_port(30200)
            with SofClient(timeout=120.0) as c:
                # A second apart: three files of three names.
                for k in range(3):
                    self.assertEqual(c.call("VisionStructLight.recordPointCloud")["result"], 0, k)
                    d.wait_for(lambda: len(self.written(d)) > k, timeout=120, what=f"file {k} written")
                    time.sleep(1.1)
                files = self.written(d)
                self.assertEqual(len({path for path, _ in files}), 3, files)
                for path, points in files:
                    self.assertGreater(int(points), 10000)
                    self.assertWhole(path, int(points))

                # Back to back: each answered 0 and each reconstructed and
                # saved in turn (files of one second replace each other).
                before = d.log().count(RECONSTRUCTING)
                for k in range(3):
                    self.assertEqual(c.call("VisionStructLight.recordPointCloud")["result"], 0, k)
                d.wait_for(lambda: len(self.written(d)) == 6, timeout=180, what="three more files written")
                self.assertEqual(d.log().count(RECONSTRUCTING), before + 3)
                self.assertNotIn("Pattern shot incomplete", d.log())
                for path, points in self.written(d)[3:]:
                    self.assertTrue(os.path.exists(path), path)
        finally:
            self.assertEqual(d.stop(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
