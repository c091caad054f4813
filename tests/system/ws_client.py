"""Drives a JSON-RPC WebSocket server with Python's websocket client.

Usage: ws_client.py PORT [HOST] [MODE ARG]. Exits 0 when all checks hold.
  (no mode)      text and binary messages, a notification, a batch, non-JSON
  limit N        the server admits N connections: further ones are closed at
                 once, the N are still answered, and closing one lets a new
                 one in
  evict N        the server admits N connections and counts any connection
                 between requests as idle: a new one is served in place of the
                 one idle longest, and the others are still answered
  pipeline N     N requests for 16 KiB replies sent before any is read: all
                 come back, whole and in order
  flood N        up to N requests for 16 KiB replies on a connection that never
                 reads, until sending stalls; another connection is answered
                 meanwhile. Prints "sent K".
  slow N         the server admits N connections and counts any connection
                 between requests as idle: a large request sent in slices,
                 each after a new connection needed room, is still answered
  crawl MS       the server admits one connection and bounds a request's
                 rate: a request that stops once begun, and one that sends a
                 byte every MS ms, are closed, and the next connection is
                 answered each time; a large request at about 100 KB/s is
                 answered"""

import json
import sys
import time

import websocket

failures = []
STATUS = '{"jsonrpc":"2.0","id":7,"method":"T.status"}'
STATUS_REPLY = '{"id":7,"jsonrpc":"2.0","result":true}'
BLOB = 16384


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def connect():
    return websocket.create_connection(URL, timeout=10)


def blob_request(i, pad=0):
    return f'{{"jsonrpc":"2.0","id":{i},"method":"T.blob","params":[{BLOB}]}}' + " " * pad


def forms():
    ws = connect()
    ws.send(STATUS)
    opcode, data = ws.recv_data()
    check("text opcode", opcode, websocket.ABNF.OPCODE_TEXT)
    check("text reply", data, STATUS_REPLY.encode())

    ws.send_binary(STATUS.encode())
    opcode, data = ws.recv_data()
    check("binary opcode", opcode, websocket.ABNF.OPCODE_BINARY)
    check("binary reply", data, STATUS_REPLY.encode())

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
    ws.send(STATUS)
    check("after error", ws.recv(), STATUS_REPLY)
    ws.close()


def answered(ws, name):
    try:
        ws.send(STATUS)
        check(name, ws.recv(), STATUS_REPLY)
    except Exception as e:  # noqa: BLE001 - any failure is the finding
        failures.append(f"{name}: {e!r}")


def refused():
    """True when the server closes a new connection before its handshake."""
    try:
        ws = connect()
    except Exception:  # noqa: BLE001 - closed or reset, depending on timing
        return True
    ws.close()
    return False


def limit(n):
    held = [connect() for _ in range(n)]
    for i, ws in enumerate(held):
        answered(ws, f"held {i}")
    for i in range(5):
        if not refused():
            failures.append(f"connection {n + i + 1} beyond the limit of {n} was served")
    for i, ws in enumerate(held):
        answered(ws, f"held {i} after the refusals")
    held.pop().close()
    # The server gives the slot back once it has seen the close.
    deadline = time.monotonic() + 30
    while refused():
        if time.monotonic() > deadline:
            failures.append("no slot came back after a connection closed")
            return
        time.sleep(0.05)
    for ws in held:
        ws.close()


def closed_by_server(ws):
    try:
        ws.settimeout(10)
        return ws.recv_data()[0] == websocket.ABNF.OPCODE_CLOSE
    except Exception:  # noqa: BLE001 - closed or reset
        return True


def evict(n):
    held = [connect() for _ in range(n)]
    for i, ws in enumerate(held):
        answered(ws, f"held {i}")
    answered(held[0], "held 0 again, now the most recently used")
    fresh = connect()
    answered(fresh, "the new connection")
    if not closed_by_server(held[1]):
        failures.append("the connection idle longest was not closed")
    for i, ws in enumerate(held):
        if i != 1:
            answered(ws, f"held {i} after the new one came")
    for ws in held + [fresh]:
        ws.close()


def pipeline(n):
    ws = connect()
    for i in range(n):
        ws.send(blob_request(i))
    for i in range(n):
        reply = json.loads(ws.recv())
        if reply.get("id") != i or len(reply.get("result", "")) != BLOB:
            failures.append(f"reply {i}: id {reply.get('id')}, {len(reply.get('result', ''))} bytes")
            break
    ws.close()


def flood(n):
    ws = connect()
    # Requests padded to 8 KB: more of them than the kernel's socket buffers
    # hold, so sending stalls once the server stops reading.
    ws.settimeout(2)
    sent = 0
    try:
        for i in range(n):
            ws.send(blob_request(i, pad=8000))
            sent += 1
    except Exception:  # noqa: BLE001 - a stalled send times out
        pass
    other = connect()
    answered(other, "another client during the flood")
    other.close()
    print(f"sent {sent}")
    ws.sock.close()


