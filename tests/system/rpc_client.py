"""Small JSON-RPC peers for the daemon's two transports: SOF frames over TCP
and WebSocket messages (Debian's python3-websocket)."""

import json
import os
import re
import socket
import struct


def sof(payload):
    if isinstance(payload, str):
        payload = payload.encode()
    return b"SOF" + struct.pack(">I", len(payload)) + payload


class SofClient:
    """A blocking TCP client with a watchdog on every read."""

    def __init__(self, port=30200, timeout=10.0, source=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def send_raw(self, data):
        self.sock.sendall(data)

    def read_frame(self):
        """The next frame's payload as bytes; None when the daemon closed."""
        while True:
            start = self.buf.find(b"SOF")
            if start >= 0 and len(self.buf) >= start + 7:
                (n,) = struct.unpack(">I", self.buf[start + 3:start + 7])
                if len(self.buf) >= start + 7 + n:
                    payload = self.buf[start + 7:start + 7 + n]
                    self.buf = self.buf[start + 7 + n:]
                    return payload
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk

    def call_text(self, text):
        self.send_raw(sof(text))
        return self.read_frame().decode()

    def call(self, method, params=None, id_=1):
        request = {"jsonrpc": "2.0", "id": id_, "method": method}
        if params is not None:
            request["params"] = params
        return json.loads(self.call_text(json.dumps(request)))


def method_table(mode="LineLaser"):
    """[(method name, [parameter names])] from the one list the daemon registers
    in that mode."""
    path = os.path.join(os.environ.get("BRONTAL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..")),
                        "interface", "method_table.h")
    with open(path) as f:
        text = f.read()
    out = []
    vision = (("BRONTAL_VISION_LINELASER_METHODS", "VisionLineLaser") if mode == "LineLaser"
              else ("BRONTAL_VISION_STRUCTLIGHT_METHODS", "VisionStructLight"))
    for macro, cls in (vision, ("BRONTAL_SENSOR_CONTROL_METHODS", "SensorControl")):
        block = text[text.index(f"#define {macro}(X)"):]
        block = block[:block.index("\n\n")] if "\n\n" in block else block
        for name, rest in re.findall(r"X\((\w+)((?:,\s*\"\w+\")*)\)", block):
            out.append((f"{cls}.{name}", re.findall(r"\"(\w+)\"", rest)))
    return out


JOB = {"camera": {"exposure": 5000, "gain": 2},
       "alg": {"center_extract_method": "ContourCenter", "weld_detect_method": "Fillet",
               "l1": 1, "l2": 1, "l3": 1, "l4": 1, "high": 5, "w": 1, "angle_min": 1, "angle_max": 1}}


def sample(method, param):
    """A value of the right JSON type for every parameter name of the table."""
    values = {
        "enable": False,
        "value": 0.5,
        "threshold": 0.5,
        "exp": 5000,
        "gain": 2,
        "exposure1": 20000,
        "exposure2": 3000,
        "index": 1,
        "id": 7,
        "pose": [1, 2, 3, 0, 0, 0],
        "tcp_pose": [1, 2, 3, 0, 0, 0],
        "points": [[1, 2, 3, 0, 0, 0]],
        "method": "Fillet",
        "param": JOB,
        "sn": "SN-RPC-1",
        "version": "absent.run",
        "name": "log",
    }
    if param == "rate":
        return 5 if method == "VisionLineLaser.recordVedioEnable" else 10
    return values[param]


def call_every_method(test, client, table, sample):
    """Calls every method of `table` on `client`, by position and by name
    (members in reverse order), with `sample(method, param)` values; each must
    answer with a result under its own id. The reboot is left out: a real one
    would follow, and the unit table covers its binding."""
    for method, params in table:
        if method == "SensorControl.reboot":
            continue
        positional = [sample(method, p) for p in params]
        named = {p: sample(method, p) for p in reversed(params)} if params else None
        for form in (positional, named):
            with test.subTest(method=method, params=form):
                reply = client.call(method, form, id_=method)
                test.assertIn("result", reply, reply)
                test.assertEqual(reply["id"], method)
