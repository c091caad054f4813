"""The structured-light daemon's JSON-RPC table against the real brontal_3d
on the simulated stereo head: every method answers on both transports, the
other mode's names are unknown, the constant answers, the projector's
brightness refused where it has no current, and job sets kept in the work
space across a restart."""

import json
import os
import unittest

import websocket

from brontal_test import Daemon, fresh_workspace, require_namespace
from rpc_client import SofClient, call_every_method, method_table

JOB = {"camera": {"exposure": 5000, "gain": 2},
       "alg": {"plate_thickness": 5, "plane_thickness": 1, "weld_search_distance": 5, "grid_voxel_size": 0.5,
               "plane_covergae": 0.05, "limit_min": -500, "limit_max": 500, "sor_filter_number": 10,
               "sor_filter_threshold": 1, "sensor_origin_world": [0, 0, 0]}}

LINE_LASER_METHODS = ["VisionLineLaser.openLaser", "VisionLineLaser.getActiveJob", "VisionLineLaser.getWeldTarget",
                      "VisionLineLaser.setExposure"]


def job(exposure):
    j = json.loads(json.dumps(JOB))
    j["camera"]["exposure"] = exposure
    return j


def sample(method, param):
    """A value of the right JSON type for every parameter name of the table."""
    if param == "id":
        return 7 if "JobParameter" in method else "left"
    values = {"enable": False, "value": 0.5, "exp": 8000, "gain": 2, "rate": 10, "index": 4,
              "pose": [1, 2, 3, 0, 0, 0], "method": "Fillet", "param": JOB, "sn": "SN-RPC-1",
              "version": "absent.run", "name": "log"}
    return values[param]


def start(ws, name):
    d = Daemon("3D_StructLight", env={"BRONTAL_WS": ws}, name=name).start()
    d.wait_started()
    d.wait_port(30200)
    d.wait_port(30201)
    return d


class StructLightRpc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_namespace(cls)
        cls.ws = fresh_workspace("structlight_rpc")
        cls.daemon = start(cls.ws, "structlight_rpc")

    @classmethod
    def tearDownClass(cls):
        status = cls.daemon.stop(timeout=30)
        assert status == 0, cls.daemon.stderr()

    def test_every_method_by_name_and_by_position(self):
        table = method_table("3D_StructLight")
        self.assertEqual(len(table), 58)
        with SofClient(timeout=60.0) as c:
            call_every_method(self, c, table, sample)
            for method in LINE_LASER_METHODS:
                reply = c.call(method, [], id_=3)
                self.assertEqual(reply["error"], {"code": -32601, "message": f"method not found: {method}"})
        # The WebSocket transport serves the same table.
        ws = websocket.create_connection("ws://127.0.0.1:30201", timeout=10)
        try:
            ws.send(json.dumps({"jsonrpc": "2.0", "id": 9, "method": "VisionStructLight.getWeldTemplate"}))
            self.assertEqual(json.loads(ws.recv()), {"id": 9, "jsonrpc": "2.0", "result": 0})
            ws.send(json.dumps({"jsonrpc": "2.0", "id": 10, "method": "VisionLineLaser.openLaser", "params": [True]}))
            self.assertEqual(json.loads(ws.recv())["error"]["code"], -32601)
        finally:
            ws.close()

    def test_constant_answers(self):
        zeros = [[0.0] * 6 for _ in range(6)]
        with SofClient() as c:
            for method in ("getPointCloud", "getCentralPointCloud", "getWeldTarget"):
                self.assertEqual(c.call(f"VisionStructLight.{method}")["result"], zeros, method)
            self.assertEqual(c.call("VisionStructLight.getWeldDetectMethods")["result"], [""] * 6)
            self.assertEqual(c.call("VisionStructLight.getWeldDetectMethod")["result"], "")
            for method in ("getCameraIntrinsics", "getCameraDistortion", "getBinocularCalibrateResult",
                           "getHandEyeCalibrateResult"):
                self.assertEqual(c.call(f"VisionStructLight.{method}")["result"], [0.0] * 6, method)
            for method in ("getCameraCalibrateStatus", "getBinocularCalibrateStatus", "getHandeyeCalibrateStatus",
                           "startCameraCalibrate", "execCameraCalibrate", "getDetectIsOk", "getWeldTemplate"):
                self.assertEqual(c.call(f"VisionStructLight.{method}")["result"], 0, method)
            self.assertEqual(c.call("VisionStructLight.setExposure", [8000, "left"])["error"]["code"], -32602)
            rng = c.call("VisionStructLight.getJobParametersRange")["result"]["alg_range"]
            self.assertEqual((rng["min_plane_covergae"], rng["max_plane_covergae"], rng["max_sor_filter_number"]),
                             (0.01, 0.1, 20.0))

    def test_brightness_the_projector_cannot_take_is_refused(self):
        """The brightness is the blue LED current / 1000, in 16 bits: what
        gives no such current is refused (-1) and the projector keeps the
        current it had; the rest is set."""
        cases = [
            # value as sent, result, brightness read back afterwards
            (2 ** 64, -1, 0.25),           # arrives as a JSON float: fits no integer type
            (-2 ** 63 - 1, -1, 0.25),
            (2 ** 63, -1, 0.25),
            (1e39, -1, 0.25),              # beyond a float
            (-1, -1, 0.25),
            (-0.001, -1, 0.25),
            (65.536, -1, 0.25),            # current 65536
            (66, -1, 0.25),
            (70.0, -1, 0.25),
            (65.535, 0, 65.535),           # current 65535, the largest
            (65, 0, 65.0),                 # an integer for the float
            (0, 0, 0.0),
            (-0.0, 0, 0.0),
            (0.0015, 0, 0.001),            # current 1.5, truncated
            (0.5, 0, 0.5),
        ]
        with SofClient() as c:
            for value, result, after in cases:
                with self.subTest(value=value):
                    self.assertEqual(c.call("VisionStructLight.setBrightness", {"value": 0.25})["result"], 0)
                    self.assertEqual(c.call("VisionStructLight.setBrightness", {"value": value}),
                                     {"id": 1, "jsonrpc": "2.0", "result": result})
                    self.assertAlmostEqual(c.call("VisionStructLight.getBrightness")["result"], after, places=4)