def slow(n):
    slow_ws = connect()
    held = [connect() for _ in range(n - 1)]
    for i, ws in enumerate(held):
        answered(ws, f"held {i}")
    text = "z" * 40000
    big = websocket.ABNF.create_frame(
        f'{{"jsonrpc":"2.0","id":9,"method":"T.echo","params":["{text}"]}}',
        websocket.ABNF.OPCODE_TEXT).format()
    piece = 2000
    # A whole request and the first bytes of the large one together: once
    # its reply is back, the server has read where the large one begins.
    whole = websocket.ABNF.create_frame(STATUS, websocket.ABNF.OPCODE_TEXT).format()
    slow_ws.sock.sendall(whole + big[:piece])
    check("the request before the large one", slow_ws.recv(), STATUS_REPLY)
    flood_ws = []
    for at in range(piece, len(big), piece):
        flood_ws.append(connect())
        answered(flood_ws[-1], f"new connection {len(flood_ws)}")
        try:
            slow_ws.sock.sendall(big[at:at + piece])
        except Exception as e:  # noqa: BLE001 - closed: the finding
            failures.append(f"the large request's connection was closed after {at} bytes: {e!r}")
            break
    try:
        reply = json.loads(slow_ws.recv())
        check("the large request's reply", reply.get("result") == text, True)
    except Exception as e:  # noqa: BLE001 - closed: the finding
        failures.append(f"the large request got no reply: {e!r}")
    for ws in [slow_ws] + held + flood_ws:
        ws.close()


def closed_within(ws, seconds):
    """True when the server ends the connection within `seconds`; a time-out
    is no close."""
    ws.settimeout(seconds)
    try:
        return ws.recv_data()[0] == websocket.ABNF.OPCODE_CLOSE
    except websocket.WebSocketTimeoutException:
        return False
    except Exception:  # noqa: BLE001 - closed or reset
        return True


def crawl(every_ms):
    text = "c" * 300
    request = websocket.ABNF.create_frame(
        f'{{"jsonrpc":"2.0","id":9,"method":"T.echo","params":["{text}"]}}',
        websocket.ABNF.OPCODE_TEXT).format()
    # The frame's header with its mask, and some of the payload: the request
    # has begun.
    begun = 20
    for name, every in (("a request that stops", None), (f"a byte every {every_ms} ms", every_ms / 1000)):
        deadline = time.monotonic() + 30
        while refused():  # the slot of the row before comes back once its close is seen
            if time.monotonic() > deadline:
                failures.append(f"{name}: no slot came back")
                return
            time.sleep(0.05)
        ws = connect()
        ws.sock.sendall(request[:begun])
        if every is None:
            if not closed_within(ws, 30):
                failures.append(f"{name}: not closed")
        else:
            closed = False
            for byte in request[begun:]:
                try:
                    ws.sock.sendall(bytes([byte]))
                except OSError:
                    closed = True
                    break
                if closed_within(ws, every):
                    closed = True
                    break
            if not closed:
                failures.append(f"{name}: the whole request was let through")
        # The next connection comes while the slow one is still open.
        deadline = time.monotonic() + 30
        while True:
            try:
                fresh = connect()
                answered(fresh, f"{name}: the next connection")
                fresh.close()
                break
            except Exception:  # noqa: BLE001 - refused while the slot is still held
                if time.monotonic() > deadline:
                    failures.append(f"{name}: the slot was not given back")
                    break
                time.sleep(0.05)
        ws.close()
    text = "s" * 400000
    big = websocket.ABNF.create_frame(
        f'{{"jsonrpc":"2.0","id":10,"method":"T.echo","params":["{text}"]}}',
        websocket.ABNF.OPCODE_TEXT).format()
    ws = connect()
    for at in range(0, len(big), 4096):
        ws.sock.sendall(big[at:at + 4096])
        time.sleep(0.04)
    try:
        ws.settimeout(30)
        reply = json.loads(ws.recv())
        check("the steady large request's reply", reply.get("result") == text, True)
    except Exception as e:  # noqa: BLE001 - closed: the finding
        failures.append(f"the steady large request got no reply: {e!r}")
    ws.close()


MODES = {"limit": limit, "crawl": crawl, "evict": evict, "pipeline": pipeline, "flood": flood, "slow": slow}
args = sys.argv[1:]
port = int(args.pop(0))
host = args.pop(0) if args and args[0] not in MODES else "127.0.0.1"
URL = f"ws://{host}:{port}/any/path?x=1"
if args:
    MODES[args[0]](int(args[1]))
else:
    forms()
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
