"""A sensor and a host on one wire, for tests that broadcast or bind fixed
ports: the test's own network namespace (made by tests/system/nsrun) is the
sensor, with its end of a veth pair named eth0 and a default route through
the host; the other end lies in a second namespace, "host", made inside it.

Nothing here runs in the machine's own namespace: `skip_reason()` names why a
test must be skipped, and `SensorNet` refuses to start where it is not None."""

import ctypes
import os
import socket
import subprocess
import threading

from brontal_test import in_namespace

SENSOR_IF = "eth0"
HOST_IF = "hostend"
HOST_NS = "host"
SENSOR_ADDR = "10.77.0.2"
HOST_ADDR = "10.77.0.1"
PREFIX = 24

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def skip_reason():
    """Why this process may not change interfaces, or None when it may: only
    inside nsrun's fresh namespace, where nothing but loopback exists yet."""
    if not in_namespace():
        return "changes interfaces and broadcasts: runs only inside tests/system/nsrun"
    names = [name for _, name in socket.if_nameindex()]
    if names != ["lo"]:
        return f"expected a fresh namespace with loopback only, found {names}"
    return None


def ip(*args):
    subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL)


def ip_output(*args):
    return subprocess.run(["ip", *args], check=True, stdout=subprocess.PIPE, text=True).stdout


class SensorNet:
    def __enter__(self):
        reason = skip_reason()
        if reason:
            raise RuntimeError(reason)
        ip("netns", "add", HOST_NS)
        ip("link", "add", SENSOR_IF, "type", "veth", "peer", "name", HOST_IF)
        ip("link", "set", HOST_IF, "netns", HOST_NS)
        ip("addr", "add", f"{SENSOR_ADDR}/{PREFIX}", "brd", "+", "dev", SENSOR_IF)
        ip("link", "set", SENSOR_IF, "up")
        ip("route", "add", "default", "via", HOST_ADDR, "dev", SENSOR_IF)
        ip("-n", HOST_NS, "link", "set", "lo", "up")
        ip("-n", HOST_NS, "addr", "add", f"{HOST_ADDR}/{PREFIX}", "brd", "+", "dev", HOST_IF)
        ip("-n", HOST_NS, "link", "set", HOST_IF, "up")
        # Broadcasts from the host leave through its end of the wire.
        ip("-n", HOST_NS, "route", "add", "default", "dev", HOST_IF)
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "link", "del", SENSOR_IF], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", HOST_NS], stderr=subprocess.DEVNULL)
        return False

    def host_socket(self, kind=socket.SOCK_DGRAM):
        """A socket of the host namespace (created on a thread that enters it;
        the socket stays in that namespace whoever uses it)."""
        made = {}

        def make():
            fd = os.open(f"/run/netns/{HOST_NS}", os.O_RDONLY)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns: {os.strerror(err)}")
                made["socket"] = socket.socket(socket.AF_INET, kind)
            except BaseException as e:  # handed to the caller's thread
                made["error"] = e
            finally:
                os.close(fd)

        thread = threading.Thread(target=make)
        thread.start()
        thread.join()
        if "error" in made:
            raise made["error"]
        return made["socket"]
