"""Uploads from the real client to a peer written here: a peer that asks for
parts of a shared file while a slot is free is invited on its own connection
(ICLT_SLOT_OPEN) and gets the bytes of its ranges in ICLT_SENDING_PART blocks;
ranges past the file's end and unknown files are refused without data, and the
client keeps serving afterwards. The start and end of each upload are logged.

The peer side (framing, hello, part requests) comes from tests/download/peer_wire.py
and the file hash from the reference MD4 in tests/common."""

import os
import random
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "core"))
sys.path.insert(0, os.path.join(HERE, "..", "download"))

from md4ref import md4  # noqa: E402
from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, record  # noqa: E402
from tarnwick_harness import EXIT_QUESTION, TarnwickTestCase, free_port  # noqa: E402
from test_pref_met import INT, NAME, PORT, STRING, VERSION, make_pref_met  # noqa: E402

DONE = "Done loading shared files."
SENDING_PART, REQUEST_PARTS, NO_SUCH_FILE, SLOT_OPEN = 0x46, 0x47, 0x48, 0x55
NO_SLOT, QUEUE_RANK = 0x57, 0x5C
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]
SIZE = 100000  # one part: the file hash is the MD4 of the bytes
BIG = 3000000  # one part too, larger than the socket buffers hold


def share_dat(paths):
    return b"".join(struct.pack("<H", len(p.encode())) + p.encode() for p in paths)


def prepare_uploader(test, prefix, name, content):
    """A private working directory (removed when the test ends) for a client on
    a free port that shares one file of the given bytes: sets test.port,
    test.workdir, test.content and test.file_hash."""
    test.port = free_port()
    test.workdir = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, test.workdir, True)
    shared = os.path.join(test.workdir, "shared")
    os.makedirs(shared)
    test.content = content
    with open(os.path.join(shared, name), "wb") as f:
        f.write(content)
    test.file_hash = md4(content)
    user = [(NAME, STRING, "uploader"), (PORT, INT, test.port), (VERSION, INT, 60)]
    with open(os.path.join(test.workdir, "pref.met"), "wb") as f:
        f.write(make_pref_met(0, test.port, bytes(range(16)), user, [("doorPort", INT, test.port)]))
    with open(os.path.join(test.workdir, "share.dat"), "wb") as f:
        f.write(share_dat([shared]))


def part_request(file_hash, ranges):
    ranges = list(ranges) + [(0, 0)] * (3 - len(ranges))
    starts = [r[0] for r in ranges]
    ends = [r[1] for r in ranges]
    return frame(bytes([REQUEST_PARTS]) + file_hash + struct.pack("<6I", *(starts + ends)))