class StructLightJobsAcrossRestart(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_jobs_kept_in_job_directory(self):
        ws = fresh_workspace("structlight_jobs")
        d = start(ws, "structlight_jobs")
        try:
            # job/ exists before anything was added.
            self.assertTrue(os.path.isdir(os.path.join(ws, "job")))
            with SofClient() as c:
                for number in (5, -4, 3):
                    self.assertEqual(c.call("VisionStructLight.addJobParameter", [number, job(number * 100)])["result"], 0)
                self.assertEqual(c.call("VisionStructLight.addJobParameter", [0, JOB])["result"], -1)
                listed = c.call("VisionStructLight.getJobParameters")["result"]
                self.assertEqual([pair[0] for pair in listed], [-4, 3, 5])
                self.assertEqual(listed[1][1]["camera"]["exposure"], 300)
                self.assertEqual(c.call("VisionStructLight.removeJobParameter", [5])["result"], 0)
                self.assertEqual(c.call("VisionStructLight.activeJobParameter", [9])["result"], 0)
                reply = c.call("VisionStructLight.addJobParameter", {"id": 1, "param": {"camera": {"exposure": 1, "gain": 1}}})
                self.assertEqual(reply["error"]["code"], -32603)
        finally:
            self.assertEqual(d.stop(timeout=30), 0, d.stderr())
        with open(os.path.join(ws, "job", "job3.conf")) as f:
            self.assertEqual(json.load(f), {"id": 3, "params": job(300)})
        self.assertFalse(os.path.exists(os.path.join(ws, "job", "job5.conf")))

        d = start(ws, "structlight_jobs_again")
        try:
            with SofClient() as c:
                # Known only once listed.
                self.assertEqual(c.call("VisionStructLight.removeJobParameter", [3])["result"], -2)
                self.assertTrue(os.path.exists(os.path.join(ws, "job", "job3.conf")))
                listed = c.call("VisionStructLight.getJobParameters")["result"]
                self.assertEqual(listed, [[-4, job(-400)], [3, job(300)]])
                self.assertEqual(c.call("VisionStructLight.removeJobParameter", [3])["result"], 0)
                self.assertFalse(os.path.exists(os.path.join(ws, "job", "job3.conf")))
                self.assertEqual(c.call("VisionStructLight.removeJobParameter", [0])["result"], 0)
                self.assertEqual(c.call("VisionStructLight.getJobParameters")["result"], [])
            d.wait_log(r"Remove job-4\.conf successfull!")
        finally:
            self.assertEqual(d.stop(timeout=30), 0, d.stderr())


if __name__ == "__main__":
    unittest.main()
