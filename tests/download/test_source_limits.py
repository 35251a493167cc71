"""Limits on a download's sources, end to end against the real client.

- A peer that says it has the file but never answers the question for its part
  map does not hold its source: within the answer limit (30 s) the source gives
  the peer up ("Gone") while the peer keeps its connection alive with pings.
- An index server that offers 500 sources for one download, again and again,
  leaves the client answering at its console within a second, and the download
  keeps a bounded number of them (300).

Packet framing: 0xE3 | u32 little-endian length L (counting the opcode) | opcode | body."""

import os
import re
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))

from index_server import SharingIndexServer, frame as server_frame  # noqa: E402
from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, next_of, record  # noqa: E402
from tarnwick_harness import HASHING_LINES, TarnwickTestCase  # noqa: E402

HAVE_FILE, REQUEST_FILE_NAME, SET_REQUESTED_FILE = 0x5B, 0x58, 0x4F
PING, PONG = 0x62, 0x63
ASK_SOURCES, FOUND_SOURCES = 0x19, 0x42
HASH = "00112233445566778899AABBCCDDEEFF"
SIZE = 2 * 9728000          # large enough that the client asks for a part map
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]
ANSWER_LIMIT = 30.0         # seconds a source waits for the peer's answer
SOURCES_KEPT = 300
OFFERED = 500
ANSWER_TIME = 1.0           # seconds a typed command may take


def loopback_id(n):
    """A distinct high ID on the loopback network 127.0.0.0/8 (127.0.x.y, y > 0)."""
    return struct.unpack("<I", bytes([127, 0, n // 250, 1 + n % 250]))[0]


class OfferingIndexServer(SharingIndexServer):
    """Answers every source request for the file with `OFFERED` sources, in
    found-sources answers of at most 255 entries, `repeat` times over. The
    sources are loopback addresses on port 1, where nobody listens."""

    repeat = 4

    def _answer(self, conn, door, opcode, body):
        if opcode != ASK_SOURCES or body[:16] != bytes.fromhex(HASH):
            return super()._answer(conn, door, opcode, body)
        entries = [struct.pack("<IH", loopback_id(n), 1) for n in range(OFFERED)]
        for _ in range(self.repeat):
            for at in range(0, len(entries), 255):
                chunk = entries[at:at + 255]
                conn.sendall(server_frame(FOUND_SOURCES, body[:16] + bytes([len(chunk)]) + b"".join(chunk)))


class SourceLimitsTest(TarnwickTestCase):
    def command(self, t, line, timeout=20):
        return t.command(line, timeout=timeout, drop=HASHING_LINES)

    def download(self, t, name):
        m = t.mark()
        t.line("dllink trwk://|file|%s|%d|%s|" % (name, SIZE, HASH))
        t.expect("Downloading: %s" % name, start=m)

    def source_statuses(self, t):
        """The statuses the first download's sources show (the pager is left with q)."""
        m = t.mark()
        t.line("m 1 v")
        t.expect(re.compile(r"for (\d+) sources|No sources for"), start=m)
        t.drain(0.3)
        if "press space bar" in t.output[m:]:
            t.send("q")
        t.expect("> ", start=m)
        t.drain(0.2)
        return t.output[m:]

    def test_a_peer_that_never_answers_loses_its_source(self):
        t = self.start_console()
        self.download(t, "silent.bin")
        s = socket.create_connection(("127.0.0.1", t.peer_port), timeout=10)
        self.addCleanup(s.close)
        # Without "pr" the peer is no partner candidate.
        s.sendall(frame(hello_payload(record(bytes([7] * 16), LOCALHOST_ID, 5007, pr=False), 5007)))
        frames = Frames(s)
        self.assertEqual(frames.next()[0], HELLO_ANSWER)
        s.sendall(frame(bytes([HAVE_FILE]) + bytes.fromhex(HASH)))
        next_of(frames, {SET_REQUESTED_FILE})
        asked = time.monotonic()
        self.assertIn("status: Waiting for connection", self.source_statuses(t))

        # The peer stays connected and heard (pings), but sends no part map.
        gone = None
        while time.monotonic() - asked < ANSWER_LIMIT + 12:
            s.sendall(frame(bytes([PING])))
            self.assertEqual(next_of(frames, {PONG}), bytes([PONG]))
            shown = self.source_statuses(t)
            if "status: Gone" in shown:
                gone = time.monotonic() - asked
                break
            self.assertIn("status: Waiting for connection", shown)
            t.drain(2.0)
        self.assertIsNotNone(gone, "the source still waits after %.0f s" % (ANSWER_LIMIT + 12))
        self.assertGreater(gone, ANSWER_LIMIT - 2)
        # The client still talks to the peer.
        s.sendall(frame(bytes([PING])))
        self.assertEqual(next_of(frames, {PONG}), bytes([PONG]))
        self.assertEqual(t.quit(), 0)

    def test_five_hundred_sources_offered_keep_the_console_quick(self):
        server = OfferingIndexServer()
        self.addCleanup(server.close)
        t = self.start_console()
        self.command(t, "verbose")
        self.download(t, "popular.bin")
        t.line("n 127.0.0.1 %d" % server.port)
        t.wait_for("vm", "127.0.0.1", 20)
        t.line("c 1")
        t.wait_for("g", "Connected to: 127.0.0.1", 20)

        # The client asks for the file's sources once it is logged in.
        deadline = time.monotonic() + 30
        count = 0
        while time.monotonic() < deadline:
            shown = self.source_statuses(t)
            found = re.search(r"for (\d+) sources", shown)
            count = int(found.group(1)) if found else 0
            if count >= SOURCES_KEPT:
                break
            t.drain(0.5)
        self.assertEqual(count, SOURCES_KEPT)

        # Every command answers at once, also while more answers arrive.
        server.repeat = 2
        slowest = 0.0
        for line in ("vd", "g", "vd", "g", "vd"):
            began = time.monotonic()
            self.command(t, line, timeout=30)
            slowest = max(slowest, time.monotonic() - began)
            t.drain(0.3)
        self.assertLess(slowest, ANSWER_TIME)
        found = re.search(r"for (\d+) sources", self.source_statuses(t))
        self.assertIsNotNone(found)
        self.assertLessEqual(int(found.group(1)), SOURCES_KEPT)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
