"""Every Warning the structured-light runtime can log is in troubleshooting.md.

The texts are read from the sources: each LOG_WARNING of the structured-light
runtime's files, the refusal reasons its calibration views give, and the ways
a pattern shot is said to be incomplete. Each fixed piece of a text (what
lies between its "{}" fields) must stand in a row of one of the page's
tables, where the user looks a message up; the cameras' start-up Warnings
may stand in the page's "No camera" section instead."""

import glob
import os
import re
import sys
import unittest

SOURCE_DIR = os.environ.get("BRONTAL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
PAGE = os.path.join(SOURCE_DIR, "docs", "troubleshooting.md")
SOURCES = sorted(glob.glob(os.path.join(SOURCE_DIR, "src", "runtime", "structured_light", "*.cpp"))) + [
    os.path.join(SOURCE_DIR, "src", "runtime", "parts", name)
    for name in ("pattern_shot.cpp", "stereo_calibration_sessions.cpp")
]
# Files whose Warnings come at start-up, with the cameras.
CAMERA_START = ("structured_light_cameras.cpp", "structured_light_3D_weld_impl.cpp")
# Pieces shorter than this (": ", " each") say nothing on their own.
SHORTEST = 10

LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
WARNING = re.compile(r"LOG_WARNING\s*\(\s*\w+\s*,\s*((?:\"(?:[^\"\\]|\\.)*\"\s*)+)")


def joined(literals):
    return "".join(m.group(1) for m in LITERAL.finditer(literals)).replace('\\"', '"')


def body(text, signature):
    """The text of the function whose definition starts with `signature`."""
    start = text.index(signature)
    depth, i = 0, text.index("{", start)
    for j in range(i, len(text)):
        depth += {"{": 1, "}": -1}.get(text[j], 0)
        if depth == 0:
            return text[i : j + 1]
    raise ValueError(signature)


def warnings():
    """(file, text) of every Warning; "{}" where the code fills something in."""
    found = []
    for path in SOURCES:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        name = os.path.basename(path)
        for m in WARNING.finditer(text):
            found.append((name, joined(m.group(1))))
        # The shot's ways of being incomplete, each with the Warning's start.
        for m in re.finditer(r"const char\*\s*when\s*=([^;]*);", text):
            for way in LITERAL.finditer(m.group(1)):
                found.append((name, "Pattern shot incomplete" + way.group(1) + ":"))
        # The calibration views' refusal reasons, filled into their Warning.
        if "std::string refusalReason(" in text:
            for m in re.finditer(r"return\s+(?:std::string\()?((?:\"(?:[^\"\\]|\\.)*\"\s*)+)",
                                 body(text, "std::string refusalReason(")):
                found.append((name, joined(m.group(1))))
    return found


def pieces(text):
    return [p.strip() for p in text.split("{}") if len(p.strip()) >= SHORTEST]


class WarningsInTheTroubleshootingTables(unittest.TestCase):
    def test_every_warning_has_a_row(self):
        with open(PAGE, encoding="utf-8") as f:
            page = f.read()
        rows = "\n".join(line for line in page.split("\n") if line.startswith("|"))
        no_camera = page.split("## No camera", 1)[1].split("\n## ", 1)[0]
        found = warnings()
        # The sources were read: a pattern that matches nothing is a broken check.
        self.assertGreaterEqual(len(found), 20)
        self.assertTrue(any(t.startswith("Pattern shot incomplete with") for _, t in found))
        missing = []
        for name, text in found:
            where = rows + no_camera if name in CAMERA_START else rows
            for piece in pieces(text):
                if piece not in where:
                    missing.append(f"{name}: {piece!r} (of {text!r})")
        self.assertEqual(missing, [], "\n".join(missing))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