class UploadTest(TarnwickTestCase):
    def setUp(self):
        prepare_uploader(self, "tarnwick-upload-", "up.bin", random.Random(77).randbytes(SIZE))

    def connect_peer(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(frame(hello_payload(record(bytes([9] * 16), LOCALHOST_ID, 4662), 4662)))
        frames = Frames(s)
        self.assertEqual(self.next_of(frames, {HELLO_ANSWER})[0], HELLO_ANSWER)
        return s, frames

    @staticmethod
    def next_of(frames, opcodes, timeout=10.0):
        """The next payload with one of the opcodes; others are passed over."""
        end = time.monotonic() + timeout
        while True:
            payload = frames.next(timeout=max(0.1, end - time.monotonic()))
            if payload[0] in opcodes:
                return payload

    def blocks(self, frames, want):
        """Collects SENDING_PART blocks until `want` bytes arrived; checks each."""
        got = []
        total = 0
        while total < want:
            payload = self.next_of(frames, {SENDING_PART, NO_SUCH_FILE})
            self.assertEqual(payload[0], SENDING_PART)
            self.assertEqual(payload[1:17], self.file_hash)
            start, end = struct.unpack_from("<II", payload, 17)
            data = payload[25:]
            self.assertEqual(len(data), end - start)
            self.assertEqual(data, self.content[start:end])
            got.append((start, end))
            total += end - start
        return got

    @staticmethod
    def joined(blocks):
        """Adjacent blocks joined into the ranges they cover."""
        ranges = []
        for start, end in blocks:
            if ranges and ranges[-1][1] == start:
                ranges[-1] = (ranges[-1][0], end)
            else:
                ranges.append((start, end))
        return ranges

    def test_a_peer_is_invited_and_served_its_ranges(self):
        t = self.start(workdir=self.workdir)
        t.expect(DONE, timeout=60)
        s, frames = self.connect_peer()

        s.sendall(part_request(self.file_hash, [(0, 1000), (5000, 6000)]))
        self.assertEqual(self.next_of(frames, {SLOT_OPEN, SENDING_PART})[0], SLOT_OPEN)
        got = self.blocks(frames, 2000)
        # In order, each range whole, no block past the end of its range; how
        # the ranges are cut into blocks follows the link.
        self.assertEqual(got[0][0], 0)
        self.assertEqual(self.joined(got), [(0, 1000), (5000, 6000)])

        # Past the end of the file: nothing is read, the slot is given up.
        s.sendall(part_request(self.file_hash, [(SIZE - 10, SIZE + 1), (0xFFFFFF00, 0xFFFFFFFF)]))
        self.assertEqual(self.next_of(frames, {SLOT_OPEN, SENDING_PART})[0], SLOT_OPEN)
        # A file that is not shared: the invited peer is told so.
        s.sendall(part_request(bytes(16), [(0, 100)]))
        payload = self.next_of(frames, {NO_SUCH_FILE, SENDING_PART})
        self.assertEqual(payload, bytes([NO_SUCH_FILE]) + bytes(16))
        # The last bytes of the file, then the slot serves again as before.
        s.sendall(part_request(self.file_hash, [(SIZE - 10, SIZE)]))
        self.assertEqual(self.blocks(frames, 10), [(SIZE - 10, SIZE)])

        s.close()
        self.assertEqual(t.quit(), 0)
        log = t.read_file("log.txt").decode("utf-8", "replace")
        self.assertIn("Start Upload: up.bin", log)
        self.assertIn("End Upload: up.bin", log)

    def test_a_peer_served_at_quit_is_told_it_lost_the_slot(self):
        """Quit while a slot serves a peer: the "no slot" notice and rank 1
        follow the blocks still queued, before the connection closes."""
        big = random.Random(78).randbytes(BIG)
        with open(os.path.join(self.workdir, "shared", "big.bin"), "wb") as f:
            f.write(big)
        big_hash = md4(big)
        t = self.start(workdir=self.workdir)
        t.expect(DONE, timeout=60)
        # An upload limit keeps the upload running well past the quit.
        t.command("dumax 0 1000")
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        s.settimeout(10)
        s.connect(("127.0.0.1", self.port))
        s.sendall(frame(hello_payload(record(bytes([9] * 16), LOCALHOST_ID, 4662), 4662)))
        s.sendall(part_request(big_hash, [(0, BIG)]))
        # Read slowly, so that the upload is still running at quit.
        stream = b""
        while len(stream) < 200000:
            stream += s.recv(16384)
            time.sleep(0.01)
        m = t.mark()
        t.line("q")
        t.expect(EXIT_QUESTION, start=m)
        t.line("y")
        while True:
            data = s.recv(1 << 16)
            if not data:
                break
            stream += data
        t.wait_exit(30)
        opcodes = []
        at = 0
        while at + 5 <= len(stream):
            length = struct.unpack_from("<I", stream, at + 1)[0]
            if at + 5 + length > len(stream):
                break
            opcodes.append((stream[at + 5], stream[at + 6:at + 5 + length]))
            at += 5 + length
        tail = [(op, body) for op, body in opcodes if op != SENDING_PART]
        self.assertEqual(tail[-2:], [(NO_SLOT, b""), (QUEUE_RANK, struct.pack("<I", 1))], tail)


if __name__ == "__main__":
    unittest.main()
