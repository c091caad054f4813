"""The manual's runnable examples against the real daemon on the simulated head.

A fenced code block (sh or python) right after a comment
`<!-- run: linelaser -->`, `<!-- run: structlight -->` or both modes separated
by commas is run as it stands, in the order of the pages and of the blocks in
them, against one daemon per mode (started on a fresh work space with the
simulated head's factory calibration, as `make run` does). A block passes when
it exits with status 0."""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from brontal_test import BUILD_DIR, Daemon, fresh_workspace, require_namespace

SOURCE_DIR = os.environ.get("BRONTAL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DOCS = os.path.join(SOURCE_DIR, "docs")
FACTORY_CALIBRATION = os.path.join(BUILD_DIR, "platform", "sim", "tools", "sim_factory_calibration")
MODES = {"linelaser": "LineLaser", "structlight": "3D_StructLight"}
RUNNERS = {"sh": ["bash", "-eu"], "python": ["/usr/bin/python3"]}
BLOCK_TIMEOUT = 300

MARKER = re.compile(r"^<!--\s*run:\s*(?P<modes>[^>]*?)\s*-->\s*$")
FENCE = re.compile(r"^```(?P<lang>\w*)\s*$")


class Example:
    def __init__(self, page, line, modes, lang, code):
        self.page, self.line, self.modes, self.lang, self.code = page, line, modes, lang, code

    def where(self):
        return f"{os.path.relpath(self.page, SOURCE_DIR)}:{self.line}"


def examples(pages):
    """Every runnable block of the pages; a marker that is not followed by a
    fenced block of a known language is an error, not a block skipped."""
    found, errors = [], []
    for page in pages:
        with open(page, encoding="utf-8") as f:
            lines = f.read().split("\n")
        i = 0
        while i < len(lines):
            m = MARKER.match(lines[i])
            i += 1
            if not m:
                continue
            where = f"{os.path.relpath(page, SOURCE_DIR)}:{i}"
            modes = [x.strip() for x in m.group("modes").split(",") if x.strip()]
            unknown = [x for x in modes if x not in MODES]
            while i < len(lines) and not lines[i].strip():
                i += 1
            fence = FENCE.match(lines[i]) if i < len(lines) else None
            if unknown or not modes or not fence or fence.group("lang") not in RUNNERS:
                errors.append(f"{where}: a run marker needs modes from {sorted(MODES)} and a following "
                              f"```sh or ```python block")
                continue
            start = i + 1
            end = start
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            if end == len(lines):
                errors.append(f"{where}: the code block is not closed")
                break
            found.append(Example(page, start + 1, modes, fence.group("lang"), "\n".join(lines[start:end]) + "\n"))
            i = end + 1
    return found, errors


def pages():
    return sorted(glob.glob(os.path.join(DOCS, "**", "*.md"), recursive=True))


class ManualExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.examples, cls.errors = examples(pages())

    def test_markers_are_well_formed(self):
        self.assertEqual(self.errors, [])
        # An extraction that finds nothing would pass every mode below.
        for mode in MODES:
            self.assertTrue([e for e in self.examples if mode in e.modes], f"no runnable example for {mode}")

    def test_json_blocks_parse(self):
        """A description or record shown as a ```json block can be copied as it is."""
        bad = []
        for page in pages():
            with open(page, encoding="utf-8") as f:
                text = f.read()
            for block in re.findall(r"^```json\n(.*?)^```", text, flags=re.S | re.M):
                try:
                    json.loads(block)
                except ValueError as e:
                    bad.append(f"{os.path.relpath(page, SOURCE_DIR)}: {e}")
        self.assertEqual(bad, [])

    def test_links_resolve(self):
        """Every relative link of the manual (and of the README) names a file
        that exists and, with a #fragment, a heading of that file."""
        def anchors(path):
            with open(path, encoding="utf-8") as f:
                heads = re.findall(r"^#+\s+(.*?)\s*$", f.read(), flags=re.M)
            return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in heads}

        broken = []
        for page in pages() + [os.path.join(SOURCE_DIR, "README.md")]:
            with open(page, encoding="utf-8") as f:
                text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"^[a-z]+:", target):
                    continue
                path, _, fragment = target.partition("#")
                full = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                if not os.path.exists(full):
                    broken.append(f"{os.path.relpath(page, SOURCE_DIR)}: {target} (no such file)")
                elif fragment and full.endswith(".md") and fragment not in anchors(full):
                    broken.append(f"{os.path.relpath(page, SOURCE_DIR)}: {target} (no such heading)")
        self.assertEqual(broken, [])

    def run_mode(self, mode, ws=None, cwd=None):
        """Runs the mode's blocks against a daemon on a fresh work space `ws`
        with the head's factory calibration. Each block runs in `cwd` with
        BRONTAL_WS unset, as a user beside `make run` would, or, without a
        `cwd`, in a directory of its own with BRONTAL_WS set."""
        require_namespace(self)
        chosen = [e for e in self.examples if mode in e.modes]
        ws = ws or fresh_workspace(f"docs-{mode}")
        os.makedirs(ws, exist_ok=True)
        subprocess.run([FACTORY_CALIBRATION, ws], check=True)
        sim = tempfile.mkdtemp(prefix=f"sim-{mode}-", dir=os.environ.get("BRONTAL_TEST_DIR"))
        env = {"BRONTAL_WS": ws, "BRONTAL_SIM": sim}
        block_env = dict(os.environ, **env)
        if cwd:
            del block_env["BRONTAL_WS"]
        failures = []
        with Daemon(MODES[mode], env=env, name=f"docs-{mode}") as d:
            d.wait_started(timeout=60)
            for port in (8080, 502, 30200, 30201, 30204, 30205) + ((8081,) if mode == "structlight" else ()):
                d.wait_port(port, timeout=60)
            for n, example in enumerate(chosen):
                work = tempfile.mkdtemp(prefix=f"example-{n}-", dir=os.environ.get("BRONTAL_TEST_DIR"))
                script = os.path.join(work, "example." + ("py" if example.lang == "python" else "sh"))
                with open(script, "w") as f:
                    f.write(example.code)
                began = time.monotonic()
                try:
                    done = subprocess.run(RUNNERS[example.lang] + [script], cwd=cwd or work, env=block_env,
                                          capture_output=True, text=True, timeout=BLOCK_TIMEOUT)
                    status, out = done.returncode, done.stdout + done.stderr
                except subprocess.TimeoutExpired as e:
                    status, out = "timed out", f"{e.stdout or ''}{e.stderr or ''}"
                # What each block printed (its figures), also when it passed: ctest -V shows it.
                print(f"--- {example.where()} ({mode}): status {status}, {time.monotonic() - began:.1f} s\n{out}",
                      flush=True)
                if status != 0:
                    failures.append(f"--- {example.where()} ({example.lang}, {mode}): status {status}\n{out}")
            if failures:
                failures.append("--- daemon log (end)\n" + d.log()[-4000:])
            # The examples leave a daemon that stops in order.
            status = d.stop()
        self.assertFalse(failures, "\n".join(failures))
        self.assertEqual(status, 0, d.stderr()[-2000:])

    def test_line_laser_examples(self):
        self.run_mode("linelaser")

    def test_structured_light_examples(self):
        """As a user runs them: from the clone, BRONTAL_WS unset, beside the
        daemon that `BRONTAL_SIM=<dir> make run DEVICE=3D_StructLight`
        starts, whose work space is build/ws-3d of the clone. Inside this
        namespace the clone is overlaid with a directory of the test's, so
        the work space and what the blocks write never reach the real
        tree."""
        require_namespace(self)
        clone = os.path.realpath(SOURCE_DIR)
        upper = tempfile.mkdtemp(prefix="clone-", dir=os.environ.get("BRONTAL_TEST_DIR"))
        os.makedirs(os.path.join(upper, "changes"))
        os.makedirs(os.path.join(upper, "work"))
        mounted = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                                  f"lowerdir={clone},upperdir={upper}/changes,workdir={upper}/work", clone],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"the clone cannot be overlaid in this namespace: {mounted.stderr.strip()}")
        # A fresh work space, whatever an earlier `make run` left in the clone.
        ws = os.path.join(clone, "build", "ws-3d")
        os.makedirs(ws, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", ws], check=True)
        try:
            self.run_mode("structlight", ws=ws, cwd=clone)
        finally:
            subprocess.run(["umount", "--lazy", ws])
            subprocess.run(["umount", "--lazy", clone])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
