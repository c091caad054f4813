"""JSON-RPC over TCP (SOF frames) and WebSocket against the real daemon."""

import json
import os
import socket
import time
import unittest

import websocket

from brontal_test import Daemon, fresh_workspace, require_namespace
from rpc_client import SofClient, call_every_method, method_table, sample, sof

STRUCT_LIGHT_METHODS = ["VisionStructLight.openDlp", "VisionStructLight.triggerPhoto",
                        "VisionStructLight.getPointCloud", "VisionStructLight.setExposure"]


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class LineLaserRpc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_namespace(cls)
        cls.daemon = Daemon("LineLaser", env={"BRONTAL_WS": fresh_workspace("rpc")}, name="rpc").start()
        cls.daemon.wait_started()
        cls.daemon.wait_port(30200)
        cls.daemon.wait_port(30201)

    @classmethod
    def tearDownClass(cls):
        status = cls.daemon.stop(timeout=20)
        assert status == 0, cls.daemon.stderr()

    def test_every_method_by_name_and_by_position(self):
        table = method_table()
        self.assertEqual(len(table), 83)
        # Calibration triggers wait for the laser and fresh frames: seconds each.
        with SofClient(timeout=60.0) as c:
            call_every_method(self, c, table, sample)
            c.call("VisionLineLaser.recordVedioDisable")
            for method in STRUCT_LIGHT_METHODS:
                reply = c.call(method, [], id_=3)
                self.assertEqual(reply["error"], {"code": -32601, "message": f"method not found: {method}"})

    def test_json_forms_through_the_daemon(self):
        with SofClient() as c:
            self.assertEqual(c.call("SensorControl.getDeviceStatus", id_="s")["result"], "Ready")
            self.assertIsInstance(c.call("SensorControl.getSystemTime")["result"], int)
            self.assertTrue(c.call("SensorControl.getVersion")["result"].startswith("0.2.2+"))
            c.call("VisionLineLaser.addJobParameter", {"param": sample("", "param"), "id": 2})
            c.call("VisionLineLaser.addJobParameter", [1, sample("", "param")])
            jobs = c.call("VisionLineLaser.getJobParameters")["result"]
            self.assertEqual([pair[0] for pair in jobs][:2], [1, 2])
            reply = c.call("VisionLineLaser.addJobParameter", {"id": 3, "param": {"camera": {"exposure": 1, "gain": 1}}})
            self.assertEqual(reply["error"]["code"], -32603)
            self.assertIn("'alg'", reply["error"]["message"])
            reply = c.call("VisionLineLaser.openLaser", ["true"])
            self.assertEqual(reply["error"]["code"], -32602)

    def test_framing(self):
        status = '{"jsonrpc":"2.0","id":1,"method":"SensorControl.getDeviceStatus"}'
        expected = b'{"id":1,"jsonrpc":"2.0","result":"Ready"}'
        with SofClient() as c:
            # Two frames in one segment, then noise and a notification.
            c.send_raw(sof(status) + sof(status.replace('"id":1', '"id":2')))
            self.assertEqual(c.read_frame(), expected)
            self.assertEqual(c.read_frame(), expected.replace(b'"id":1', b'"id":2'))
            c.send_raw(b"xyz" + sof('{"jsonrpc":"2.0","method":"SensorControl.getDeviceStatus"}'))
            self.assertEqual(c.read_frame(), b"")
            # One byte per write.
            for byte in sof(status):
                c.send_raw(bytes([byte]))
            self.assertEqual(c.read_frame(), expected)
            # Non-JSON bytes in a frame.
            reply = json.loads(c.call_text("\x01 not json"))
            self.assertEqual(reply["error"]["code"], -32700)
            self.assertIsNone(reply["id"])

    def test_huge_header_closes_only_that_connection(self):
        pid = self.daemon.proc.pid
        with SofClient() as other, SofClient() as c:
            c.send_raw(b"SOF\xff\xff\xff\xff" + b"x" * 100)
            self.assertIsNone(c.read_frame())
            self.assertIsNone(self.daemon.proc.poll())
            self.assertEqual(other.call("SensorControl.getDeviceStatus")["result"], "Ready")
        with open(f"/proc/{pid}/status") as f:
            rss_kib = int(f.read().split("VmRSS:")[1].split()[0])
        self.assertLess(rss_kib, 1024 * 1024)  # the 4 GiB header allocated nothing

    def test_connect_close_cycles_keep_descriptors_stable(self):
        pid = self.daemon.proc.pid
        with SofClient() as c:
            c.call("SensorControl.getDeviceStatus")
        before = open_fds(pid)
        for i in range(2000):
            with SofClient() as c:
                if i % 4 == 0:
                    c.call("SensorControl.getDeviceStatus")
        deadline = time.monotonic() + 10
        while open_fds(pid) > before + 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(open_fds(pid), before + 2)

    def test_websocket(self):
        ws = websocket.create_connection("ws://127.0.0.1:30201/any/path", timeout=10)
        try:
            request = '{"jsonrpc":"2.0","id":7,"method":"SensorControl.getDeviceStatus"}'
            ws.send(request)
            self.assertEqual(ws.recv_data(), (websocket.ABNF.OPCODE_TEXT, b'{"id":7,"jsonrpc":"2.0","result":"Ready"}'))
            ws.send_binary(request.encode())
            self.assertEqual(ws.recv_data(),
                             (websocket.ABNF.OPCODE_BINARY, b'{"id":7,"jsonrpc":"2.0","result":"Ready"}'))
            ws.send('{"jsonrpc":"2.0","method":"VisionLineLaser.openLaser","params":{"enable":true}}')
            self.assertEqual(ws.recv_data(), (websocket.ABNF.OPCODE_TEXT, b""))
            ws.send('[' + request + ',{"jsonrpc":"2.0","id":8,"method":"VisionLineLaser.getLaserStatus"}]')
            replies = json.loads(ws.recv())
            self.assertEqual([r["id"] for r in replies], [7, 8])
            self.assertIs(replies[1]["result"], False)  # the notification switched nothing on
            ws.send("not json")
            self.assertEqual(json.loads(ws.recv())["error"]["code"], -32700)
            ws.send(request)
            self.assertIn('"Ready"', ws.recv())
        finally:
            ws.close()


class BindFailures(unittest.TestCase):
    def setUp(self):
        require_namespace(self)

    def test_a_taken_port_stops_the_daemon_in_order_with_a_message(self):
        for port in (30200, 30201):
            with self.subTest(port=port):
                blocker = socket.socket(socket.AF_INET6 if port == 30201 else socket.AF_INET)
                blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                blocker.bind(("::" if port == 30201 else "0.0.0.0", port))
                blocker.listen(1)
                try:
                    with Daemon("LineLaser", env={"BRONTAL_WS": fresh_workspace(f"bind{port}")},
                                name=f"bind{port}") as d:
                        status = d.wait_exit(timeout=20)
                        self.assertNotEqual(status, 0)
                        self.assertIn(str(port), d.stderr())
                        self.assertIn("Brontal server stop.", d.log())
                finally:
                    blocker.close()


if __name__ == "__main__":
    unittest.main()
