"""An upload over the file-transfer port in steps, and what the daemon shows of it."""

import glob
import os
import re

from rpc_client import SofClient

DOWNLOADS = "/root/Downloads"

# The temporary file of a store: ".<target>.brontal-tmp.<pid>-<run>.<serial>".
TEMP_NAME = re.compile(r"\..+\.brontal-tmp\.[0-9]+-[0-9a-f]{16}\.[0-9]+")


def upload_progress(name):
    with SofClient() as c:
        return c.call("SensorControl.getUploadProcess", {"name": name})["result"]


def send_header(d, s, header):
    """Sends an upload header and waits until the daemon has taken it."""
    taken = d.stdout().count("processRead write 0 bytes.")
    s.sendall(header)
    d.wait_for(lambda: d.stdout().count("processRead write 0 bytes.") > taken, what=f"the header {header[:40]}")


def send_part_of_an_upload(d, s, name, size, part):
    """Sends the header, then `part` of the content once the header is taken,
    and waits until the daemon has received it."""
    send_header(d, s, name.encode() + b" " + str(size).encode() + b"\n\n")
    s.sendall(part)
    d.wait_for(lambda: upload_progress(name) == len(part) / size, what=f"{len(part)} bytes of {name}")


def upload_temps():
    """The temporary files of uploads in progress (or left by a kill)."""
    return [p for p in glob.glob(os.path.join(DOWNLOADS, "**", ".*.brontal-tmp.*"), recursive=True)
            if TEMP_NAME.fullmatch(os.path.basename(p))]
