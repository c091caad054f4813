"""30204 under crawling bodies from many addresses: how long a client of
another address waits for its answer. Each crawler address keeps N upload
bodies going at RATE bytes a second (below the 1 KiB/s bound), each reopened
as soon as the daemon closes it; every second or so a fresh client sends a
plain request and waits up to WAIT seconds. Prints each try as (seconds into
the run, answered, seconds waited). Run through the namespace runner:

    BRONTAL_BUILD_DIR=$PWD/build tests/system/nsrun --timeout 900 -- \
        env WAIT=300 N=1 RUN=240 CRAWLERS=48 python3 $PWD/bench/http/many_crawlers.py
"""
import os, select, socket, subprocess, sys, threading, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from brontal_test import Daemon, fresh_workspace

N = int(os.environ.get("N", "1"))
RATE = int(os.environ.get("RATE", "200"))
RUN = float(os.environ.get("RUN", "120"))
WAIT = float(os.environ.get("WAIT", "300"))
ATT = [f"192.0.2.{20 + i}" for i in range(int(os.environ.get("CRAWLERS", "48")))]
OTHER = "192.0.2.9"
for a in ATT + [OTHER]:
    subprocess.run(["ip", "addr", "add", f"{a}/32", "dev", "lo"], check=True)
d = Daemon(env={"BRONTAL_WS": fresh_workspace("crawlers")}, name="crawlers").start()
d.wait_started(60)
d.wait_port(30204, 60)
HEAD = ("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 1000000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"c.bin\"\r\n\r\n").encode()


def opener(src):
    try:
        s = socket.create_connection(("127.0.0.1", 30204), timeout=5, source_address=(src, 0))
        s.sendall(HEAD)
        return s
    except OSError:
        return None


stop = threading.Event()
opened = [0]


def crawl():
    socks = {}
    while not stop.is_set():
        for key in [(src, i) for src in ATT for i in range(N)]:
            s = socks.get(key)
            dead = s is None
            if s is not None and select.select([s], [], [], 0)[0]:
                try:
                    dead = s.recv(100, socket.MSG_DONTWAIT) == b""
                except BlockingIOError:
                    pass
                except OSError:
                    dead = True
            if dead:
                if s:
                    s.close()
                socks[key] = opener(key[0])
                opened[0] += 1
            else:
                try:
                    s.send(b"x" * (RATE // 2), socket.MSG_DONTWAIT)
                except OSError:
                    pass
        stop.wait(0.5)
    for s in socks.values():
        if s:
            s.close()


def ask():
    """Answered, and the seconds waited."""
    t = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", 30204), timeout=WAIT, source_address=(OTHER, 0))
        s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        ok = s.recv(20).startswith(b"HTTP/1.1")
        s.close()
    except OSError:
        ok = False
    return ok, time.monotonic() - t


floor = ask()
print(f"floor (no crawlers): answered {floor[0]} after {floor[1]:.3f} s")
threading.Thread(target=crawl, daemon=True).start()
time.sleep(2)
start = time.monotonic()
tries = []
while time.monotonic() - start < RUN:
    t = time.monotonic()
    ok, waited = ask()
    tries.append((round(t - start), ok, round(waited, 1)))
    time.sleep(1)
stop.set()
print(f"{len(ATT)} addresses x {N} crawling bodies at {RATE} B/s: another client answered "
      f"{sum(1 for x in tries if x[1])}/{len(tries)}; crawling connections opened {opened[0]}")
print(tries)
d.stop(timeout=30)
