"""The accept queue of a listening port, read from the kernel (sock_diag
over netlink), so that a test that opens connections one after another can
wait until the daemon has taken the last ones.

A server that listens with a short backlog and accepts slowly (one thread,
a loaded machine) fills its queue in microseconds; the kernel then drops
the next SYN and the client sends it again only a second later, so a flood
of a thousand connections spends minutes in those retransmissions instead
of in the daemon."""

import socket
import struct
import time

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
NLMSG_ERROR, NLMSG_DONE = 2, 3
TCP_LISTEN = 10

NLMSGHDR = struct.Struct("=IHHII")
# inet_diag_req_v2: family, protocol, extensions, pad, states, then the
# socket id (ports, addresses, interface, cookie), unused for a dump.
REQUEST = struct.Struct("=BBBBI48x")
# inet_diag_msg: family, state, timer, retrans, then the socket id (its
# source port first, in network order), expires, and the two queues: of a
# listener, the connections waiting to be accepted and the backlog.
PORT_AT = 4
QUEUES = struct.Struct("=II")
QUEUES_AT = 4 + 48 + 4


def _listeners(family):
    """{port: (queued, backlog)} of every TCP socket of `family` listening in
    this network namespace."""
    found = {}
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as nl:
        body = REQUEST.pack(family, socket.IPPROTO_TCP, 0, 0, 1 << TCP_LISTEN)
        nl.sendall(NLMSGHDR.pack(NLMSGHDR.size + len(body), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 1, 0)
                   + body)
        while True:
            data = nl.recv(65536)
            offset = 0
            while offset + NLMSGHDR.size <= len(data):
                length, kind, _, _, _ = NLMSGHDR.unpack_from(data, offset)
                if kind == NLMSG_DONE:
                    return found
                if kind == NLMSG_ERROR or length < NLMSGHDR.size:
                    raise OSError("sock_diag refused the dump")
                msg = offset + NLMSGHDR.size
                port = struct.unpack_from(">H", data, msg + PORT_AT)[0]
                queued, backlog = QUEUES.unpack_from(data, msg + QUEUES_AT)
                found[port] = (queued, backlog)
                offset += (length + 3) & ~3


def has_room(port):
    """True when a new connection to `port` would find room in its accept
    queue (or when that cannot be told: the connect then shows)."""
    try:
        for family in (socket.AF_INET, socket.AF_INET6):
            queued, backlog = _listeners(family).get(port, (0, 1))
            if queued >= backlog:
                return False
    except OSError:
        return True
    return True


def wait_for_room(port, timeout=10.0):
    """Waits until the accept queue of `port` has room, at most `timeout`
    seconds: a daemon that no longer accepts is then met by the connect,
    which fails or hangs as it would have."""
    deadline = time.monotonic() + timeout
    while not has_room(port) and time.monotonic() < deadline:
        time.sleep(0.002)
