"""The status LEDs of the real daemon, seen from outside through the simulated
board's state directory (BRONTAL_SIM): its event log and its state file."""

import json
import os
import re
import statistics
import time
import unittest

from brontal_test import Daemon, fresh_workspace, gpio_writes as writes, require_namespace, sim_calls as calls

LED_PINS = {"YELLOW": 40, "GREEN": 15, "RED": 13}


def sim_dir(tag, board=None):
    path = os.path.join(os.environ.get("BRONTAL_TEST_DIR", "/tmp"), tag, "sim")
    os.makedirs(path, exist_ok=True)
    if board is not None:
        with open(os.path.join(path, "description.json"), "w") as f:
            json.dump({"board": board}, f)
    return path


def board_state(sim):
    with open(os.path.join(sim, "board.json")) as f:
        return json.load(f)


def run_daemon(test, tag, mode="LineLaser", board=None, cycles=5):
    """Runs the daemon until `cycles` LED cycles have passed; returns the sim
    directory, the daemon (stopped) and the LED states seen in the state file."""
    sim = sim_dir(tag, board)
    ws = fresh_workspace(tag)
    seen = set()
    with Daemon(mode, env={"BRONTAL_WS": ws, "BRONTAL_SIM": sim}, name=tag) as d:
        d.wait_started()
        # Each cycle makes four LED writes (NULL contexts included).
        d.wait_for(lambda: sum(text.startswith("mraa_gpio_write ") for _, text in calls(sim)) >= 4 * cycles,
                   timeout=30, what=f"{cycles} LED cycles")
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            try:
                seen.add(board_state(sim)["leds"]["YELLOW"])
            except (FileNotFoundError, json.JSONDecodeError, KeyError) as e:
                test.fail(f"state file unreadable while the daemon runs: {e!r}")
            time.sleep(0.01)
        test.assertEqual(d.stop(), 0, d.stderr())
    return sim, d, seen


class Leds(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_line_laser_with_the_laser_off_blinks_yellow(self):
        sim, d, seen = run_daemon(self, "yellow")
        self.assertEqual(seen, {"lit", "dark"}, "an observer of the state file sees YELLOW blink")

        yellow = writes(sim, LED_PINS["YELLOW"])
        # The last write is the dark level of the shutdown; the loop's writes alternate.
        loop = yellow[:-1]
        levels = [level for _, level in loop]
        self.assertEqual(levels[0], 1)
        self.assertEqual(levels, [1, 0] * (len(levels) // 2) + [1] * (len(levels) % 2), levels)
        gaps = [b[0] - a[0] for a, b in zip(loop, loop[1:])]
        lit = gaps[1::2]
        dark = gaps[0::2]
        self.assertGreaterEqual(len(lit), 3)
        # Sleeps last at least their time; the median stays near it.
        for name, spans in (("lit", lit), ("dark", dark)):
            self.assertGreaterEqual(min(spans), 0.199, f"{name}: {spans}")
            self.assertLess(statistics.median(spans), 0.5, f"{name}: {spans}")
        for colour in ("GREEN", "RED"):
            self.assertEqual({level for _, level in writes(sim, LED_PINS[colour])}, {1}, colour)

        # Shutdown: all dark, a pause, then the three outputs released.
        texts = [text for _, text in calls(sim)]
        tail = texts[texts.index("mraa_pwm_close 31 -> 0") + 1:]
        self.assertEqual(tail, ["mraa_gpio_write 13 1 -> 0", "mraa_gpio_write 15 1 -> 0",
                                "mraa_gpio_write 40 1 -> 0", "mraa_gpio_close 40 -> 0",
                                "mraa_gpio_close 15 -> 0", "mraa_gpio_close 13 -> 0", "mraa_deinit"])
        stamps = [t for t, _ in calls(sim)]
        pause = stamps[-4] - stamps[-5]
        self.assertGreaterEqual(pause, 0.099)
        state = board_state(sim)
        for colour, pin in LED_PINS.items():
            self.assertEqual(state["gpio"][str(pin)]["level"], 1, colour)
            self.assertFalse(state["gpio"][str(pin)]["open"], colour)
        self.assertFalse(state["pwm"]["31"]["enabled"], "the laser is off after exit")
        log = d.log()
        self.assertIn("INFO Peripheral - peripheral.cpp", log)
        self.assertIn("Device init successed!", log)
        self.assertTrue(log.rstrip().endswith("Device deinit."), log[-300:])

    def test_structured_light_keeps_all_three_dark_and_builds_no_laser(self):
        sim, d, seen = run_daemon(self, "struct", mode="3D_StructLight")
        self.assertEqual(seen, {"dark"})
        for colour, pin in LED_PINS.items():
            self.assertEqual({level for _, level in writes(sim, pin)}, {1}, colour)
        self.assertFalse(any(text.startswith("mraa_pwm_") for _, text in calls(sim)))

    def test_board_faults_are_logged_and_the_daemon_serves_on(self):
        cases = [
            ("initfail", {"mraa_init_fails": True},
             "ERROR Peripheral - peripheral.cpp:\\d+ Device init failed! ret: 4\n"),
            ("nolaser", {"missing_pins": [31]},
             "ERROR Peripheral - peripheral_mraa_laser.cpp:\\d+ Laser device 31 init failed! \n"),
        ]
        for tag, board, message in cases:
            with self.subTest(tag):
                sim, d, seen = run_daemon(self, tag, board=board, cycles=3)
                self.assertRegex(d.log(), message)
                self.assertEqual(len(re.findall(message, d.log())), 1, "logged once")
        # Without a laser output the laser reads as off: YELLOW still blinks.
        self.assertIn(0, [level for _, level in writes(sim_dir("nolaser"), LED_PINS["YELLOW"])])


if __name__ == "__main__":
    unittest.main(verbosity=2)
