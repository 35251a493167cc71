"""A queue flood can't starve a genuine downloader: one connection that answers
with 2,000 fresh identities, each asking for a slot, counts as one user. Every
identity points at a port that accepts connections and never says a word, so an
invitation to any of them holds its slot until it times out. The queue keeps one
entry for the flooding connection ("vq" shows at most two waiting users), the
console answers at once, and a downloader that asks for parts on its own
connection is invited and served the right bytes within a few seconds.

The peers are written here from the wire format (framing and hello from
tests/download/peer_wire.py)."""

import os
import random
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "core"))
sys.path.insert(0, os.path.join(HERE, "..", "download"))

import peer_wire  # noqa: E402
from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, record  # noqa: E402
from tarnwick_harness import HASHING_LINES, TarnwickTestCase  # noqa: E402
from test_upload import prepare_uploader  # noqa: E402

DONE = "Done loading shared files."
SENDING_PART, REQUEST_PARTS, SLOT_REQUEST, SLOT_OPEN, QUEUE_RANK = 0x46, 0x47, 0x54, 0x55, 0x5C
SIZE = 300000
IDENTITIES = 2000
# Blocks of an upload may be larger than the peer_wire default allows for.
peer_wire.MAX_PAYLOAD = 1 << 20


def ipv4_id(text):
    return struct.unpack("<I", socket.inet_aton(text))[0]


class QueueFloodTest(TarnwickTestCase):
    def setUp(self):
        prepare_uploader(self, "tarnwick-flood-", "wanted.bin", random.Random(88).randbytes(SIZE))
        # Accepts in the kernel, never answers: an invited identity holds its slot.
        self.silent = socket.socket()
        self.silent.bind(("0.0.0.0", 0))
        self.silent.listen(4096)
        self.addCleanup(self.silent.close)

    def connect(self, user_hash, port):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(frame(hello_payload(record(user_hash, ipv4_id("127.0.0.1"), port), port)))
        frames = Frames(s)
        self.assertEqual(peer_wire.next_of(frames, {HELLO_ANSWER})[0], HELLO_ANSWER)
        return s, frames

    def flood(self, s):
        """2,000 identities on one connection, each asking for the file."""
        silent_port = self.silent.getsockname()[1]
        batch = []
        for n in range(IDENTITIES):
            address = "127.0.%d.%d" % (1 + n // 250, 1 + n % 250)
            user_hash = struct.pack("<I", 0xF100D000 + n) + bytes(12)
            rec = record(user_hash, ipv4_id(address), silent_port, name=b"bogus\r\n%d" % n)
            batch.append(frame(hello_payload(rec, silent_port, answer=True)))
            batch.append(frame(bytes([SLOT_REQUEST]) + self.file_hash))
            if len(batch) >= 200:
                s.sendall(b"".join(batch))
                batch = []
        s.sendall(b"".join(batch))

    def test_one_connection_is_one_user_and_a_genuine_downloader_is_served(self):
        t = self.start(workdir=self.workdir)
        t.expect(DONE, timeout=40)
        attacker, attacker_frames = self.connect(bytes([0xAB] * 16), 4662)
        try:
            self.flood(attacker)
        except OSError:
            pass  # the client may close a connection that floods it
        # The client has read the whole flood once it has answered the last
        # request; the connection may also have been closed for it.
        end = time.monotonic() + 20
        ranks = 0
        try:
            while ranks < IDENTITIES and time.monotonic() < end:
                if attacker_frames.next(timeout=max(0.1, end - time.monotonic()))[0] == QUEUE_RANK:
                    ranks += 1
        except AssertionError:
            pass

        asked = time.monotonic()
        listing = t.command("vq", drop=HASHING_LINES)
        # Not stuck behind the flood (generous for a loaded machine).
        self.assertLess(time.monotonic() - asked, 10.0)
        waiting = int(listing.split("Upload Queue (")[1].split(")")[0])
        self.assertLessEqual(waiting, 2, listing)
        self.assertNotIn("\r", listing)

        genuine, frames = self.connect(bytes([0x77] * 16), 4663)
        started = time.monotonic()
        genuine.sendall(frame(bytes([REQUEST_PARTS]) + self.file_hash +
                              struct.pack("<6I", 0, 100000, 200000, 100000, 200000, SIZE)))
        self.assertEqual(peer_wire.next_of(frames, {SLOT_OPEN}, timeout=60)[0], SLOT_OPEN)
        got = {}
        while sum(end - start for start, end in got) < SIZE:
            payload = peer_wire.next_of(frames, {SENDING_PART}, timeout=60)
            self.assertEqual(payload[1:17], self.file_hash)
            start, stop = struct.unpack_from("<II", payload, 17)
            self.assertEqual(payload[25:], self.content[start:stop])
            got[(start, stop)] = True
        # Served at once, not after the flood's 2,000 queue entries (generous
        # for a loaded machine).
        self.assertLess(time.monotonic() - started, 60)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
