"""The structured-light runtime inside the real daemon on two simulated
cameras: both cameras brought up, the two stream ports, the Modbus registers
as plain storage, and the way down; and on the built-in stereo head."""

import struct
import subprocess
import unittest

from brontal_test import Daemon, fresh_workspace, require_namespace, sim_calls
from modbus_client import ModbusClient
from test_line_laser_daemon import factory_calibrate, sim_dir


def camera(serial, width, height):
    return {"serial": serial, "vendor": "Daheng Imaging", "model": "SIM SL", "class": "GEV",
            "width": width, "height": height}


def jpeg_size(jpeg):
    """(width, height) from the first start-of-frame segment."""
    i = 2
    while i + 4 <= len(jpeg):
        if jpeg[i] != 0xFF:
            raise AssertionError(f"no marker at {i}")
        marker = jpeg[i + 1]
        length = struct.unpack(">H", jpeg[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", jpeg[i + 5:i + 9])
            return width, height
        i += 2 + length
    raise AssertionError("no start-of-frame segment")


def snapshot(port):
    return subprocess.run(
        ["curl", "-s", "--http1.0", "--max-time", "10", f"http://127.0.0.1:{port}/stream/?action=snapshot"],
        check=True, capture_output=True).stdout


class StructLightDaemon(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_two_cameras_stream_hold_registers_and_stop(self):
        ws = fresh_workspace("structlight")
        # The cameras differ in size, so each picture tells which camera it shows.
        sim = sim_dir("structlight", {"cameras": [camera("SN-L", 320, 240), camera("SN-R", 160, 120)]})
        with Daemon(mode="3D_StructLight", env={"BRONTAL_WS": ws, "BRONTAL_SIM": sim}) as d:
            d.wait_started()
            d.wait_log(r"The camera SIM SL \(SN-L\) was successfully acquisition\.")
            d.wait_log(r"The camera SIM SL \(SN-R\) was successfully acquisition\.")
            d.wait_log(r"Thread start: 3D_VISION_DETECT", timeout=30)
            d.wait_port(8080, timeout=30)
            d.wait_port(8081)
            d.wait_port(502)
            # One input feeds both ports' snapshots: each shows the left camera.
            for port in (8080, 8081):
                jpeg = snapshot(port)
                self.assertEqual(jpeg[:2], b"\xff\xd8", port)
                self.assertEqual(jpeg[-2:], b"\xff\xd9", port)
                self.assertEqual(jpeg_size(jpeg), (320, 240), port)

            client = ModbusClient()
            client.write(0, [7, 8, 9])
            client.write(4000, [65535, 1])
            self.assertEqual(client.read(0, 3), [7, 8, 9])
            self.assertEqual(client.read(4000, 2), [65535, 1])
            client.c.close()

            self.assertEqual(d.stop(timeout=10), 0)
            log = d.log()
            self.assertIn("SIM SL (SN-L), ReverseX:false", log)
            self.assertIn("SIM SL (SN-R), ReverseX:true", log)
            self.assertLess(log.index("Brontal server stop."), log.index("Thread exit: 3D_VISION_DETECT"))

    def test_default_stereo_head_brought_up_in_order(self):
        """Without a camera list the daemon runs on the built-in stereo head:
        each camera takes its start-up settings in order, the left one not
        mirrored and the right one mirrored, with its stored calibration."""
        ws = fresh_workspace("structlight-head")
        factory_calibrate(ws)
        sim = sim_dir("structlight-head", {})
        with Daemon(mode="3D_StructLight", env={"BRONTAL_WS": ws, "BRONTAL_SIM": sim}) as d:
            d.wait_started()
            d.wait_log(r"Thread start: 3D_VISION_DETECT", timeout=30)
            d.wait_log(r"The camera .*\(SR000002\) was successfully acquisition\.")
            d.wait_port(8080, timeout=30)
            jpeg = snapshot(8081)
            self.assertEqual(jpeg[:2], b"\xff\xd8")
            self.assertEqual(d.stop(timeout=10), 0)
            log = d.log()
        self.assertNotIn("\u53cc\u76ee\u76f8\u673a\u5185\u53c2", log)  # no "stereo file missing" Error
        writes = {}
        for _, text in sim_calls(sim, "feature"):
            serial, rest = text.split(" ", 1)
            writes.setdefault(serial, []).append(rest)
        for serial, mirrored in (("SR000001", "false"), ("SR000002", "true")):
            self.assertEqual(writes[serial][:8], [
                "TriggerMode 0", "ExposureAuto 0", "GainAuto 0", "AcquisitionFrameRateMode 1",
                "AcquisitionFrameRate 60", "ExposureTime 60000", f"ReverseX {mirrored}", f"ReverseY {mirrored}"],
                serial)
            self.assertEqual(writes[serial][-1], "UserOutputValue false", serial)


if __name__ == "__main__":
    unittest.main()
