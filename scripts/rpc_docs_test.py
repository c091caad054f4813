#!/usr/bin/env python3
"""The JSON-RPC page writer on a copy of the sources: a method list that
method_table.h gains gets its page with the types of its interface header,
notes reach their method, and --check tells committed pages from fresh ones."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SCRIPT = os.path.join(ROOT, "scripts", "rpc_docs.py")
# interface/ (the method lists and the interface headers) is copied whole.
SOURCES = ["src/io/rpc/json_type/json_type.cpp", "docs/rpc/notes.txt"]

NEW_LIST = """
#define BRONTAL_VISION_STRUCTLIGHT_METHODS(X) \\
    X(openDlp, "enable")                      \\
    X(getCameraMode, "id")                    \\
    X(setExposure, "id", "exp")               \\
    X(getJobParameters)                       \\
    X(undescribedOperation)
"""

NEW_DECLARATIONS = """    int openDlp(bool enable);
    CameraMode getCameraMode(const std::string& id);
    int setExposure(const std::string& id,
                    float exp);
    std::map<int, JobStructLightParam> getJobParameters();
    std::vector<std::vector<double>> undescribedOperation();

protected:"""


class RpcPages(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="rpc-docs-")
        self.addCleanup(shutil.rmtree, self.root)
        for rel in SOURCES:
            os.makedirs(os.path.dirname(os.path.join(self.root, rel)), exist_ok=True)
            shutil.copy(os.path.join(ROOT, rel), os.path.join(self.root, rel))
        shutil.copytree(os.path.join(ROOT, "interface"), os.path.join(self.root, "interface"))

    def run_writer(self, *args):
        return subprocess.run([sys.executable, SCRIPT, "--root", self.root, *args], capture_output=True, text=True)

    def page(self, name):
        with open(os.path.join(self.root, "docs", "rpc", name), encoding="utf-8") as f:
            return f.read()

    def test_a_new_method_list_gets_its_page(self):
        with open(os.path.join(self.root, "interface/method_table.h"), "a") as f:
            f.write(NEW_LIST)
        header = os.path.join(self.root, "interface/vision_structlight.h")
        with open(header) as f:
            text = f.read()
        with open(header, "w") as f:
            f.write(text.replace("protected:", NEW_DECLARATIONS, 1))
        self.assertEqual(self.run_writer().returncode, 0)

        page = self.page("VisionStructLight.md")
        rows = {
            "openDlp": "| `enable` | integer |",
            "getCameraMode": '| `id` | string: "Trigger" or "Continuous" |',
            "setExposure": "| `id`, `exp` | integer |",
            "getJobParameters": "| none | array of [integer, object [JobStructLightParam](README.md#jobstructlightparam)] pairs",
        }
        for op, row in rows.items():
            self.assertIn(f"[`VisionStructLight.{op}`](#{op.lower()}) {row}", page)
        # A declaration over two lines still gives the parameter types.
        self.assertIn("| `exp` | number (single precision) |", page)
        self.assertIn("`VisionStructLight.undescribedOperation`: not described yet.", page)
        # A described method carries its note's text.
        with open(os.path.join(self.root, "docs/rpc/notes.txt"), encoding="utf-8") as f:
            note = f.read().split("=== VisionStructLight.openDlp\n", 1)[1].split("\n", 1)[0]
        self.assertTrue(note.startswith("Starts"), note)
        self.assertIn(note, page)
        self.assertIn("| [VisionStructLight](VisionStructLight.md) | 5 |", self.page("README.md"))

    def test_check_tells_stale_pages(self):
        self.assertEqual(self.run_writer().returncode, 0)
        self.assertEqual(self.run_writer("--check").returncode, 0)
        with open(os.path.join(self.root, "docs/rpc/notes.txt"), "a") as f:
            f.write("\n=== SensorControl.reboot\nReboots the sensor at once.\n")
        stale = self.run_writer("--check")
        self.assertEqual(stale.returncode, 1)
        self.assertIn("SensorControl.md", stale.stdout)
        self.assertIn("Regenerate them with: python3 scripts/rpc_docs.py", stale.stdout)
        # A page whose list is gone is stale too.
        with open(os.path.join(self.root, "docs/rpc/Gone.md"), "w") as f:
            f.write("# Gone\n")
        self.assertIn("Gone.md", self.run_writer("--check").stdout)
        self.assertEqual(self.run_writer().returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.root, "docs/rpc/Gone.md")))

    def test_record_keys_come_from_the_json_mapping(self):
        self.assertEqual(self.run_writer().returncode, 0)
        index = self.page("README.md")
        # The range record's member is center_extract_methods; it travels as center_extract_method.
        self.assertIn("| `center_extract_method` | array of strings |", index)
        self.assertNotIn("center_extract_methods", index)
        self.assertIn("| `sensor_origin_world` | array of numbers | 0, 0, 0 |", index)


if __name__ == "__main__":
    unittest.main(verbosity=2)
