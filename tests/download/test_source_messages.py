"""A download's source end to end: the real client downloads a file of two
parts; a peer written here says it has the file (ICLT_HAVE_FILE) and is taken
as a source on its own connection. The client asks for the remote file name,
then for the file's status; a part map that has what the download lacks makes
it ask for an upload slot; a second download of the same user is queued
without asking again (the slot-request memory); and a map that fits neither the parts nor the crumbs
of the file is refused with its line and the connection closed.

Packet framing: 0xE3 | u32 little-endian length L (counting the opcode) | opcode | body."""

import os
import re
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core"))

from loopback import closed_by_peer  # noqa: E402
from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, next_of, record  # noqa: E402
from tarnwick_harness import ENTER, WELCOME, TarnwickTestCase, free_port  # noqa: E402
from test_pref_met import INT, NAME, PORT, STRING, VERSION, make_pref_met  # noqa: E402

HAVE_FILE, REQUEST_FILE_NAME, SET_REQUESTED_FILE = 0x5B, 0x58, 0x4F
FILE_STATUS, SLOT_REQUEST, PING, PONG = 0x50, 0x54, 0x62, 0x63
HASH = "00112233445566778899AABBCCDDEEFF"
OTHER = "FFEEDDCCBBAA99887766554433221100"
SIZE = 2 * 9728000  # 3 part bits (size / part + 1) or 40 crumb bits
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]


class SourceMessagesTest(TarnwickTestCase):
    def setUp(self):
        self.port = free_port()
        self.workdir = self.private_dir()
        user = [(NAME, STRING, "downloader"), (PORT, INT, self.port), (VERSION, INT, 60)]
        with open(os.path.join(self.workdir, "pref.met"), "wb") as f:
            f.write(make_pref_met(0, self.port, bytes(range(16)), user, [("doorPort", INT, self.port)]))
        self.file_hash = bytes.fromhex(HASH)

    def connect_peer(self, n):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(s.close)
        # Without "pr" the peer is no partner candidate and sends part maps.
        rec = record(bytes([n] * 16), LOCALHOST_ID, 5000 + n, pr=False)
        s.sendall(frame(hello_payload(rec, 5000 + n)))
        frames = Frames(s)
        self.assertEqual(frames.next()[0], HELLO_ANSWER)
        return s, frames

    def test_a_peer_that_has_the_file_is_asked_for_name_status_and_slot(self):
        t = self.start(workdir=self.workdir)
        t.expect(WELCOME + "\n" + ENTER + "\n")
        t.expect("> ")
        m = t.mark()
        t.line("dllink trwk://|file|wanted.bin|%d|%s|" % (SIZE, HASH))
        t.expect("Downloading: wanted.bin", start=m)

        s, frames = self.connect_peer(3)
        s.sendall(frame(bytes([HAVE_FILE]) + self.file_hash))
        self.assertEqual(next_of(frames, {REQUEST_FILE_NAME}), bytes([REQUEST_FILE_NAME]) + self.file_hash)
        # The file needs a map: the client asks for the status of its file.
        self.assertEqual(next_of(frames, {SET_REQUESTED_FILE}), bytes([SET_REQUESTED_FILE]) + self.file_hash)
        # A part map of both parts: the peer has what is wanted, so a slot is asked for.
        s.sendall(frame(bytes([FILE_STATUS]) + self.file_hash + struct.pack("<H", 3) + b"\x03"))
        self.assertEqual(next_of(frames, {SLOT_REQUEST}), bytes([SLOT_REQUEST]) + self.file_hash)

        # A second download of the same user within the window: its source goes
        # straight to the user's queue, without a status request or a new slot request.
        m = t.mark()
        t.line("dllink trwk://|file|second.bin|%d|%s|" % (SIZE, OTHER))
        t.expect("Downloading: second.bin", start=m)
        s.sendall(frame(bytes([HAVE_FILE]) + bytes.fromhex(OTHER)))
        self.assertEqual(next_of(frames, {REQUEST_FILE_NAME}), bytes([REQUEST_FILE_NAME]) + bytes.fromhex(OTHER))
        # The listing of the second download shows a queued source as an empty
        # line in place of "1) user: ..." (the unasked source shows that line).
        end = time.monotonic() + 20
        while True:
            m = t.mark()
            t.line("m 2 v")
            t.expect("for 1 sources", start=m)
            t.expect("> ", start=m)
            queued = "1) user:" not in t.output[m:]
            if queued or time.monotonic() > end:
                break
            t.drain(0.3)
        self.assertTrue(queued, t.output[m:])
        s.sendall(frame(bytes([PING])))
        between = []
        while True:
            payload = frames.next()
            if payload == bytes([PONG]):
                break
            between.append(payload[0])
        self.assertNotIn(SET_REQUESTED_FILE, between)
        self.assertNotIn(SLOT_REQUEST, between)

        # A map of 5 bits fits neither 3 parts nor 40 crumbs.
        m = t.mark()
        s.sendall(frame(bytes([FILE_STATUS]) + self.file_hash + struct.pack("<H", 5) + b"\x1f"))
        # The warning alone, then with the peer and the counts.
        t.expect(re.compile(r"Peer sent bad file gaps:\r?\n(?:.*\n)*?.*Peer sent bad file gaps: pyuser \(5\[3 or 40\]\)"),
                 start=m)
        self.assertTrue(closed_by_peer(s, timeout=10.0))

        # Another peer is still heard.
        s2, frames2 = self.connect_peer(4)
        s2.sendall(frame(bytes([PING])))
        self.assertEqual(next_of(frames2, {PONG}), bytes([PONG]))
        s2.close()
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
