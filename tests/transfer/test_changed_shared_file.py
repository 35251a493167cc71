"""A shared file changed on disk while a peer written here downloads it is no
longer served under its old hash: before each block the client compares the
file's size and modification time with its shared record. Changed in place (the
same size, new bytes) or cut short, the upload ends and the peer is told that
the file is not shared (ICLT_NO_SUCH_FILE) instead of getting the new bytes or
waiting for ever; a peer that asks about it later is told the same; the client says so
in one line and hashes the file again, and then serves it under its new hash."""

import os
import random
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "download"))

import peer_wire  # noqa: E402
from md4ref import md4  # noqa: E402
from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, next_of, record  # noqa: E402
from tarnwick_harness import TarnwickTestCase  # noqa: E402
from test_upload import (DONE, LOCALHOST_ID, NO_SUCH_FILE, SENDING_PART, SLOT_OPEN, part_request,  # noqa: E402
                         prepare_uploader)

SIZE = 400000
PIECE = 100000
# Blocks grow with the link's speed.
peer_wire.MAX_PAYLOAD = 1 << 20
SET_REQUESTED_FILE = 0x4F


class ChangedSharedFileTest(TarnwickTestCase):
    def setUp(self):
        prepare_uploader(self, "tarnwick-changed-", "live.bin", random.Random(81).randbytes(SIZE))
        self.path = os.path.join(self.workdir, "shared", "live.bin")
        # Written long ago: a change now gives it another modification time.
        old = time.time() - 1000
        os.utime(self.path, (old, old))
        self.peers = 0

    def connect_peer(self):
        self.peers += 1
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(frame(hello_payload(record(bytes([20 + self.peers] * 16), LOCALHOST_ID, 4670 + self.peers),
                                      4670 + self.peers)))
        frames = Frames(s)
        self.assertEqual(next_of(frames, {HELLO_ANSWER})[0], HELLO_ANSWER)
        return s, frames

    def receive(self, frames, file_hash, content, start, end):
        """The blocks of [start, end), each checked against the content."""
        at = start
        while at < end:
            payload = next_of(frames, {SENDING_PART, NO_SUCH_FILE})
            self.assertEqual(payload[0], SENDING_PART)
            self.assertEqual(payload[1:17], file_hash)
            a, b = struct.unpack_from("<II", payload, 17)
            self.assertEqual(a, at)
            self.assertEqual(payload[25:], content[a:b])
            at = b

    def told_not_shared(self, frames, file_hash):
        """The peer hears that the file is not shared, and gets no data of it."""
        payload = next_of(frames, {SENDING_PART, NO_SUCH_FILE})
        self.assertEqual(payload, bytes([NO_SUCH_FILE]) + file_hash)

    def serve_first_piece(self):
        t = self.start(workdir=self.workdir)
        t.expect(DONE, timeout=60)
        s, frames = self.connect_peer()
        s.sendall(part_request(self.file_hash, [(0, PIECE)]))
        self.assertEqual(next_of(frames, {SLOT_OPEN, SENDING_PART})[0], SLOT_OPEN)
        self.receive(frames, self.file_hash, self.content, 0, PIECE)
        return t, s, frames

    def rehashed(self, t, new_content):
        """The line, the new hash shared, and a peer served under it."""
        t.expect("Shared file changed on disk: %s. Hashing it again." % self.path, timeout=20)
        # A later peer asking about the old hash is told the same.
        s, frames = self.connect_peer()
        s.sendall(frame(bytes([SET_REQUESTED_FILE]) + self.file_hash))
        self.told_not_shared(frames, self.file_hash)
        new_hash = md4(new_content)
        end = time.monotonic() + 30
        # Shared again once it is hashed.
        while time.monotonic() < end and "live.bin" not in t.command("vf"):
            t.drain(0.3)
        s, frames = self.connect_peer()
        s.sendall(part_request(new_hash, [(0, min(PIECE, len(new_content)))]))
        self.assertEqual(next_of(frames, {SLOT_OPEN, SENDING_PART, NO_SUCH_FILE})[0], SLOT_OPEN)
        self.receive(frames, new_hash, new_content, 0, min(PIECE, len(new_content)))
        self.assertEqual(t.output.count("Shared file changed on disk"), 1)

    def test_file_changed_in_place_is_not_served_under_its_old_hash(self):
        t, s, frames = self.serve_first_piece()
        changed = bytearray(self.content)
        for i in range(0, SIZE, 997):
            changed[i] ^= 0x5A
        changed = bytes(changed)
        with open(self.path, "r+b") as f:
            f.write(changed)
        s.sendall(part_request(self.file_hash, [(PIECE, 2 * PIECE)]))
        self.told_not_shared(frames, self.file_hash)
        self.rehashed(t, changed)
        self.assertEqual(t.quit(), 0)

    def test_truncated_file_does_not_leave_the_peer_waiting(self):
        t, s, frames = self.serve_first_piece()
        os.truncate(self.path, PIECE + 1000)
        s.sendall(part_request(self.file_hash, [(PIECE, 3 * PIECE)]))
        self.told_not_shared(frames, self.file_hash)
        self.rehashed(t, self.content[:PIECE + 1000])
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
