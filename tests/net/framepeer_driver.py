"""Shared pieces of the transport end-to-end tests: starting the framepeer tool
(the program's socket pool driven by a core task thread) and an independent
reader and writer of the framed packet format:

    0xE3 | u32 little-endian length L (counting the opcode) | opcode | L-1 bytes
"""

import select
import struct
import time

from loopback import closed_by_peer, dial  # noqa: F401  (the transport tests take them from here)
from tool_process import ToolProcess

MARKER = 0xE3


def frame(opcode, body=b"", marker=MARKER):
    return struct.pack("<BIB", marker, len(body) + 1, opcode) + body


class FrameReader:
    """Cuts a byte stream into (opcode, body) packets; checks every header."""

    def __init__(self):
        self.buffer = bytearray()

    def feed(self, data):
        self.buffer += data
        out = []
        while len(self.buffer) >= 5:
            marker, length = struct.unpack_from("<BI", self.buffer)
            if marker != MARKER or length == 0:
                raise ValueError("bad header %r" % bytes(self.buffer[:5]))
            if len(self.buffer) < 5 + length:
                break
            out.append((self.buffer[5], bytes(self.buffer[6:5 + length])))
            del self.buffer[:5 + length]
        return out


class FramePeer(ToolProcess):
    """The framepeer tool as a child process; its output lines arrive in a queue."""

    def __init__(self, *args):
        super().__init__("framepeer", *args)

    def counter(self, name, timeout=60.0):
        """The next "<name> <count> <ms>" report as (count, ms)."""
        parts = self.expect(name + " ", timeout).split()
        return int(parts[1]), int(parts[2])


def read_packets(sock, count, timeout=60.0, quiet=False):
    """Reads until count packets have come; returns them. The time-out counts
    from the call, or with quiet set from the last bytes that came: a long
    stream fails only when it stops, however slowly a loaded machine moves it."""
    reader = FrameReader()
    got = []
    end = time.monotonic() + timeout
    while len(got) < count:
        left = end - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            raise AssertionError("only %d of %d packets within %.0fs%s" %
                                 (len(got), count, timeout, " of quiet" if quiet else ""))
        data = sock.recv(1 << 20)
        if not data:
            raise AssertionError("connection ended after %d of %d packets" % (len(got), count))
        got += reader.feed(data)
        if quiet:
            end = time.monotonic() + timeout
    return got
