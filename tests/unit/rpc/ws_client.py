"""Drives a JSON-RPC WebSocket server with Python's websocket client.

Usage: ws_client.py PORT [HOST]. Checks text and binary messages, a
notification, a batch and non-JSON; exits 0 when all hold."""

import json
import sys

import websocket

port = int(sys.argv[1])
host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


ws = websocket.create_connection(f"ws://{host}:{port}/any/path?x=1", timeout=10)
request = '{"jsonrpc":"2.0","id":7,"method":"T.status"}'

ws.send(request)
opcode, data = ws.recv_data()
check("text opcode", opcode, websocket.ABNF.OPCODE_TEXT)
check("text reply", data, b'{"id":7,"jsonrpc":"2.0","result":true}')

ws.send_binary(request.encode())
opcode, data = ws.recv_data()
check("binary opcode", opcode, websocket.ABNF.OPCODE_BINARY)
check("binary reply", data, b'{"id":7,"jsonrpc":"2.0","result":true}')

ws.send('{"jsonrpc":"2.0","method":"T.status"}')
opcode, data = ws.recv_data()
check("notification opcode", opcode, websocket.ABNF.OPCODE_TEXT)
check("notification reply", data, b"")

ws.send_binary(b'{"jsonrpc":"2.0","method":"T.status"}')
opcode, data = ws.recv_data()
check("binary notification opcode", opcode, websocket.ABNF.OPCODE_BINARY)
check("binary notification reply", data, b"")

ws.send('[{"jsonrpc":"2.0","id":1,"method":"T.echo","params":{"s":"a"}},'
        '{"jsonrpc":"2.0","id":"2","method":"T.echo","params":["\u00e9"]}]')
opcode, data = ws.recv_data()
check("batch", json.loads(data), [{"id": 1, "jsonrpc": "2.0", "result": "a"},
                                  {"id": "2", "jsonrpc": "2.0", "result": "\u00e9"}])

ws.send("not json")
opcode, data = ws.recv_data()
reply = json.loads(data)
check("non-JSON code", reply["error"]["code"], -32700)
check("non-JSON id", reply["id"], None)
check("non-JSON message", reply["error"]["message"].startswith("parse error: "), True)

# The connection stays open after the error.
ws.send(request)
check("after error", ws.recv(), '{"id":7,"jsonrpc":"2.0","result":true}')
ws.close()

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
