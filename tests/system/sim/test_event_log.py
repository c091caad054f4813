"""The head's events.log holds one run of the head: a second start of the
daemon on the same BRONTAL_SIM directory starts it afresh, so a reader that
waits for a scene or a frame number (both count from 1 again) never matches
a line of the earlier run."""

import os
import time
import unittest

from brontal_test import Daemon, fresh_workspace, require_namespace


def stamped_lines(sim):
    """(monotonic seconds, the rest) of each whole line of events.log."""
    try:
        with open(os.path.join(sim, "events.log")) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    out = []
    for line in text.split("\n")[:-1]:
        stamp, rest = line.split(" ", 1)
        out.append((float(stamp), rest))
    return out


class EventLogPerRun(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_a_second_start_leaves_no_line_of_the_first(self):
        for mode in ("LineLaser", "3D_StructLight"):
            with self.subTest(mode=mode):
                ws = fresh_workspace(f"event_log_{mode}")
                sim = os.path.join(os.path.dirname(ws), "sim")
                os.makedirs(sim, exist_ok=True)
                env = {"BRONTAL_WS": ws, "BRONTAL_SIM": sim}
                with Daemon(mode=mode, env=env, name=f"first_{mode}") as d:
                    d.wait_started(timeout=60)
                    d.wait_for(lambda: stamped_lines(sim), 60, "the first run's events")
                    self.assertEqual(d.stop(timeout=30), 0)
                first = stamped_lines(sim)
                # The log's stamps and this clock are the same monotonic clock.
                between = time.monotonic()
                self.assertLess(first[-1][0], between)

                with Daemon(mode=mode, env=env, name=f"second_{mode}") as d:
                    d.wait_started(timeout=60)
                    d.wait_for(lambda: any(t > between for t, _ in stamped_lines(sim)), 60,
                               "the second run's events")
                    lines = stamped_lines(sim)
                    self.assertEqual(d.stop(timeout=30), 0)
                earlier = [f"{t:.6f} {rest}" for t, rest in lines if t < between]
                self.assertEqual(earlier[:5], [], f"{len(earlier)} lines of the first run")


if __name__ == "__main__":
    unittest.main()
